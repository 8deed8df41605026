/*
 * Checks how transactions, blocks and the recent chain are passed on to other peers, and the pool
 * that runs such jobs in the background. targets() replaces the dial list, so a test decides who
 * is dialled, and a BlockPeer at the far end records what arrives. The relay and push functions
 * called directly return how many peers they reached. Work given to RelayDiffusion runs on its
 * pool instead, so a test has to wait for the pool to go idle or for the peer's connection to
 * close before it reads the results.
 */
#include "p2p/relay/diffusion.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "p2p/block_peer.h"
#include "p2p/relay_fixture.h"
#include "platform/thread.h"

namespace orv::p2p {
namespace {

using test::BlockPeer;

// Holds jobs until released.
class Gate {
 public:
  // The job is counted before it sleeps, which is what wait_for_waiters() looks at. Both sides
  // sleep on one condition variable, so notify_all is needed: notify_one could wake another job
  // and leave the test asleep.
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // waiting_ is never counted down, so n means jobs that have arrived since the gate was made, not
  // jobs held now.
  void wait_for_waiters(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= n; });
  }
  // The gate stays open, so jobs that start later pass straight through. The queued ones in the
  // test below depend on it.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(DiffusionPool, RunsAtMostItsWorkersAndDropsTheOldestQueuedJobs) {
  // Two workers and three places in the queue. Jobs 0 and 1 take the workers, 2 to 6 are queued,
  // and the two oldest, 2 and 3, make room for 5 and 6. That leaves 0, 1, 4, 5 and 6 to run.
  DiffusionPool pool(2, 3);
  Gate gate;
  std::mutex mutex;
  std::vector<int> ran;
  std::set<std::string> names;
  std::atomic<int> concurrent{0};
  std::atomic<int> peak{0};
  auto job = [&](int n) {
    return [&, n] {
      const int now = ++concurrent;
      peak = std::max(peak.load(), now);
      gate.wait();
      std::lock_guard lock(mutex);
      ran.push_back(n);
      names.insert(platform::current_thread_name());
      --concurrent;
    };
  };
  pool.submit("orv-tx-diffusion", job(0));
  pool.submit("orv-block-diffusion", job(1));
  // Both workers must be inside their jobs before more are submitted. Otherwise 0 or 1 could still
  // be in the queue and be dropped in place of a later job.
  gate.wait_for_waiters(2);
  for (int n = 2; n < 7; ++n) pool.submit("orv-tx-diffusion", job(n));
  EXPECT_EQ(pool.running(), 2u);
  EXPECT_EQ(pool.dropped(), 2u);
  gate.open();
  ASSERT_TRUE(pool.wait_idle(std::chrono::seconds(60)));
  // The jobs end in no fixed order, hence the sort. The pool is idle by now, so nothing else
  // touches the vector and the mutex is not needed.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 4, 5, 6}));
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(names, (std::set<std::string>{"orv-block-diffusion", "orv-tx-diffusion"}));
  EXPECT_EQ(pool.running(), 0u);
}

class DiffusionTest : public test::BlockRelayTest {
 protected:
  // The returned function owns a copy of the list but only points at seen_limit, which has to
  // outlive it. It notes the limit without applying it, so a test sees what was asked for.
  RelayDialList targets(std::vector<std::string> list, size_t* seen_limit = nullptr) {
    return [list, seen_limit](const config::Config&, size_t limit) {
      if (seen_limit) *seen_limit = limit;
      return Result<std::vector<std::string>>(list);
    };
  }
};

TEST_F(DiffusionTest, TransactionRelaySendsOneMempoolOfTheFirst512AndSkipsTheSource) {
  BlockPeer taker(BlockPeer::silent());
  BlockPeer source(BlockPeer::silent());
  std::vector<chain::Transaction> txs(600);
  // Distinct locktimes make every transaction differ, so the comparison below also catches a wrong
  // selection or order among the 600.
  for (size_t i = 0; i < txs.size(); ++i) txs[i].locktime = static_cast<uint32_t>(i);
  for (const std::string& skip : {source.address(), "tcp://" + source.address()}) {
    auto sent = relay_transactions_to_peers(config_, txs, skip, 8,
                                            targets({source.address(), taker.address()}));
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(*sent, 1u);
  }
  // The loop relayed twice, each time over a new connection. What was received is complete only
  // when both have closed.
  ASSERT_TRUE(taker.wait_closed(2));
  for (int connection : {1, 2}) {
    const auto received = taker.received_on(connection);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<VersionMessage>(received[0]));
    EXPECT_EQ(std::get<msg::Mempool>(received[1]).txs,
              std::vector<chain::Transaction>(txs.begin(), txs.begin() + 512));
  }
  EXPECT_TRUE(source.received().empty());

  config::Config off = config_;
  off.p2p.enabled = false;
  auto none = relay_transactions_to_peers(off, txs, std::nullopt, 8, targets({taker.address()}));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
}

TEST_F(DiffusionTest, RecentChainPushWritesTheLast128BlocksToUpTo48Targets) {
  BlockPeer taker(BlockPeer::silent());
  size_t limit = 0;
  auto pushed = push_recent_chain_to_peers(config_, "tcp://" + test::refused_address(),
                                           targets({taker.address(), test::refused_address()}, &limit));
  ASSERT_TRUE(pushed.ok());
  EXPECT_EQ(*pushed, 1u);
  EXPECT_EQ(limit, 16u);
  ASSERT_TRUE(taker.wait_closed(1));
  EXPECT_EQ(taker.received_types(), (std::vector<std::string>{"version", "inv", "headers", "chain"}));
  EXPECT_EQ(std::get<msg::Chain>(taker.received()[3].second).start_height, 0u);

  config::Config many = config_;
  many.p2p.max_outbound_peers = 100;
  ASSERT_TRUE(push_recent_chain_to_peers(many, std::nullopt, targets({}, &limit)).ok());
  // 100 wanted outbound peers are cut to 48 before the dial list is asked.
  EXPECT_EQ(limit, 48u);
}

TEST_F(DiffusionTest, ALongChainIsPushedFrom128BelowItsTip) {
  test::ChainBuilder builder(config_);
  ASSERT_TRUE(builder.mine_empty_blocks(1000, test::fixed_key(1)).ok());
  {
    auto guard = live_->mutex.lock();
    ASSERT_TRUE(guard.ok());
    // A new vector is put in place under the live chain's lock, instead of changing the blocks
    // that others may share.
    live_->chain.blocks = std::make_shared<std::vector<chain::Block>>(builder.blocks());
  }
  // Has to be above 129, or the limit per message could cut the push before the depth being tested
  // does.
  config_.p2p.max_blocks_per_message = 500;
  BlockPeer taker(BlockPeer::silent());
  ASSERT_TRUE(push_recent_chain_to_peers(config_, std::nullopt, targets({taker.address()})).ok());
  ASSERT_TRUE(taker.wait_closed(1));
  const auto received = taker.received();
  ASSERT_EQ(received.size(), 4u);
  // The tip is at 1000, and 1000 - 128 = 872. Both ends are sent, which makes 129 blocks.
  EXPECT_EQ(std::get<msg::Headers>(received[2].second).headers.front().height, 872u);
  EXPECT_EQ(std::get<msg::Chain>(received[3].second).start_height, 872u);
  EXPECT_EQ(std::get<msg::Chain>(received[3].second).blocks.size(), 129u);
}

TEST_F(DiffusionTest, BlockDiffusionRelaysToEveryoneButTheSource) {
  BlockPeer source(BlockPeer::acknowledging("accepted"));
  BlockPeer other(BlockPeer::acknowledging("accepted"));
  RelayDiffusion diffusion;
  diffusion.set_dial_list_for_tests(targets({source.address(), other.address()}));
  diffusion.diffuse_block(config_, block_, "tcp://" + source.address());
  // The pool must be idle first: an empty source would prove nothing while the job could still
  // dial it.
  ASSERT_TRUE(diffusion.block_pool().wait_idle(std::chrono::seconds(120)));
  EXPECT_EQ(other.received_types(), (std::vector<std::string>{"version", "submit_block"}));
  EXPECT_TRUE(source.received().empty());
  // Without persistence nothing is recorded.
  EXPECT_FALSE(pending().has_value());
}

TEST_F(DiffusionTest, ChainDiffusionWaitsForTheParkedWriterHold) {
  BlockPeer taker(BlockPeer::silent());
  RelayDiffusion diffusion;
  diffusion.set_dial_list_for_tests(targets({taker.address()}));
  std::vector<std::function<void()>> parked;
  bool holding = true;
  ScopedEnvironment env([&](Environment& e) {
    // Returning true means the job was taken and will be run later by its holder; false tells the
    // caller to go ahead itself.
    e.chain_diffusion_parker = [&](std::function<void()> job) {
      if (!holding) return false;
      if (!parked.empty()) parked.clear();  // a later adoption replaces the parked job
      parked.push_back(std::move(job));
      return true;
    };
  });
  diffusion.queue_chain_diffusion(config_, "a:1");
  diffusion.queue_chain_diffusion(config_, "b:1");
  ASSERT_TRUE(diffusion.block_pool().wait_idle(std::chrono::seconds(60)));
  EXPECT_TRUE(taker.received().empty());
  ASSERT_EQ(parked.size(), 1u);
  // From here the parker declines, so the parked job does its push when called instead of being
  // parked again.
  holding = false;
  parked.front()();
  ASSERT_TRUE(taker.wait_closed(1));
  ASSERT_TRUE(diffusion.block_pool().wait_idle(std::chrono::seconds(60)));
  EXPECT_EQ(taker.received_types(), (std::vector<std::string>{"version", "inv", "headers", "chain"}));
}

}  // namespace
}  // namespace orv::p2p
