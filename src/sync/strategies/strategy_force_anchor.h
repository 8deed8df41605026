#pragma once
// Strategy "direct-force-anchor": walks the dial list for a peer that is a configured
// bootnode or official seed, or whose Version shows it at or above the target height, and
// holds one full catch-up session with it from the anchor height, every message applied by
// the direct sync session handling. At most four sessions, until the target is reached.

#include <cstdint>

#include "config/config.h"
#include "sync/run/sync_report.h"
#include "util/result.h"

namespace orv::sync {

inline constexpr size_t kForceAnchorSessions = 4;

// `target_height` 0 means no target: one session with the first suitable peer.
Result<SyncReport> sync_direct_force_anchor(const config::Config& config, uint32_t target_height,
                                            uint64_t budget_ms);

}  // namespace orv::sync
