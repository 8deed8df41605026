#pragma once
// Who mined the recent blocks: every block of a window ending at the tip is attributed to a
// payout label (a pool, a solo address or "unknown"), and the distribution, concentration,
// coinbase-only blocks, intervals and versions are reported as one JSON object. Reads only
// the blocks given; at most 4096 of them per call.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "records/records.h"
#include "config/config.h"

namespace orv::mining {

inline constexpr uint64_t kMaxStatsWindow = 4096;

struct PoolCompatLabel {
  chain::Hash32 pool_id{};
  std::string label;
};

// The pool id and label of a "POOLCOMPAT1|" marker in the coinbase's first input script.
std::optional<PoolCompatLabel> decode_pool_compat_label(
    std::span<const chain::Transaction> transactions);

// The statistics object; keys in ascending byte order. Never fails.
nlohmann::json compute_mining_stats(const config::Config& config,
                                    std::span<const chain::Block> blocks, uint64_t window);

// The tip hash (64 "0" digits without blocks) and the statistics object.
std::pair<std::string, nlohmann::json> compute_mining_stats_at_tip(
    const config::Config& config, uint64_t window, std::span<const chain::Block> blocks);

}  // namespace orv::mining
