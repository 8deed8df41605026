// Durable acceptance against a real data directory: confirmed, known, shares, a commit that
// another writer overtakes, and the poisoned acceptance mutex.
#include <gtest/gtest.h>

#include "records/hashing.h"
#include "mempool/mempool_fixture.h"
#include "mempool/relayed_accept.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/load_chain.h"

namespace orv::mempool::testing {
namespace {

class RelayedAcceptTest : public storage::testing::CommitTest {
 protected:
  // A ten-block chain, committed and registered as live; block 5's coinbase is the
  // confirmed transaction.
  void SetUp() override {
    config_.mempool.min_relay_fee_atoms = 1000;
    ASSERT_TRUE(builder_.mine_empty_blocks(5, test::fixed_key(1)).ok());
    confirmed_ = builder_.blocks()[5].transactions[0];
    chain::ChainState chain = grow(4);      // heights 6..9
    ASSERT_TRUE(storage::save_chain(config_, chain).ok());
    entry_ = std::make_shared<storage::LiveChainEntry>(chain);
    ASSERT_TRUE(storage::LiveChainRegistry::instance().register_entry(config_.node.data_dir, entry_).ok());
  }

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

  std::string tip_hex() {
    auto guard = entry_->mutex.lock();
    return chain::hash32_to_hex(chain::chain_tip_hash(entry_->chain));
  }

  chain::Transaction confirmed_;
  std::shared_ptr<storage::LiveChainEntry> entry_;
};

TEST_F(RelayedAcceptTest, ConfirmedKnownAndShareAnswers) {
  TxAcceptOutcome confirmed = accept_relayed_transaction(config_, *entry_, confirmed_);
  EXPECT_EQ(confirmed.status, "already_confirmed");
  EXPECT_EQ(confirmed.height, 5u);
  EXPECT_EQ(confirmed.tip_hash, chain::hash32_to_hex(chain::block_header_hash(builder_.blocks()[9].header)));
  EXPECT_FALSE(confirmed.admitted);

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
  ASSERT_TRUE(other.mine_empty_blocks(12, test::fixed_key(1)).ok());
  const chain::ChainState longer =
      storage::testing::chain_of(config_, other.blocks(), other.utxos());
  const chain::Transaction tx = fresh_spend();
  int saves = 0;
  storage::ChainSaver save = [&](const config::Config& c, const chain::ChainState& chain) {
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
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.ok());
    guard.value().poison();
  }
  TxAcceptOutcome out =
      accept_relayed_transaction(config_, *entry_, confirmed_, storage::save_chain, mutex);
  EXPECT_EQ(out.status, "rejected");
  EXPECT_EQ(out.reason, "transaction acceptance mutex poisoned");
  EXPECT_EQ(out.height, 0u);
  EXPECT_EQ(out.tip_hash, "");
}

}  // namespace
}  // namespace orv::mempool::testing
