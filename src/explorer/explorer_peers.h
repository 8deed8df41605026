#pragma once
// The peer snapshot of the explorer's summary. Taking one dials peers and seeds, so it is
// never taken for a request: a summary shows the last one taken, and one refresh at a time
// runs off the request once that is older than a few seconds.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "chain/chain_state.h"
#include "util/operation_context.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::explorer {

struct PeerSnapshot {
  uint64_t known_peers = 0;
  uint64_t reachable_peers = 0;
  friend bool operator==(const PeerSnapshot&, const PeerSnapshot&) = default;
};

// A snapshot taken is at most this old when a summary is served beside a refresh.
inline constexpr std::chrono::seconds kPeerSnapshotRefresh{5};

// Takes a snapshot over `chain` (the reachability report in the server); nothing when the
// report failed.
using PeerSnapshotTaker =
    std::function<std::optional<PeerSnapshot>(const config::Config&, const chain::ChainState&)>;
// Runs a refresh away from the request (a background thread in the server); an error when it
// could not be started, and the caller then takes the snapshot itself.
using PeerRefreshRunner = std::function<Status(std::function<void()> refresh)>;
using MonotonicClock = std::function<MonotonicInstant()>;

class PeerSnapshotCache {
 public:
  PeerSnapshotCache(PeerSnapshotTaker take, PeerRefreshRunner run, MonotonicClock clock,
                    std::chrono::nanoseconds refresh_after);
  PeerSnapshotCache(const PeerSnapshotCache&) = delete;
  PeerSnapshotCache& operator=(const PeerSnapshotCache&) = delete;

  // The last snapshot of the data directory. When it is older than `refresh_after`, one
  // refresh over `chain` is started and the old one served meanwhile; only while there is
  // none yet does the caller wait, for the first. With P2P off the empty report's figures,
  // without anything read or dialled.
  std::optional<PeerSnapshot> snapshot(const config::Config& config,
                                       std::shared_ptr<const chain::ChainState> chain);

 private:
  // Shared with a refresh still running, which may outlive the cache.
  struct State {
    std::mutex mutex;
    std::condition_variable taken;
    std::string data_dir;
    bool have = false;
    std::optional<PeerSnapshot> last;
    MonotonicInstant taken_at{};
    bool refreshing = false;
  };
  void start_refresh(const config::Config& config, std::shared_ptr<const chain::ChainState> chain);

  PeerSnapshotTaker take_;
  PeerRefreshRunner run_;
  MonotonicClock clock_;
  std::chrono::nanoseconds refresh_after_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The process-wide cache: the node's reachability report on a background thread.
PeerSnapshotCache& explorer_peer_snapshots();

}  // namespace orv::explorer
