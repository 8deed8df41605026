// Durable acceptance against a real data directory: confirmed, known, shares, a commit that
// another writer overtakes, submissions that share a commit, and the poisoned acceptance mutex.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "records/hashing.h"
#include "mempool/mempool_fixture.h"
#include "mempool/relayed_accept.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/load_chain.h"

namespace orv::mempool::testing {
namespace {

// Starts each test with the saved chain and the live entry in step; a test then moves them on, or
// lets them drift apart, by hand. The entry's chain is touched only under the entry's mutex.
class RelayedAcceptTest : public storage::testing::CommitTest {
 protected:
  // A ten-block chain, committed and registered as live; block 5's coinbase is the
  // confirmed transaction.
  void SetUp() override {
    config_.mempool.min_relay_fee_atoms = 1000;
    ASSERT_TRUE(builder_.mine_empty_blocks(5, test::fixed_key(1)).ok());
    // Index 0 is the block that was there before mining, so index 5 is the last of the five just
    // mined. It is copied because the builder goes on growing.
    confirmed_ = builder_.blocks()[5].transactions[0];
    chain::ChainState chain = grow(4);      // heights 6..9
    // Disk and live entry are filled from the same chain, so the first acceptance does not find
    // them in disagreement.
    ASSERT_TRUE(storage::save_chain(config_, chain).ok());
    entry_ = std::make_shared<storage::LiveChainEntry>(chain);
    ASSERT_TRUE(storage::LiveChainRegistry::instance().register_entry(config_.node.data_dir, entry_).ok());
  }

  // Eleven more blocks take the tip from 9 to 20, which leaves key 1 with coinbases old enough to
  // spend. The longer chain goes both to disk and into the live entry. Tests that need the tip at
  // 9 must do their checks before calling this.
  chain::Transaction fresh_spend() {
    chain::ChainState more = grow(11);
    EXPECT_TRUE(storage::save_chain(config_, more).ok());
    {
      auto guard = entry_->mutex.lock();
      entry_->chain = more;
    }
    auto tx = builder_.add_spend(test::fixed_key(1), test::fixed_key(3), 2'000'000, 1000);
    EXPECT_TRUE(tx.ok());
    return tx.ok() ? *tx : chain::Transaction{};
  }

  // Locks the entry's mutex itself, so call it before taking that lock, not while holding it.
  std::string tip_hex() {
    auto guard = entry_->mutex.lock();
    return chain::hash32_to_hex(chain::chain_tip_hash(entry_->chain));
  }

  // What a group of submissions is answered: `lead` is committed alone, and while its commit
  // runs the others come one after the other and wait; then they share the next commit,
  // which `group_commit` makes (or fails).
  struct Grouped {
    TxAcceptOutcome lead;
    // Entry i answers waiting[i].
    std::vector<TxAcceptOutcome> waited;
    // One entry per call of the saver, noted before the commit runs, so a commit that fails is
    // counted too.
    std::vector<size_t> saved_mempool_sizes;
  };
  Grouped submit_while_a_commit_runs(const chain::Transaction& lead,
                                     const std::vector<chain::Transaction>& waiting,
                                     const storage::ChainSaver& group_commit) {
    // m guards both the list of saved sizes and release. The condition variable serves both
    // directions: the saver reports that the lead's commit has begun, and the main thread later
    // lets it finish.
    std::mutex m;
    std::condition_variable changed;
    bool release = false;
    Grouped out;
    storage::ChainSaver save = [&](const config::Config& c, const chain::ChainState& chain) {
      {
        std::unique_lock lock(m);
        out.saved_mempool_sizes.push_back(chain.mempool->size());
        changed.notify_all();
        // The size has just been pushed, so more than one entry means that this is not the lead's
        // commit. The lock is dropped first so that group_commit does not run under m.
        if (out.saved_mempool_sizes.size() > 1) {
          lock.unlock();
          return group_commit(c, chain);
        }
        // The wait gives up m, which lets the main thread see the new entry and later set release.
        // The predicate covers spurious wakeups.
        changed.wait(lock, [&] { return release; });
      }
      return storage::save_chain(c, chain);
    };
    // A mutex of its own for each group, so that the count of waiting submissions includes nobody
    // from outside.
    PoisonMutex mutex("transaction acceptance");
    std::vector<std::thread> threads;
    threads.emplace_back([&] { out.lead = accept_relayed_transaction(config_, *entry_, lead, save, mutex); });
    {
      std::unique_lock lock(m);
      // Nobody else may start before this point, or another submission could become the leader.
      // The lead has to be a transaction that reaches a commit, since that is what ends the wait.
      changed.wait(lock, [&] { return !out.saved_mempool_sizes.empty(); });
    }
    // Sized before the threads start: each one writes its own element, and a vector that grew
    // meanwhile would move them.
    out.waited.resize(waiting.size());
    for (size_t i = 0; i < waiting.size(); ++i) {
      threads.emplace_back([&, i] {
        out.waited[i] = accept_relayed_transaction(config_, *entry_, waiting[i], save, mutex);
      });
      // Each waits before the next comes, so that the group keeps their order.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // For the third submission i is 2, so the loop runs until three are waiting. The deadline
      // turns a hang into a failed expectation below.
      while (waiting_for_acceptance(mutex) < i + 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_EQ(waiting_for_acceptance(mutex), i + 1);
    }
    {
      std::lock_guard lock(m);
      release = true;
      changed.notify_all();
    }
    // The threads use save, mutex and out by reference, so all must end before this function
    // returns.
    for (std::thread& t : threads) t.join();
    return out;
  }

  chain::Transaction confirmed_;
  std::shared_ptr<storage::LiveChainEntry> entry_;
};

struct Expected {
  const char* status;
  bool admitted;
  const char* reason;
};

void expect_answers(const std::vector<TxAcceptOutcome>& got, const std::vector<Expected>& want) {
  // ASSERT leaves only this helper, not the calling test, but it does so before the loop could
  // index past the shorter list.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].status, want[i].status) << got[i].reason;
    EXPECT_EQ(got[i].admitted, want[i].admitted);
    EXPECT_EQ(got[i].reason, want[i].reason);
  }
}

TEST_F(RelayedAcceptTest, SubmissionsThatWaitTogetherShareOneCommitAndKeepTheirOwnAnswers) {
  const chain::Transaction lead = fresh_spend();
  auto spend = builder_.add_spend(test::fixed_key(1), test::fixed_key(3), 2'100'000, 1000);
  auto second = builder_.add_spend(test::fixed_key(1), test::fixed_key(3), 2'200'000, 1000);
  ASSERT_TRUE(spend.ok() && second.ok());
  // Spends the same coin as spend but pays another key, so the two cannot both be pooled.
  chain::Transaction conflict = *spend;
  conflict.outputs[0].script_pubkey = test::fixed_key(4).p2pkh();

  // The order matters: the copy is already known and the conflict a double spend only because the
  // first spend was admitted ahead of them in the same group. The saved sizes are 1 for the lead,
  // then 3 for the lead and the two new spends.
  const Grouped out = submit_while_a_commit_runs(
      lead, {*spend, *spend, conflict, confirmed_, *second}, storage::save_chain);
  EXPECT_EQ(out.lead.status, "accepted") << out.lead.reason;
  // One commit for the five that waited, holding both new spends.
  EXPECT_EQ(out.saved_mempool_sizes, (std::vector<size_t>{1, 3}));
  expect_answers(out.waited, {{"accepted", true, ""},
                              {"already_known", false, ""},
                              {"rejected", false, "mempool double spend"},
                              {"already_confirmed", false, ""},
                              {"accepted", true, ""}});
  // For a confirmed transaction the height is that of its block, not of the tip.
  EXPECT_EQ(out.waited[3].height, 5u);
  EXPECT_EQ(out.waited[4].tip_hash, tip_hex());
  auto guard = entry_->mutex.lock();
  EXPECT_EQ(entry_->chain.mempool->size(), 3u);
  EXPECT_TRUE(storage::zad_matches_chain_and_mempool(config_, *entry_->chain.blocks,
                                                     *entry_->chain.mempool));
}

TEST_F(RelayedAcceptTest, AFailedSharedCommitAnswersEveryMemberThatNeededIt) {
  const chain::Transaction lead = fresh_spend();
  auto spend = builder_.add_spend(test::fixed_key(1), test::fixed_key(3), 2'100'000, 1000);
  ASSERT_TRUE(spend.ok());
  // Used for the shared commit only; the lead is still saved by the real storage.
  storage::ChainSaver fails = [](const config::Config&, const chain::ChainState&) -> Status {
    return Error("disk full");
  };
  const Grouped out =
      submit_while_a_commit_runs(lead, {*spend, *spend, confirmed_}, fails);
  EXPECT_EQ(out.lead.status, "accepted") << out.lead.reason;
  // The copy is rejected too, because the pooled entry it matched was never made durable. The
  // confirmed transaction needs no commit, so the failure does not touch it.
  expect_answers(out.waited, {{"rejected", false, "durable mempool commit failed: disk full"},
                              {"rejected", false, "durable existing-mempool commit failed: disk full"},
                              {"already_confirmed", false, ""}});
  auto guard = entry_->mutex.lock();
  // Only the lead remains: the failed spend must not show up in the live pool.
  EXPECT_EQ(entry_->chain.mempool->size(), 1u);
}

TEST_F(RelayedAcceptTest, ConfirmedKnownAndShareAnswers) {
  TxAcceptOutcome confirmed = accept_relayed_transaction(config_, *entry_, confirmed_);
  EXPECT_EQ(confirmed.status, "already_confirmed");
  EXPECT_EQ(confirmed.height, 5u);
  // The height above names the block that holds the transaction, while the hash is that of the
  // tip, block 9.
  EXPECT_EQ(confirmed.tip_hash, chain::hash32_to_hex(chain::block_header_hash(builder_.blocks()[9].header)));
  EXPECT_FALSE(confirmed.admitted);

  // The share names the real tip as its parent, so it is refused for its kind and not for a bad
  // parent.
  TxAcceptOutcome share = accept_relayed_transaction(config_, *entry_, share_on(builder_.blocks(), 9, 1));
  EXPECT_EQ(share.status, "rejected");
  EXPECT_EQ(share.reason, "pool shares use the bounded mempool relay path, not tx-submit");

  const chain::Transaction tx = fresh_spend();
  TxAcceptOutcome accepted = accept_relayed_transaction(config_, *entry_, tx);
  ASSERT_EQ(accepted.status, "accepted") << accepted.reason;
  EXPECT_TRUE(accepted.admitted);
  EXPECT_EQ(accepted.txid, chain::hash32_to_hex(chain::compute_txid(tx)));
  EXPECT_EQ(accepted.tip_hash, tip_hex());
  {
    auto guard = entry_->mutex.lock();
    EXPECT_TRUE(storage::zad_matches_chain_and_mempool(config_, *entry_->chain.blocks,
                                                       *entry_->chain.mempool));
  }

  TxAcceptOutcome again = accept_relayed_transaction(config_, *entry_, tx);
  EXPECT_EQ(again.status, "already_known");
  EXPECT_FALSE(again.admitted);

  chain::Transaction conflict = tx;
  conflict.outputs[0].script_pubkey = test::fixed_key(4).p2pkh();
  TxAcceptOutcome refused = accept_relayed_transaction(config_, *entry_, conflict);
  EXPECT_EQ(refused.status, "rejected");
  EXPECT_EQ(refused.reason, "mempool double spend");
}

TEST_F(RelayedAcceptTest, ABlockCommittedBeforeOurCommitMakesTheSecondAttemptOnTheNewTip) {
  // The other writer's block does not hold our transaction.
  test::ChainBuilder other = builder_;
  // Twelve blocks on top of height 9 reach 21, one more than the 20 that fresh_spend reaches. The
  // copy is taken before fresh_spend, so this builder knows nothing of the spend.
  ASSERT_TRUE(other.mine_empty_blocks(12, test::fixed_key(1)).ok());
  const chain::ChainState longer =
      storage::testing::chain_of(config_, other.blocks(), other.utxos());
  const chain::Transaction tx = fresh_spend();
  int saves = 0;
  storage::ChainSaver save = [&](const config::Config& c, const chain::ChainState& chain) {
    // Only the first save is overtaken. It then offers a snapshot of the old tip and must not go
    // through; the acceptance starts again from the longer chain, which makes two saves. Locking
    // the entry here relies on the saver being called without that mutex held.
    if (++saves == 1) {
      // Another writer commits a block between our snapshot and our save.
      Status other = storage::save_chain(c, longer);
      EXPECT_TRUE(other.ok());
      auto guard = entry_->mutex.lock();
      entry_->chain = longer;
    }
    return storage::save_chain(c, chain);
  };
  PoisonMutex mutex("transaction acceptance");
  TxAcceptOutcome out = accept_relayed_transaction(config_, *entry_, tx, save, mutex);
  EXPECT_EQ(saves, 2);
  ASSERT_EQ(out.status, "accepted") << out.reason;
  EXPECT_EQ(out.height, chain::chain_tip_height(longer));
  EXPECT_EQ(out.tip_hash, chain::hash32_to_hex(chain::chain_tip_hash(longer)));
}

TEST_F(RelayedAcceptTest, APoisonedAcceptanceMutexIsReported) {
  PoisonMutex mutex("transaction acceptance");
  {
    // The inner block releases the lock before the acceptance below, which would otherwise wait
    // for it.
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.ok());
    guard.value().poison();
  }
  // This transaction would be answered as already confirmed, so the rejection shows that the mutex
  // is checked before the chain is searched.
  TxAcceptOutcome out =
      accept_relayed_transaction(config_, *entry_, confirmed_, storage::save_chain, mutex);
  EXPECT_EQ(out.status, "rejected");
  EXPECT_EQ(out.reason, "transaction acceptance mutex poisoned");
  EXPECT_EQ(out.height, 0u);
  EXPECT_EQ(out.tip_hash, "");
}

}  // namespace
}  // namespace orv::mempool::testing
