#pragma once
// The running node's periodic loop: dials new peers (at most 4 a pass, with back-off),
// reconciles the live chain with the committed one, selects and relays transactions, writes a
// changed mempool at most every 5 s, starts the pending block retry and auto catch-up workers
// (one of each at a time), prints a status line every 15 s and sleeps 1 to 3 s. Workers that
// belong to other subsystems come in as seams.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "p2p/session/listener.h"
#include "p2p/session/session.h"
#include "platform/thread.h"
#include "storage/live_registry.h"
#include "storage/open_engine.h"
#include "util/operation_context.h"
#include "util/result.h"

namespace orv::p2p {

inline constexpr size_t kDialsPerPass = 4;
inline constexpr uint64_t kRelaySelectionLimit = 96;
inline constexpr std::chrono::seconds kDialRefreshInterval{15};
inline constexpr std::chrono::seconds kRelaySelectionInterval{6};
inline constexpr std::chrono::seconds kMempoolSaveInterval{5};
inline constexpr std::chrono::seconds kBlockRetryInterval{3};
inline constexpr std::chrono::seconds kAutoCatchupInterval{18};
inline constexpr std::chrono::seconds kStatusInterval{15};

// The shared state the runner creates once and hands to every thread it starts.
struct NodeHandles {
  std::shared_ptr<storage::LiveChainEntry> live_chain;
  std::shared_ptr<std::atomic<bool>> mempool_dirty;
  std::shared_ptr<PeerSet> peer_set;
  std::shared_ptr<std::atomic<uint64_t>> inbound_sessions = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<std::atomic<uint64_t>> outbound_sessions = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<DialStates> dial_state = std::make_shared<DialStates>();
  // Its peers, active peers and stop token are the node's; setting `stop` ends the loop.
  SessionHandles sessions;
};

// Set while a worker of that kind exists; the worker clears it when it ends.
std::atomic<bool>& auto_catchup_running();

// Commits `copy` only while the committed identity is still `expected` (checked under the
// storage mutex and again under the writer lock), so that a copy taken before another
// writer's commit never replaces what that writer committed and reported. True when
// committed, false when the identity moved.
Result<bool> commit_if_still(const config::Config& config, const chain::ChainState& copy,
                             const std::optional<storage::ZadCommitSummary>& expected);

struct LoopSeams {
  std::function<Result<std::vector<std::string>>(const config::Config&)> collect_candidates;
  // Starts the outbound worker of `address`; an error when its thread could not start.
  std::function<Status(const std::string& address)> start_outbound;
  std::function<void(std::vector<chain::Transaction> txs, uint64_t fan_out)> relay;
  // Starts `body` on its own thread called `name`; an error when the thread could not start.
  std::function<Status(std::string name, std::function<void()> body)> start_worker =
      platform::spawn_background_thread;
  // The bodies of the two one-at-a-time workers, "orv-block-retry" and "orv-auto-catchup"
  // (given its own copy of the configuration); an empty one is never started. The loop
  // clears the worker's flag when the body returns, however it ends.
  std::function<void()> block_retry;
  std::function<void(config::Config)> auto_catchup;
  std::function<Result<bool>(const config::Config&, const chain::ChainState&,
                             const std::optional<storage::ZadCommitSummary>&)>
      commit = commit_if_still;
  std::function<void(const std::string& line)> print_stdout;
  std::function<void(const std::string& line)> print_stderr;
  std::function<MonotonicInstant()> now = [] { return std::chrono::steady_clock::now(); };
};

// The seams of the real node over `handles`: outbound workers, the process diffusion and the
// pending block retry worker; the auto catch-up comes from above (RunnerSeams).
LoopSeams node_loop_seams(const config::Config& config, const NodeHandles& handles);

// min(max(p2p.connect_interval_secs, 1), 3) seconds.
std::chrono::seconds loop_sleep(const config::Config& config);

class NodeLoop {
 public:
  NodeLoop(config::Config config, NodeHandles handles, LoopSeams seams,
           std::vector<std::string> dial_candidates);

  // One pass without its sleep.
  void run_pass();
  // Passes until `stop` is set; the sleep between them ends early when it is.
  void run(const CancelToken& stop);
  // The coalesced save at once when the mempool is dirty (the last act of a stopping node).
  void flush_dirty_mempool();
  // The registry's pending records at once (the same at stop).
  void flush_peer_registry();

  const std::vector<std::string>& dial_candidates() const { return dial_candidates_; }

 private:
  using Timer = std::optional<MonotonicInstant>;
  static bool elapsed(const Timer& timer, std::chrono::seconds interval, MonotonicInstant now);
  bool due(Timer& timer, std::chrono::seconds interval, MonotonicInstant now);
  void dial(MonotonicInstant now);
  std::vector<chain::Transaction> select_for_relay(MonotonicInstant now);
  void coalesced_save();
  void save_peer_registry(bool force);
  // Starts `body` as `name` unless a worker behind `running` exists; true when it started.
  bool start_one_worker(std::atomic<bool>& running, const char* name, std::function<void()> body,
                        const char* what);
  void start_workers(MonotonicInstant now);
  void print_status(MonotonicInstant now);

  config::Config config_;
  NodeHandles h_;
  LoopSeams seams_;
  std::vector<std::string> dial_candidates_;
  std::optional<storage::ZadCommitSummary> synced_identity_;
  Timer dial_refresh_, relay_selection_, mempool_save_, block_retry_, auto_catchup_, status_;
};

}  // namespace orv::p2p
