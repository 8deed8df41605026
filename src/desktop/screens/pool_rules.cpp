/*
 * Computes what the pool windows show and permit from rows, counts, texts and the loaded
 * configuration. No state is kept between calls, so results depend on the arguments alone.
 * slot_control derives the bounds that clamp_slot_count applies, and the cost lines turn
 * configuration and price errors into text instead of returning them.
 */
#include "desktop/screens/pool_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "desktop/base/formatters.h"
#include "protocols/pools/pool_registry.h"
#include "records/amount.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

// Only the haystack is lowercased, so the needle must arrive in lowercase: "Alpha" would not be
// found even in "Alpha".
bool contains(std::string_view haystack, std::string_view needle) {
  return ascii_lower(haystack).find(needle) != std::string::npos;
}

constexpr std::string_view kMaxMoneyText = "amount exceeds MAX_MONEY";

// An existing error passes through unchanged and a price above kMaxMoney becomes one, which leaves
// callers a single failure check.
Result<uint64_t> within_money(Result<uint64_t> price) {
  if (price.ok() && *price > chain::kMaxMoney) return Error(std::string(kMaxMoneyText));
  return price;
}

}  // namespace

// Adding one to the largest height would wrap to 0, which lies below any nonzero activation
// height.
uint32_t next_block_height(uint32_t tip_height) {
  return tip_height == std::numeric_limits<uint32_t>::max() ? tip_height : tip_height + 1;
}

// With activation at 100, a tip of 99 is already active, because the next block is number 100.
bool pools_active(uint32_t tip_height, uint32_t activation_height) {
  return next_block_height(tip_height) >= activation_height;
}

std::vector<PoolRow> sort_and_filter_pools(const std::vector<PoolRow>& rows, std::string_view search, bool open_only) {
  std::vector<PoolRow> sorted = rows;
  // Two rows at 100 bps with 2 and 5 open slots come out with the 5 first, and both precede a 200
  // bps row with 50 open slots.
  std::stable_sort(sorted.begin(), sorted.end(), [](const PoolRow& a, const PoolRow& b) {
    if (a.commission_bps != b.commission_bps) return a.commission_bps < b.commission_bps;
    if (a.open_slots != b.open_slots) return a.open_slots > b.open_slots;
    return a.total_window_shares > b.total_window_shares;
  });
  const std::string needle = ascii_lower(trim_white_space(search));
  std::vector<PoolRow> kept;
  for (PoolRow& row : sorted) {
    const bool matches = needle.empty() || contains(row.name, needle) || contains(row.pool_id, needle) ||
                         contains(row.manager_address, needle);
    const bool open = !open_only || row.open_slots >= 1 || row.wallet_has_shares;
    // The row is moved out of the sorted copy, so the caller's list stays intact, but the tests on
    // its fields must come before the move.
    if (matches && open) kept.push_back(std::move(row));
  }
  return kept;
}

std::string commission_percent_text(uint16_t bps) { return fmt::format("{:.2f}%", bps / 100.0); }

std::string pool_you_text(const PoolRow& row, std::string_view last_pool_id) {
  // Shares are tested before the selection, so a pool that is both shows as active.
  if (row.wallet_has_shares) return fmt::format("active: {}", u128_to_string(row.wallet_window_shares));
  if (row.pool_id == trim_white_space(last_pool_id)) return "selected";
  return "-";
}

bool pool_row_mine_enabled(const PoolRow& row, bool active, uint64_t local_key_count, bool mining_running,
                           std::string_view last_pool_id) {
  // The last chosen pool stays enabled even with no open slot and no wallet shares. Activation, a
  // local key and no running miner are required in every case.
  const bool last_selected = row.pool_id == trim_white_space(last_pool_id);
  return active && local_key_count != 0 && !mining_running &&
         (row.open_slots > 0 || row.wallet_has_shares || last_selected);
}

Result<uint16_t> parse_commission_bps(std::string_view text) { return parse_u16(text); }

bool commission_decrease_allowed(std::string_view text, uint16_t current_bps) {
  Result<uint16_t> bps = parse_commission_bps(trim_white_space(text));
  // An equal value passes: against a current 500, "300" and "500" are allowed and "501" is not.
  return bps.ok() && *bps <= current_bps;
}

SlotControl slot_control(const config::PoolsSettings& pools, bool top_up) {
  SlotControl control;
  // A zero step becomes 1 and the minimum is at least 1. The maximum is raised to the minimum when
  // the cap is lower, since std::clamp needs ordered bounds: a create with base 10, step 5 and cap
  // 8 gives min 10, max 10, step 5.
  control.step = pools.capacity_step_slots == 0 ? 1 : pools.capacity_step_slots;
  control.min = std::max<uint32_t>(1, top_up ? pools.capacity_step_slots : pools.base_capacity_slots);
  control.max = std::max(control.min, pools.max_capacity_slots);
  return control;
}

uint32_t clamp_slot_count(int64_t value, const SlotControl& control) {
  // Clamping happens in 64 bits before the narrowing, so -3 becomes the minimum instead of
  // wrapping to a huge count.
  return static_cast<uint32_t>(std::clamp<int64_t>(value, control.min, control.max));
}

bool top_up_allowed(uint32_t capacity_slots, uint32_t added_slots, uint32_t max_capacity_slots) {
  uint32_t grown = 0;
  // A sum beyond 32 bits saturates rather than wrapping to a small number that would pass. With a
  // cap of 100, 90 plus 10 is allowed and 90 plus 11 is not.
  if (__builtin_add_overflow(capacity_slots, added_slots, &grown)) grown = std::numeric_limits<uint32_t>::max();
  return grown <= max_capacity_slots;
}

std::string create_cost_line(const Result<config::Config>& config, uint32_t slots) {
  // The configuration's error is handled first because the price rule below dereferences the
  // Result.
  if (!config.ok()) return fmt::format("Create cost unavailable: {}", config.error().full_text());
  Result<uint64_t> price = within_money(protocols::pool_create_price(*config, slots));
  if (!price.ok()) return fmt::format("Create cost unavailable: {}", price.error().full_text());
  return fmt::format("Create cost: {} ORV for {} slots", chain::format_orv_amount(*price), slots);
}

std::string top_up_cost_line(const Result<config::Config>& config, uint32_t slots) {
  if (!config.ok()) return fmt::format("Top-up cost unavailable: {}", config.error().full_text());
  // A zero step names no valid count; the price rule says so instead of dividing by it.
  Result<uint64_t> price = within_money(
      protocols::pool_top_up_price(config->pools.capacity_step_atoms, config->pools.capacity_step_slots, slots));
  if (!price.ok()) return fmt::format("Top-up cost unavailable: {}", price.error().full_text());
  return fmt::format("Top-up cost: {} ORV for +{} slots", chain::format_orv_amount(*price), slots);
}

}  // namespace orv::desktop
