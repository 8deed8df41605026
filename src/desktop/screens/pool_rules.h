#pragma once
// The pool windows' decisions that need no window: list order and filter, the texts of a
// row, which buttons are enabled, and the cost lines read from the node configuration. The
// configuration is the one the desktop loads, without the node's checks, so a zero step or
// cap is met here as a text, never as a division.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "desktop/data/wallet_snapshot.h"
#include "util/result.h"

namespace orv::desktop {

// The height the next block gets: the snapshot's tip plus one, saturating.
uint32_t next_block_height(uint32_t tip_height);
// Pools act from the activation height on, at the next block.
bool pools_active(uint32_t tip_height, uint32_t activation_height);

// Commission first (lowest), then most open slots, then most shares; equal rows keep the
// snapshot's order. Then the search text (trimmed, ASCII-lowercased) against name, id and
// manager, and "Open only" (open slots, or the wallet mines there).
std::vector<PoolRow> sort_and_filter_pools(const std::vector<PoolRow>& rows, std::string_view search, bool open_only);

// "5.00%" for 500 bps.
std::string commission_percent_text(uint16_t bps);
// The "You" cell: "active: {}", "selected" for the last chosen pool, else "-".
std::string pool_you_text(const PoolRow& row, std::string_view last_pool_id);
// "Mine" and "Join" on a row (Join ignores `mining_running`).
bool pool_row_mine_enabled(const PoolRow& row, bool active, uint64_t local_key_count, bool mining_running,
                           std::string_view last_pool_id);

// The commission field read as an unsigned 16-bit decimal (optional "+", digits only).
Result<uint16_t> parse_commission_bps(std::string_view text);
// "Decrease commission" only for a readable value at most the current one.
bool commission_decrease_allowed(std::string_view text, uint16_t current_bps);

// The slot count control's bounds and step, from the loaded configuration: a create starts at
// the base capacity, a top-up at one step.
struct SlotControl {
  uint32_t min = 0;
  uint32_t max = 0;
  uint32_t step = 0;
};
SlotControl slot_control(const config::PoolsSettings& pools, bool top_up);
// Keeps a dragged value inside the control.
uint32_t clamp_slot_count(int64_t value, const SlotControl& control);
// "Pay capacity top-up" while the pool stays within the configured capacity cap.
bool top_up_allowed(uint32_t capacity_slots, uint32_t added_slots, uint32_t max_capacity_slots);

// "Create cost: {} ORV for {} slots", or "Create cost unavailable: {}".
std::string create_cost_line(const Result<config::Config>& config, uint32_t slots);
// "Top-up cost: {} ORV for +{} slots", or "Top-up cost unavailable: {}".
std::string top_up_cost_line(const Result<config::Config>& config, uint32_t slots);

}  // namespace orv::desktop
