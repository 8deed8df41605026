/*
 * Drives PeerSnapshotCache without real peers, background threads or real waiting. The cache is
 * built from a report callback that counts its calls, a starter that queues each refresh, a clock
 * that moves only when told to, and a five-second interval. Work queued by snapshot() stays
 * pending until the test runs it, so the state before and after a refresh can both be checked.
 * With refuse_threads_ set, the starter fails and the report runs inside the calling snapshot()
 * instead.
 */
#include "explorer/explorer_peers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "config/config.h"
#include "support/chain_builder.h"

namespace orv::explorer {
namespace {

using std::chrono::seconds;

// A cache over a counting report, a clock the test moves and refreshes the test runs itself.
class PeerSnapshotCacheTest : public ::testing::Test {
 protected:
  PeerSnapshotCacheTest() {
    config_ = test::regtest_test_config();
    config_.p2p.enabled = true;
    config_.node.data_dir = "/nowhere/a";
  }

  std::optional<PeerSnapshot> snapshot() { return cache_.snapshot(config_, chain_); }

  // Waits until a refresh was handed over, then runs it on this thread.
  void run_next_refresh() {
    std::function<void()> refresh;
    {
      std::unique_lock lock(mutex_);
      ASSERT_TRUE(handed_.wait_for(lock, seconds(60), [&] { return !queued_.empty(); }))
          << "no refresh was started";
      refresh = std::move(queued_.front());
      queued_.pop_front();
    }
    // Runs with mutex_ released: the clock callback locks the same non-recursive mutex, so a
    // refresh that asked for the time would deadlock under it.
    refresh();
  }

  size_t queued() {
    std::lock_guard lock(mutex_);
    return queued_.size();
  }

  config::Config config_;
  std::shared_ptr<const chain::ChainState> chain_ = std::make_shared<const chain::ChainState>();
  std::atomic<int> reports_{0};
  std::atomic<bool> fail_report_{false};
  std::atomic<bool> refuse_threads_{false};
  std::chrono::steady_clock::time_point now_{};
  std::mutex mutex_;
  std::condition_variable handed_;
  std::deque<std::function<void()>> queued_;

  // Declared last, so it is built after the fields its callbacks reach through this and destroyed
  // before them.
  PeerSnapshotCache cache_{
      [this](const config::Config&, const chain::ChainState&) -> std::optional<PeerSnapshot> {
        // Counted before the failure check, so a failed attempt uses up a number: after one
        // failure the next good snapshot is {2, 1}.
        const int n = ++reports_;
        if (fail_report_) throw std::runtime_error("no peer data");
        return PeerSnapshot{static_cast<uint64_t>(n), 1};
      },
      [this](std::function<void()> refresh) -> Status {
        if (refuse_threads_) return Error("no thread");
        std::lock_guard lock(mutex_);
        queued_.push_back(std::move(refresh));
        handed_.notify_all();
        return {};
      },
      [this] {
        std::lock_guard lock(mutex_);
        return now_;
      },
      seconds(5)};

  void advance(seconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
};

TEST_F(PeerSnapshotCacheTest, FirstCallersWaitForOneReportAndLaterOnesShareIt) {
  constexpr int kCallers = 8;
  std::vector<std::optional<PeerSnapshot>> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) callers.emplace_back([&, i] { got[i] = snapshot(); });
  run_next_refresh();
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(reports_, 1);
  EXPECT_EQ(queued(), 0u);
  for (const auto& snapshot : got) EXPECT_EQ(snapshot, (PeerSnapshot{1, 1}));
}

TEST_F(PeerSnapshotCacheTest, AnOldSnapshotIsServedWhileOneRefreshRuns) {
  refuse_threads_ = true;  // the first one is taken by the caller itself
  EXPECT_EQ(snapshot(), (PeerSnapshot{1, 1}));
  refuse_threads_ = false;
  advance(seconds(4));
  EXPECT_EQ(snapshot(), (PeerSnapshot{1, 1}));
  EXPECT_EQ(queued(), 0u);

  // 4 + 1 seconds reaches the interval exactly, and that already counts as old. The three calls
  // still get {1, 1} but queue only one refresh between them.
  advance(seconds(1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(snapshot(), (PeerSnapshot{1, 1}));
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(reports_, 1);
  run_next_refresh();
  EXPECT_EQ(snapshot(), (PeerSnapshot{2, 1}));
  EXPECT_EQ(reports_, 2);
  EXPECT_EQ(queued(), 0u);
}

TEST_F(PeerSnapshotCacheTest, AFailedReportIsNullAndTriedAgainLater) {
  refuse_threads_ = true;
  fail_report_ = true;
  EXPECT_EQ(snapshot(), std::nullopt);
  // The clock has not moved, so the failure itself is remembered for the interval and no second
  // report is made.
  EXPECT_EQ(snapshot(), std::nullopt);
  EXPECT_EQ(reports_, 1);
  fail_report_ = false;
  advance(seconds(5));
  EXPECT_EQ(snapshot(), (PeerSnapshot{2, 1}));
}

TEST_F(PeerSnapshotCacheTest, AnotherDirectoryIsNotShownThisOnesPeers) {
  refuse_threads_ = true;
  EXPECT_EQ(snapshot(), (PeerSnapshot{1, 1}));
  // No time passes here, so only the changed directory can account for the second report.
  config_.node.data_dir = "/nowhere/b";
  EXPECT_EQ(snapshot(), (PeerSnapshot{2, 1}));
}

TEST_F(PeerSnapshotCacheTest, WithoutP2PNothingIsAsked) {
  config_.p2p.enabled = false;
  EXPECT_EQ(snapshot(), (PeerSnapshot{0, 0}));
  EXPECT_EQ(reports_, 0);
  EXPECT_EQ(queued(), 0u);
}

}  // namespace
}  // namespace orv::explorer
