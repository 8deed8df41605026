/*
 * Binds each strategy slot to the function that runs it, in one table built on the first call and
 * shared read-only by later callers.
 */
#include "sync/strategies/sync_strategies.h"

#include "sync/strategies/strategy_adaptive.h"
#include "sync/strategies/strategy_direct_full_chain.h"
#include "sync/strategies/strategy_force_anchor.h"
#include "sync/strategies/strategy_http_snapshot.h"
#include "sync/strategies/strategy_http_tail.h"
#include "sync/strategies/strategy_overlap.h"
#include "sync/strategies/strategy_suffix.h"

namespace orv::sync {

const SyncStrategies& default_sync_strategies() {
  // One line per strategy keeps additions independent of each other.
  static const SyncStrategies strategies = [] {
    SyncStrategies s;
    s.official_suffix_strong = sync_official_suffix_strong;
    s.official_http_tail_strong = sync_official_http_tail;
    s.official_http_full_snapshot = sync_official_http_snapshot;
    s.official_direct_full_chain = sync_official_direct_full_chain;
    s.official_p2p_overlap_snapshot = sync_official_p2p_overlap_snapshot;
    // The slot passes the budget before the target, while the function takes the target before the
    // budget. Both are plain integers, so the lambda puts them in order by name.
    s.direct_force_anchor = [](const config::Config& c, uint64_t ms, uint32_t target) { return sync_direct_force_anchor(c, target, ms); };
    s.adaptive_direct_peers = [](const config::Config& c, uint64_t ms, size_t peers) { return run_quick_sync(c, peers, ms); };
    return s;
  }();
  return strategies;
}

}  // namespace orv::sync
