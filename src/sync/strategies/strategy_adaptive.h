#pragma once
// Strategy "adaptive-direct-peers" (session label "quick-sync"): gathers direct peers from
// the peer registry and peer book, then the dial list; probes up to sixteen of them at once
// for a Version within 800 ms and puts those that answered first; then gives each candidate
// in turn a short catch-up session with a fair share of the time left. When the node is
// still behind the best height seen and the budget allows, a direct-force-anchor run aimed
// at that height ends it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "sync/run/sync_report.h"
#include "util/operation_context.h"
#include "util/result.h"

namespace orv::sync {

inline constexpr size_t kQuickSyncProbePeers = 16;
inline constexpr size_t kQuickSyncCandidateCap = 32;
// A caller's budget from which a final force-anchor run may follow.
inline constexpr uint64_t kQuickSyncAnchorBudgetMs = 6000;

Result<SyncReport> run_quick_sync(const config::Config& config, size_t peer_count,
                                  uint64_t budget_ms);

// Now plus the time left until the earlier of `deadline` and the thread's deadline, divided
// by the peers still to serve clamped to 1..4.
MonotonicInstant peer_share_deadline(MonotonicInstant deadline, size_t peers_left);

// One catch-up session with `address` until `session_deadline`. An error means the peer was
// not served.
Status quick_sync_with_peer(const config::Config& config, const std::string& address,
                            MonotonicInstant session_deadline, SyncReport& report);

// The budget of the final force-anchor run: only for a caller's budget of at least 6000 ms
// while the node is below the best height seen, the time left capped at 60000 ms, and
// nothing when less than 1500 ms are left.
std::optional<uint64_t> final_anchor_budget_ms(uint64_t caller_budget_ms, uint32_t local_height,
                                              uint32_t best_height, uint64_t left_ms);

// The heights a quiet session asks from, in order, at local height `local_height`: one above
// the tip, then, when `behind_or_forked`, 2, 4, ... 4096 below it (0 once a step exceeds the
// height), each once, ending with the first step that reaches the height.
std::vector<uint32_t> quick_sync_request_ladder(uint32_t local_height, bool behind_or_forked);

}  // namespace orv::sync
