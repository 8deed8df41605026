#pragma once
// The catch-up strategies the coordinator's plans name. Each one brings the local chain toward
// what the official sources or the direct peers show, within its budget, and says in its own
// report what it did. A strategy not available in this build is an empty member: the plan row
// that names it counts one peer error and the next row runs.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "config/config.h"
#include "sync/run/sync_report.h"
#include "util/result.h"

namespace orv::sync {

using SyncStrategy = std::function<Result<SyncReport>(const config::Config&, uint64_t budget_ms)>;
// "direct-force-anchor" also takes the current evidence pass's target height.
using TargetedSyncStrategy = std::function<Result<SyncReport>(
    const config::Config&, uint64_t budget_ms, uint32_t target_height)>;
// "adaptive-direct-peers" also takes the peer fan-out.
using FanOutSyncStrategy =
    std::function<Result<SyncReport>(const config::Config&, uint64_t budget_ms, size_t fan_out)>;

struct SyncStrategies {
  SyncStrategy official_suffix_strong;         // "official-suffix-strong"
  SyncStrategy official_http_tail_strong;      // "official-http-tail-strong"
  SyncStrategy official_direct_full_chain;     // "official-direct-full-chain"
  SyncStrategy official_p2p_overlap_snapshot;  // "official-p2p-overlap-snapshot"
  SyncStrategy official_http_full_snapshot;    // "official-http-full-snapshot"
  TargetedSyncStrategy direct_force_anchor;    // "direct-force-anchor"
  FanOutSyncStrategy adaptive_direct_peers;    // "adaptive-direct-peers"
};

// The strategies of this build, each bound to its implementation.
const SyncStrategies& default_sync_strategies();

}  // namespace orv::sync
