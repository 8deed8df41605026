/*
 * Drives the node loop one pass at a time and checks what each pass starts, dials, writes and
 * prints. The fixture replaces the loop's outside effects with seams: dials and output lines are
 * recorded, the clock moves only when a test changes it, and worker bodies run on real threads.
 * Two kinds of state outlive a single loop object: the node handles, which tests adjust between
 * passes, and the running flags of the two workers. Workers blocked on an event have to be
 * released before they are joined.
 */
#include "p2p/node/node_loop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "p2p/discovery/peer_registry_records.h"
#include "p2p/peers/peer_registry.h"
#include "p2p/relay/pending_block_retry.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "support/stop_and_join.h"

namespace orv::p2p {
namespace {

using namespace std::chrono_literals;

// A loop over a fresh data directory (nothing committed, so the reconcile stays out of the
// way) with a clock the test moves and worker threads the test owns and joins.
class NodeLoopTest : public storage::testing::CommitTest {
 protected:
  void SetUp() override {
    h_.live_chain = std::make_shared<storage::LiveChainEntry>(
        storage::testing::chain_of(config_, builder_.blocks(), builder_.utxos()));
    h_.mempool_dirty = std::make_shared<std::atomic<bool>>(false);
    h_.peer_set = std::make_shared<PeerSet>();
    seams_.collect_candidates = [this](const config::Config&) -> Result<std::vector<std::string>> {
      return candidates_;
    };
    // The address is recorded before the failure check, so dialled_ counts attempts and not
    // successes.
    seams_.start_outbound = [this](const std::string& address) -> Status {
      dialled_.push_back(address);
      if (fail_threads_) return Error("no threads");
      return {};
    };
    // The name is recorded before the failure check too, so started() includes workers that
    // couldn't start.
    seams_.start_worker = [this](std::string name, std::function<void()> body) -> Status {
      std::lock_guard lock(mutex_);
      started_.push_back(name);
      if (fail_threads_) return Error("no threads");
      workers_.emplace_back(std::move(body));
      return {};
    };
    seams_.print_stdout = [this](const std::string& line) { stdout_.push_back(line); };
    seams_.print_stderr = [this](const std::string& line) { stderr_.push_back(line); };
    // Reads now_ at each call, so moving it also affects loops that already exist.
    seams_.now = [this] { return now_; };
  }

  // Raising the event comes first, since a worker still waiting on it would make the join hang.
  // The running flags live outside the fixture, and one left set would keep the next test's worker
  // from starting.
  void TearDown() override {
    release_.raise();
    join_workers();
    EXPECT_FALSE(block_retry_running().load());
    EXPECT_FALSE(auto_catchup_running().load());
  }

  NodeLoop make_loop() { return NodeLoop(config_, h_, seams_, {}); }

  // Clearing the list lets a test join early and TearDown join again; joining the same thread
  // twice would throw.
  void join_workers() {
    for (std::thread& worker : workers_) worker.join();
    workers_.clear();
  }

  size_t started(const std::string& name) {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count(started_.begin(), started_.end(), name));
  }

  NodeHandles h_;
  LoopSeams seams_;
  MonotonicInstant now_ = std::chrono::steady_clock::now();
  std::vector<std::string> candidates_;
  std::vector<std::string> dialled_;
  std::vector<std::string> stdout_, stderr_;
  bool fail_threads_ = false;
  std::mutex mutex_;
  std::vector<std::string> started_;
  std::vector<std::thread> workers_;
  // Stays raised once raised, so workers started later pass straight through their wait.
  test::Event release_;
};

TEST_F(NodeLoopTest, EachWorkerRunsOnceAtATimeAndStartsAgainWhenDueAfterItEnded) {
  std::optional<std::string> catchup_data_dir;
  // Holding the worker inside its body keeps its running flag set for as long as the test wants.
  seams_.block_retry = [this] { release_.wait(); };
  seams_.auto_catchup = [&](config::Config config) {
    catchup_data_dir = config.node.data_dir;
    release_.wait();
  };
  NodeLoop loop = make_loop();

  loop.run_pass();  // both timers start in the past: due in the first pass
  EXPECT_EQ(started("orv-block-retry"), 1u);
  EXPECT_EQ(started("orv-auto-catchup"), 1u);
  EXPECT_TRUE(block_retry_running().load());
  EXPECT_TRUE(auto_catchup_running().load());

  // Both still run when their timers come due again: no second one.
  now_ += 18s;
  loop.run_pass();
  EXPECT_EQ(started("orv-block-retry"), 1u);
  EXPECT_EQ(started("orv-auto-catchup"), 1u);

  release_.raise();
  join_workers();
  EXPECT_FALSE(block_retry_running().load());
  EXPECT_FALSE(auto_catchup_running().load());
  EXPECT_EQ(catchup_data_dir, config_.node.data_dir);

  // The timers were set by the due pass: the retry comes 3 s after it, the catch-up 18 s.
  now_ += 3s;
  loop.run_pass();
  EXPECT_EQ(started("orv-block-retry"), 2u);
  EXPECT_EQ(started("orv-auto-catchup"), 1u);
  // This makes 17 s since the catch-up's last due pass, one short of its interval; the next second
  // completes the 18. The retry is due again in this pass too, but whether its second run has
  // ended by then depends on thread timing, so its count isn't checked.
  now_ += 14s;
  loop.run_pass();
  EXPECT_EQ(started("orv-auto-catchup"), 1u);
  now_ += 1s;
  loop.run_pass();
  EXPECT_EQ(started("orv-auto-catchup"), 2u);
  // The second runs write into this test's locals: they end before the locals do.
  join_workers();
  EXPECT_TRUE(stderr_.empty());
}

TEST_F(NodeLoopTest, AThreadThatCannotStartClearsItsFlagAndIsReported) {
  seams_.block_retry = [] {};
  seams_.auto_catchup = [](config::Config) {};
  fail_threads_ = true;
  NodeLoop loop = make_loop();
  loop.run_pass();
  EXPECT_EQ(stderr_, (std::vector<std::string>{"pending block retry worker allocation failed: no threads",
                                               "auto-catchup worker allocation failed: no threads"}));
  EXPECT_FALSE(block_retry_running().load());
  EXPECT_FALSE(auto_catchup_running().load());
  fail_threads_ = false;
  // 18 s covers both intervals, so both workers are due. The counts of 2 below include the failed
  // first attempts, and a flag left set by a failure would hold them at 1.
  now_ += 18s;
  loop.run_pass();
  EXPECT_EQ(started("orv-block-retry"), 2u);
  EXPECT_EQ(started("orv-auto-catchup"), 2u);
}

TEST_F(NodeLoopTest, EmptyWorkerSeamsStartNothingAndAThrowingBodyStillClearsItsFlag) {
  // With neither worker seam set, a due timer must not mark a worker as running.
  NodeLoop idle = make_loop();
  idle.run_pass();
  EXPECT_EQ(started("orv-block-retry") + started("orv-auto-catchup"), 0u);
  EXPECT_FALSE(block_retry_running().load());

  // An exception leaving a thread's function would end the whole process, so it has to be caught
  // around the body, and the flag cleared on that path as well.
  seams_.block_retry = [] { throw std::runtime_error("boom"); };
  NodeLoop loop = make_loop();
  loop.run_pass();
  join_workers();
  EXPECT_FALSE(block_retry_running().load());
}

// A stopping node must not wait for a catch-up's whole budget: the run carries the node's
// stop token in its operation context.
TEST_F(NodeLoopTest, TheCatchUpRunIsCancelledWhenTheNodeStops) {
  // Both start at the opposite of the expected result, so a body that never ran can't pass the
  // test.
  bool cancelled_at_start = true, cancelled_after_stop = false;
  test::Event entered, stopped;
  seams_.auto_catchup = [&](config::Config) {
    cancelled_at_start = !check_operation_cancelled().ok();
    entered.raise();
    stopped.wait();
    // As the coordinator does: a first token of its own, the node's still inherited.
    OperationScope own(OperationContext{std::nullopt, CancelToken(), std::nullopt});
    cancelled_after_stop = !check_operation_cancelled().ok();
  };
  NodeLoop loop = make_loop();
  loop.run_pass();
  // Stopping before the worker has made its first check would make it see the cancellation too
  // early.
  ASSERT_TRUE(entered.wait());
  // The stop is set before the worker is let go, so its second check is certain to come after it.
  h_.sessions.stop.set();
  stopped.raise();
  join_workers();
  EXPECT_FALSE(cancelled_at_start);
  EXPECT_TRUE(cancelled_after_stop);
}

TEST_F(NodeLoopTest, DialsAtMostFourAPassWithinTheOutboundLimit) {
  candidates_ = {"127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3", "127.0.0.1:4", "127.0.0.1:5", "127.0.0.1:6"};
  struct Case {
    uint64_t max_outbound, running;
    size_t dials;
  };
  // With 6 of 8 sessions running only two dials are left. The row with 9 running is above the
  // limit, where a plain unsigned 8 minus 9 would wrap to a huge allowance; a limit of 0 turns
  // dialling off.
  for (Case c : {Case{8, 0, 4}, Case{8, 6, 2}, Case{8, 8, 0}, Case{8, 9, 0}, Case{0, 0, 0}}) {
    config_.p2p.max_outbound_peers = c.max_outbound;
    h_.outbound_sessions->store(c.running);
    // Entries left by the previous case would hold back the same addresses and lower the count.
    h_.dial_state->entries.clear();
    dialled_.clear();
    NodeLoop loop = make_loop();
    loop.run_pass();
    EXPECT_EQ(dialled_.size(), c.dials) << c.max_outbound << " " << c.running;
    // A dial takes its place in the session count as it starts. The seam runs no session that
    // would give it back, so the places stay taken.
    EXPECT_EQ(h_.outbound_sessions->load(), c.running + c.dials);
  }
  h_.outbound_sessions->store(0);
}

// Addresses peers told of are tried a few at a time, each once, after the usual candidates.
TEST_F(NodeLoopTest, HeardAddressesAreDialledAFewAtATime) {
  config_.p2p.max_outbound_peers = 8;
  candidates_ = {"127.0.0.1:1"};
  FilePeerRecords records;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(record_heard_address(config_, *h_.peer_set, records, "127.0.0.9:4000",
                                     "127.0.0.2:" + std::to_string(100 + i)).ok());
  }
  NodeLoop loop = make_loop();
  loop.run_pass();
  // The usual candidate goes first, then two of the five heard addresses.
  EXPECT_EQ(dialled_, (std::vector<std::string>{"127.0.0.1:1", "127.0.0.2:100", "127.0.0.2:101"}));
  now_ += kDialRefreshInterval;
  dialled_.clear();
  loop.run_pass();
  // The next two heard addresses follow. Those of the first pass are not repeated, nor is the
  // usual candidate, whose dial nothing has ended.
  EXPECT_EQ(dialled_, (std::vector<std::string>{"127.0.0.2:102", "127.0.0.2:103"}));
}

// Records a session merged without a further message to write them are written by the loop.
TEST_F(NodeLoopTest, ThePassWritesPendingRegistryRecords) {
  auto records = std::make_shared<FilePeerRecords>();
  h_.sessions.peers.records = records;
  P2PObservedPeer peer;
  peer.node_id = "00aa00aa00aa00aa";
  peer.last_seen_unix = unix_time_now();
  {
    // The registry mutex is held around the merge, and the inner scope releases it before the loop
    // runs its pass.
    auto guard = records->registry_mutex().lock();
    ASSERT_TRUE(guard.ok());
    ASSERT_TRUE(records->merge_into_registry(config_, peer, RegistrySource{true, "127.0.0.1"}).ok());
  }
  // Merging alone changes only memory; the file still holds nothing until a pass writes it.
  EXPECT_TRUE(load_peer_registry(config_.node.data_dir)->empty());
  NodeLoop loop = make_loop();
  loop.run_pass();
  ASSERT_EQ(load_peer_registry(config_.node.data_dir)->size(), 1u);
  peer.node_id = "00bb00bb00bb00bb";
  {
    auto guard = records->registry_mutex().lock();
    ASSERT_TRUE(records->merge_into_registry(config_, peer, RegistrySource{true, "127.0.0.1"}).ok());
  }
  loop.flush_peer_registry();  // what the runner does at stop, however recent the last write
  EXPECT_EQ(load_peer_registry(config_.node.data_dir)->size(), 2u);
}

TEST_F(NodeLoopTest, AnOutboundThreadThatCannotStartBacksOffTheAddress) {
  candidates_ = {"127.0.0.1:1"};
  config_.p2p.max_outbound_peers = 8;
  fail_threads_ = true;
  NodeLoop loop = make_loop();
  loop.run_pass();
  ASSERT_EQ(dialled_.size(), 1u);
  // A failed start must return its place in the session count, or repeated failures would use up
  // the outbound limit.
  EXPECT_EQ(h_.outbound_sessions->load(), 0u);
  const DialState entry = h_.dial_state->entries.at("127.0.0.1:1");
  // An address left in flight would never be tried again; instead the first failure sets a wait of
  // 2 s.
  EXPECT_FALSE(entry.in_flight);
  EXPECT_EQ(entry.failures, 1u);
  EXPECT_EQ(entry.next_attempt, now_ + 2s);
  EXPECT_EQ(stderr_.front(), "p2p outbound worker allocation failed for 127.0.0.1:1: no threads");
  now_ += 1s;
  loop.run_pass();
  EXPECT_EQ(dialled_.size(), 1u);  // still backing off
  now_ += 1s;
  loop.run_pass();
  EXPECT_EQ(dialled_.size(), 2u);
}

TEST_F(NodeLoopTest, StatusLineEveryFifteenSecondsAndTheSleepClamp) {
  NodeLoop loop = make_loop();
  loop.run_pass();
  ASSERT_EQ(stdout_.size(), 1u);
  EXPECT_EQ(stdout_[0], "p2p status height=0 tip=" + chain::hash32_to_hex(chain::chain_tip_hash(h_.live_chain->chain)) +
                            " mempool=0 peers=0 active=0");
  now_ += 14s;
  loop.run_pass();
  EXPECT_EQ(stdout_.size(), 1u);
  now_ += 1s;
  loop.run_pass();
  EXPECT_EQ(stdout_.size(), 2u);

  // The configured interval is clamped to between 1 and 3 seconds: 0 becomes 1, and 10 becomes 3.
  for (auto [interval, sleep] : {std::pair{0, 1}, {1, 1}, {2, 2}, {3, 3}, {10, 3}}) {
    config_.p2p.connect_interval_secs = interval;
    EXPECT_EQ(loop_sleep(config_).count(), sleep) << interval;
  }
}

TEST_F(NodeLoopTest, TheStatusLineShowsAFailedCommitUntilACommitSucceeds) {
  const chain::ChainState chain = h_.live_chain->chain;
  const std::string plain = "p2p status height=0 tip=" +
                            chain::hash32_to_hex(chain::chain_tip_hash(chain)) +
                            " mempool=0 peers=0 active=0";
  {
    // Makes the first file creation fail as if the disk were full. The faults end with this scope,
    // so the later save goes through.
    storage::testing::ScopedFaultOps faults;
    faults->fail_nth(platform::FaultFileOps::Op::kCreate, 1, ENOSPC);
    ASSERT_FALSE(storage::save_chain(config_, chain).ok());
  }
  // The failure is remembered outside the call that failed, and its text names the engine
  // directory.
  const std::optional<std::string> failure = storage::last_commit_failure(paths_);
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find(paths_.engine_dir.string()), std::string::npos) << *failure;
  NodeLoop loop = make_loop();
  loop.run_pass();
  ASSERT_EQ(stdout_.size(), 1u);
  EXPECT_EQ(stdout_[0], plain + " commit_failed=" + *failure);

  // One successful commit clears the remembered failure, so the next status line, due 15 s later,
  // is plain again.
  ASSERT_TRUE(storage::save_chain(config_, chain).ok());
  now_ += 15s;
  loop.run_pass();
  ASSERT_EQ(stdout_.size(), 2u);
  EXPECT_EQ(stdout_[1], plain);
}

}  // namespace
}  // namespace orv::p2p
