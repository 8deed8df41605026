/*
 * Serves the last peer counts and renews them through an injected runner. snapshot() reads the
 * shared state under its mutex and claims a refresh by setting the refreshing flag before it
 * unlocks, which keeps refreshes to one at a time. start_refresh() does the slow work unlocked,
 * then publishes the result and wakes the waiters. The state holds one data directory's result, so
 * asking for another replaces it.
 */
#include "explorer/explorer_peers.h"

#include <exception>
#include <utility>

#include "config/config.h"
#include "p2p/discovery/reachability_report.h"
#include "platform/thread.h"

namespace orv::explorer {

PeerSnapshotCache::PeerSnapshotCache(PeerSnapshotTaker take, PeerRefreshRunner run,
                                     MonotonicClock clock, std::chrono::nanoseconds refresh_after)
    : take_(std::move(take)),
      run_(std::move(run)),
      clock_(std::move(clock)),
      refresh_after_(refresh_after) {}

void PeerSnapshotCache::start_refresh(const config::Config& config,
                                      std::shared_ptr<const chain::ChainState> chain) {
  // The closure owns all it uses, including a cloned config and the chain, because it may finish
  // after the request has returned.
  auto refresh = [state = state_, take = take_, clock = clock_,
                  config = std::make_shared<const config::Config>(config::clone_config(config)),
                  chain = std::move(chain)] {
    std::optional<PeerSnapshot> taken;
    try {
      taken = take(*config, *chain);
    } catch (const std::exception&) {
      // Shown as a report that failed; the next refresh tries again.
    }
    std::lock_guard lock(state->mutex);
    state->data_dir = config->node.data_dir;
    // A failed take is recorded with a fresh time too, so it is not retried before refresh_after
    // has passed.
    state->have = true;
    state->last = taken;
    state->taken_at = clock();
    state->refreshing = false;
    state->taken.notify_all();
  };
  // This fallback runs on the caller's thread and locks the state's mutex, so the caller must have
  // released it.
  if (Status started = run_(refresh); !started.ok()) refresh();
}

std::optional<PeerSnapshot> PeerSnapshotCache::snapshot(
    const config::Config& config, std::shared_ptr<const chain::ChainState> chain) {
  if (!config.p2p.enabled) return PeerSnapshot{};
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  // A caller that started a refresh takes what it left, however old the clock calls it.
  bool started = false;
  for (;;) {
    const bool ours = state.have && state.data_dir == config.node.data_dir;
    // With a limit of five seconds, a snapshot taken at second 10 is served as it is at 14 and
    // renewed at 15.
    if (ours && (started || clock_() - state.taken_at < refresh_after_)) return state.last;
    if (!state.refreshing) {
      started = true;
      state.refreshing = true;
      lock.unlock();
      start_refresh(config, chain);
      lock.lock();
      continue;
    }
    if (ours) return state.last;
    state.taken.wait(lock);
  }
}

PeerSnapshotCache& explorer_peer_snapshots() {
  static PeerSnapshotCache cache(
      [](const config::Config& config, const chain::ChainState& chain) -> std::optional<PeerSnapshot> {
        // The chain the summary was served from stands in for a load of the committed chain.
        p2p::ReachabilityServices services;
        // Capturing by reference works because the refresh closure holds the chain until the take
        // returns.
        services.chain_snapshot = [&chain](const config::Config&) -> Result<chain::ChainState> {
          return chain;
        };
        const p2p::PeerReachabilityReport report = p2p::peer_reachability_report(config, services);
        return PeerSnapshot{report.known_peers, report.reachable_peers};
      },
      [](std::function<void()> refresh) {
        return platform::spawn_background_thread("orv-explorer-peers", std::move(refresh));
      },
      [] { return std::chrono::steady_clock::now(); }, kPeerSnapshotRefresh);
  return cache;
}

}  // namespace orv::explorer
