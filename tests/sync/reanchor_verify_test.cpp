// The verified equal-work re-anchor over a real storage engine in a scratch data directory:
// refusals before anything is written, the commit of an equal-work branch and what the live
// chain of the process does with it.
#include "sync/adoption/reanchor_verify.h"

#include <gtest/gtest.h>

#include <memory>

#include "official_fixture.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/live_registry.h"
#include "storage/load_chain.h"
#include "util/process_mode.h"

namespace orv::sync {
namespace {

class ReanchorVerifyTest : public ::testing::Test {
 protected:
  ReanchorVerifyTest()
      : config_(data_config("mainnet")), local_(config_), other_(config_) {
    set_cli_process_mode();  // commits finish their maintenance before the directory goes
    // Two branches of equal work and height from genesis, mined by different keys.
    // Twelve blocks, so that the first coinbases are mature.
    EXPECT_TRUE(local_.mine_empty_blocks(12, test::fixed_key(1)).ok());
    EXPECT_TRUE(other_.mine_empty_blocks(12, test::fixed_key(2)).ok());
  }

  config::Config data_config(std::string_view network) const {
    config::Config c = test::official_test_config(network);
    c.node.data_dir = (dir_.path() / "data").string();
    return c;
  }

  chain::Hash32 committed_tip() const {
    Result<std::optional<storage::ZadCommitSummary>> id = storage::read_zad_identity(config_);
    EXPECT_TRUE(id.ok() && id->has_value());
    return id.ok() && id->has_value() ? (*id)->tip_hash : chain::Hash32{};
  }

  test::ScratchDir dir_;
  config::Config config_;
  test::ChainBuilder local_;
  test::ChainBuilder other_;
};

TEST_F(ReanchorVerifyTest, RefusalsBeforeAnyWrite) {
  // Off mainnet the call stops before validating anything, even a broken candidate.
  chain::ChainState broken = test::in_memory_chain(other_);
  broken.mutable_utxos().clear();
  for (const char* network : {"testnet", "regtest"}) {
    Status got = verify_equal_work_reanchor(data_config(network), broken);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().full_text(), "verified equal-work re-anchor is mainnet-only");
  }
  // Without an engine there is nothing to re-anchor.
  Status no_engine = verify_equal_work_reanchor(config_, test::in_memory_chain(other_));
  ASSERT_FALSE(no_engine.ok());
  EXPECT_EQ(no_engine.error().full_text(),
            "verified equal-work re-anchor requires an initialized Zori Rorev Avuroz");

  // A candidate whose coins are not its replay's fails validation; the engine keeps its tip.
  ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(local_)).ok());
  Status mismatch = verify_equal_work_reanchor(config_, broken);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_NE(mismatch.error().full_text().find("UTXO mismatch after replay"), std::string::npos)
      << mismatch.error().full_text();
  EXPECT_EQ(committed_tip(), chain::chain_tip_hash(test::in_memory_chain(local_)));
}

TEST_F(ReanchorVerifyTest, EqualWorkBranchIsCommittedAndPublished) {
  const chain::ChainState local = test::in_memory_chain(local_);
  const chain::ChainState other = test::in_memory_chain(other_);
  ASSERT_TRUE(storage::save_chain(config_, local).ok());
  // An ordinary save refuses the equal-work branch: that is why this door exists.
  EXPECT_FALSE(storage::save_chain(config_, other).ok());

  auto entry = std::make_shared<storage::LiveChainEntry>(local);
  ASSERT_TRUE(storage::LiveChainRegistry::instance().register_entry(config_.node.data_dir, entry).ok());
  Status got = verify_equal_work_reanchor(config_, other);
  ASSERT_TRUE(got.ok()) << got.error().full_text();
  EXPECT_EQ(committed_tip(), chain::chain_tip_hash(other));
  EXPECT_EQ(chain::chain_tip_hash(entry->chain), chain::chain_tip_hash(other));
}

TEST_F(ReanchorVerifyTest, LiveChainWithMoreWorkStays) {
  ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(local_)).ok());
  test::ChainBuilder longer = local_;
  ASSERT_TRUE(longer.mine_empty_blocks(1, test::fixed_key(1)).ok());
  auto entry = std::make_shared<storage::LiveChainEntry>(test::in_memory_chain(longer));
  ASSERT_TRUE(storage::LiveChainRegistry::instance().register_entry(config_.node.data_dir, entry).ok());
  Status got = verify_equal_work_reanchor(config_, test::in_memory_chain(other_));
  ASSERT_TRUE(got.ok()) << got.error().full_text();
  EXPECT_EQ(committed_tip(), chain::chain_tip_hash(test::in_memory_chain(other_)));
  EXPECT_EQ(chain::chain_tip_hash(entry->chain), chain::chain_tip_hash(test::in_memory_chain(longer)));
}

TEST_F(ReanchorVerifyTest, LiveChainAtTheCandidateTipIsSwapped) {
  ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(local_)).ok());
  // The live chain already shows the other branch with an empty mempool; the candidate
  // brings a mempool transaction on the same tip.
  test::ChainBuilder spender = other_;
  Result<chain::Transaction> tx = spender.add_spend(test::fixed_key(2), test::fixed_key(3), 1000, 0);
  ASSERT_TRUE(tx.ok()) << tx.error().full_text();
  auto entry = std::make_shared<storage::LiveChainEntry>(test::in_memory_chain(other_));
  ASSERT_TRUE(storage::LiveChainRegistry::instance().register_entry(config_.node.data_dir, entry).ok());
  chain::ChainState candidate = test::in_memory_chain(other_);
  candidate.mutable_mempool().push_back(*tx);
  Status got = verify_equal_work_reanchor(config_, candidate);
  ASSERT_TRUE(got.ok()) << got.error().full_text();
  EXPECT_EQ(committed_tip(), chain::chain_tip_hash(candidate));
  EXPECT_EQ(chain::chain_tip_hash(entry->chain), chain::chain_tip_hash(candidate));
  ASSERT_EQ(entry->chain.mempool->size(), 1u);
  EXPECT_EQ(chain::compute_txid(entry->chain.mempool->front()), chain::compute_txid(*tx));
}

}  // namespace
}  // namespace orv::sync
