#include "p2p/node/reconcile.h"

#include "p2p/node/node_loop.h"

#include <gtest/gtest.h>

#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/load_chain.h"
#include "storage/zad_files.h"

namespace orv::p2p {
namespace {

using storage::testing::chain_of;

// A data directory whose committed chain another process changes behind the live one.
class ReconcileTest : public storage::testing::CommitTest {
 protected:
  void SetUp() override {
    builder_.pay_coinbase_to(test::fixed_key(1));
    ASSERT_TRUE(builder_.mine_empty_blocks(12, test::fixed_key(1)).ok());
    base_ = chain_of(config_, builder_.blocks(), builder_.utxos());
    ASSERT_TRUE(storage::save_chain(config_, base_).ok());
  }

  // A valid spend on top of `builder`'s tip that no block holds.
  static chain::Transaction spend(test::ChainBuilder builder, uint8_t to, uint64_t amount) {
    auto tx = builder.add_spend(test::fixed_key(1), test::fixed_key(to), amount, 1000);
    EXPECT_TRUE(tx.ok());
    return *tx;
  }

  static std::vector<chain::Hash32> txids(const std::vector<chain::Transaction>& txs) {
    std::vector<chain::Hash32> out;
    for (const auto& tx : txs) out.push_back(chain::compute_txid(tx));
    return out;
  }

  chain::ChainState base_;
};

TEST_F(ReconcileTest, AgreeingIdentitiesDoNothing) {
  storage::LiveChainEntry live(base_);
  ReconcileOutcome outcome = reconcile_committed_state(config_, live);
  EXPECT_TRUE(outcome.relay.empty());
  EXPECT_FALSE(outcome.mark_dirty);
  ASSERT_TRUE(outcome.synced_identity);
  EXPECT_EQ(*outcome.synced_identity, **storage::read_zad_identity(config_));
}

TEST_F(ReconcileTest, APoisonedChainLockIsReportedNotPassedOverInSilence) {
  storage::LiveChainEntry live(base_);
  live.mutex.lock().value().poison();
  ::testing::internal::CaptureStderr();
  ReconcileOutcome outcome = reconcile_committed_state(config_, live);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "HF123 committed-state reconcile skipped: live chain mutex poisoned\n");
  EXPECT_FALSE(outcome.synced_identity);
  EXPECT_TRUE(outcome.relay.empty());
}

TEST_F(ReconcileTest, CommittedMempoolTransactionJoinsTheLiveMempoolAndIsRelayed) {
  storage::LiveChainEntry live(base_);
  const chain::Transaction tx = spend(builder_, 2, 5'000'000);
  ASSERT_TRUE(storage::save_chain(config_, chain_of(config_, builder_.blocks(), builder_.utxos(), {tx})).ok());

  ReconcileOutcome outcome = reconcile_committed_state(config_, live);
  EXPECT_EQ(txids(outcome.relay), txids({tx}));
  EXPECT_EQ(txids(*live.chain.mempool), txids({tx}));
  EXPECT_EQ(live.chain.blocks, base_.blocks);  // the blocks stay shared, untouched
  EXPECT_FALSE(outcome.mark_dirty);
  EXPECT_EQ(*outcome.synced_identity, **storage::read_zad_identity(config_));

  // Now both agree: the next pass has nothing to do.
  EXPECT_TRUE(reconcile_committed_state(config_, live).relay.empty());
}

TEST_F(ReconcileTest, LiveOnlyTransactionsAskForTheCoalescedSave) {
  storage::LiveChainEntry live(chain_of(config_, builder_.blocks(), builder_.utxos(), {spend(builder_, 3, 7'000'000)}));
  const chain::Transaction committed_tx = spend(builder_, 2, 5'000'000);
  ASSERT_TRUE(storage::save_chain(config_, chain_of(config_, builder_.blocks(), builder_.utxos(), {committed_tx})).ok());
  ReconcileOutcome outcome = reconcile_committed_state(config_, live);
  // Both spend the same oldest coin: the committed one is refused as a double spend.
  EXPECT_TRUE(outcome.relay.empty());
  EXPECT_TRUE(outcome.mark_dirty);
}

TEST_F(ReconcileTest, MoreCommittedWorkReplacesTheLiveChain) {
  // The live node mined a block of its own with a spend in it...
  test::ChainBuilder live_builder = builder_;
  const chain::Transaction mined_spend = *live_builder.add_spend(test::fixed_key(1), test::fixed_key(4), 3'000'000, 1000);
  live_builder.pay_coinbase_to(test::fixed_key(5));
  ASSERT_TRUE(live_builder.mine_block().ok());
  const chain::Transaction live_pending = spend(live_builder, 6, 1'000'000);
  storage::LiveChainEntry live(chain_of(config_, live_builder.blocks(), live_builder.utxos(), {live_pending}));

  // ...while another writer committed two blocks on the common parent.
  ASSERT_TRUE(builder_.mine_empty_blocks(2, test::fixed_key(7)).ok());
  ASSERT_TRUE(storage::save_chain(config_, chain_of(config_, builder_.blocks(), builder_.utxos())).ok());

  ReconcileOutcome outcome = reconcile_committed_state(config_, live);
  EXPECT_EQ(*live.chain.blocks, builder_.blocks());
  // The abandoned block's spend comes back beside the live mempool's (each spends a coin the
  // committed chain still holds), and both are relayed.
  const auto sorted = [](std::vector<chain::Hash32> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const auto expected = sorted(txids({mined_spend, live_pending}));
  EXPECT_EQ(sorted(txids(*live.chain.mempool)), expected);
  EXPECT_EQ(sorted(txids(outcome.relay)), expected);
  EXPECT_TRUE(outcome.mark_dirty);
}

TEST_F(ReconcileTest, EqualWorkTakesTheLoadedTipAndMoreLiveWorkStays) {
  test::ChainBuilder other = builder_;
  other.pay_coinbase_to(test::fixed_key(8));
  ASSERT_TRUE(other.mine_block().ok());
  ASSERT_TRUE(builder_.mine_empty_blocks(1, test::fixed_key(9)).ok());
  const auto live_chain = chain_of(config_, other.blocks(), other.utxos());
  const auto committed_chain = chain_of(config_, builder_.blocks(), builder_.utxos());

  chain::ChainState live = live_chain;
  auto relay = reconcile_loaded_chain(live, committed_chain, config_);
  ASSERT_TRUE(relay.ok());
  EXPECT_EQ(*live.blocks, builder_.blocks());  // equal work, equal height: the loaded tip

  chain::ChainState longer = live_chain;
  ASSERT_TRUE(other.mine_empty_blocks(1, test::fixed_key(8)).ok());
  longer = chain_of(config_, other.blocks(), other.utxos());
  ASSERT_TRUE(reconcile_loaded_chain(longer, committed_chain, config_).ok());
  EXPECT_EQ(*longer.blocks, other.blocks());  // the live chain has more work and stays
}

TEST_F(ReconcileTest, NoCommittedEngineIsNeverReconciled) {
  config_.node.data_dir = (dir_.path() / "empty").string();
  storage::LiveChainEntry live(base_);
  ReconcileOutcome outcome = reconcile_committed_state(config_, live);
  EXPECT_FALSE(outcome.synced_identity);
  EXPECT_TRUE(outcome.relay.empty());
}

TEST_F(ReconcileTest, IdentityMatchesTheCommittedOneAndCachedWorkIsExact) {
  chain::ChainState chain = base_;
  auto id = chain_identity(config_, chain);
  ASSERT_TRUE(id.ok() && *id);
  auto committed = **storage::read_zad_identity(config_);
  EXPECT_EQ((*id)->total_work_hex, committed.total_work_hex);
  EXPECT_EQ((*id)->tip_hash, committed.tip_hash);
  EXPECT_EQ((*id)->mempool_digest, committed.mempool_digest);
  EXPECT_EQ((*id)->committed_height, committed.committed_height);
  // Extending a chain seen before adds only the new blocks' work.
  ASSERT_TRUE(builder_.mine_empty_blocks(3, test::fixed_key(1)).ok());
  EXPECT_EQ(cached_chain_work(builder_.blocks())->to_hex(), chain::compute_chain_work(builder_.blocks())->to_hex());
  std::vector<chain::Block> shorter(builder_.blocks().begin(), builder_.blocks().end() - 2);
  EXPECT_EQ(cached_chain_work(shorter)->to_hex(), chain::compute_chain_work(shorter)->to_hex());
  EXPECT_EQ(mempool_digest_of(chain), storage::compute_mempool_digest({}));
}

// The coalesced save's copy was taken before a submission that was saved and answered
// "accepted": committing the older copy would drop the transaction from the committed state.
TEST_F(ReconcileTest, GuardedSaveNeverCommitsACopyOlderThanAnotherWritersCommit) {
  const auto synced = *storage::read_zad_identity(config_);
  const chain::ChainState older_copy = chain_of(config_, builder_.blocks(), builder_.utxos(),
                                                {spend(builder_, 3, 7'000'000)});
  test::ChainBuilder later = builder_;
  (void)later.add_spend(test::fixed_key(1), test::fixed_key(3), 7'000'000, 1000);
  const chain::Transaction accepted = spend(later, 2, 5'000'000);
  const chain::ChainState submitted =
      chain_of(config_, builder_.blocks(), builder_.utxos(), {older_copy.mempool->front(), accepted});
  ASSERT_TRUE(storage::save_chain(config_, submitted).ok());

  auto committed = commit_if_still(config_, older_copy, synced);
  ASSERT_TRUE(committed.ok()) << committed.error().full_text();
  EXPECT_FALSE(*committed);
  chain::ChainState on_disk = submitted;
  EXPECT_EQ((*storage::read_zad_identity(config_))->mempool_digest, mempool_digest_of(on_disk));

  // Over the identity it was derived from, a copy is committed.
  const auto now_synced = *storage::read_zad_identity(config_);
  chain::ChainState fresh = submitted;
  auto second = commit_if_still(config_, fresh, now_synced);
  ASSERT_TRUE(second.ok() && *second);
}

}  // namespace
}  // namespace orv::p2p
