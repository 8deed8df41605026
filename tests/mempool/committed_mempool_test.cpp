#include "mempool/committed_mempool.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "records/hashing.h"
#include "storage/block_connect.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/load_chain.h"
#include "storage/open_engine.h"

namespace orv::mempool {
namespace {

using storage::testing::chain_of;

std::vector<chain::Hash32> sorted_txids(const std::vector<chain::Transaction>& txs) {
  std::vector<chain::Hash32> out;
  for (const chain::Transaction& tx : txs) out.push_back(chain::compute_txid(tx));
  std::sort(out.begin(), out.end());
  return out;
}

bool holds(const chain::Block& block, const chain::Transaction& tx) {
  const chain::Hash32 txid = chain::compute_txid(tx);
  return std::any_of(block.transactions.begin(), block.transactions.end(),
                     [&](const chain::Transaction& t) { return chain::compute_txid(t) == txid; });
}

// A node's data directory on which another writer (an `orvd send` beside the node) commits a
// transaction after the node loaded its chain.
class CommittedMempoolTest : public storage::testing::CommitTest {
 protected:
  void SetUp() override {
    forget_committed_mempools();
    builder_.pay_coinbase_to(test::fixed_key(1));
    ASSERT_TRUE(builder_.mine_empty_blocks(12, test::fixed_key(1)).ok());
    loaded_ = chain_of(config_, builder_.blocks(), builder_.utxos());
    spender_ = builder_;
    sent_ = *spender_.add_spend(test::fixed_key(1), test::fixed_key(2), 5'000'000, 1000);
    prepare(dir_.path());
  }

  // The node's chain committed in `data_dir`, then the send's commit over it.
  void prepare(const std::filesystem::path& data_dir) {
    config_.node.data_dir = data_dir.string();
    paths_ = storage::data_dir_paths(data_dir);
    ASSERT_TRUE(storage::save_chain(config_, loaded_).ok());
    ASSERT_TRUE(storage::save_chain(config_, chain_of(config_, builder_.blocks(), builder_.utxos(), {sent_})).ok());
  }

  chain::ChainState committed() {
    auto opened = storage::open_fast_chain_engine(config_, paths_, true);
    EXPECT_TRUE(opened.ok()) << opened.error().full_text();
    return opened.ok() ? opened->chain : chain::ChainState{};
  }

  chain::ChainState loaded_;       // the node's chain, from before the send
  test::ChainBuilder spender_{config_};  // the main line with the coins the send spent
  chain::Transaction sent_;
};

TEST_F(CommittedMempoolTest, ANodeCommitKeepsWhatAnotherWriterCommittedUnlessItsBlockTakesIt) {
  // The node's own transaction spends another coin than the send's, or the same one.
  test::ChainBuilder apart = spender_;
  const chain::Transaction own = *apart.add_spend(test::fixed_key(1), test::fixed_key(3), 2'000'000, 1000);
  test::ChainBuilder same_coin = builder_;
  const chain::Transaction rival = *same_coin.add_spend(test::fixed_key(1), test::fixed_key(3), 2'000'000, 1000);
  struct Case {
    const char* name;
    std::vector<chain::Transaction> node_mempool;
    bool mine = false;             // the node connects a block (its own mempool's, if any)
    bool block_takes_sent = false;  // ...that holds the sent transaction
    std::vector<chain::Transaction> committed_mempool;
  };
  const Case cases[] = {
      {"mempool-change", {own}, false, false, {own, sent_}},
      {"block-without-it", {}, true, false, {sent_}},
      {"block-with-it", {}, true, true, {}},
      {"conflicting-own-spend", {rival}, false, false, {rival}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(dir_.path() / c.name);
    chain::ChainState node = chain_of(config_, builder_.blocks(), builder_.utxos(), c.node_mempool);
    if (c.mine) {
      test::ChainBuilder miner = c.block_takes_sent ? spender_ : builder_;
      miner.pay_coinbase_to(test::fixed_key(4));
      Result<chain::Block> block = miner.assemble();
      ASSERT_TRUE(block.ok());
      ASSERT_TRUE(storage::accept_block_and_save(config_, node, *block,
                                                 save_chain_keeping_committed_mempool)
                      .ok());
    } else {
      ASSERT_TRUE(save_chain_keeping_committed_mempool(config_, node).ok());
    }
    const chain::ChainState on_disk = committed();
    EXPECT_EQ(on_disk.blocks->size(), builder_.blocks().size() + (c.mine ? 1 : 0));
    EXPECT_EQ(sorted_txids(*on_disk.mempool), sorted_txids(c.committed_mempool));
    if (c.mine) {
      EXPECT_EQ(holds(on_disk.blocks->back(), sent_), c.block_takes_sent);
    }
  }
}

TEST_F(CommittedMempoolTest, TheLiveChainTakesInTheSentTransactionOnce) {
  chain::ChainState live = loaded_;
  const std::vector<chain::Transaction> taken = take_in_committed_mempool(config_, live);
  EXPECT_EQ(sorted_txids(taken), sorted_txids({sent_}));
  EXPECT_EQ(sorted_txids(*live.mempool), sorted_txids({sent_}));
  EXPECT_TRUE(take_in_committed_mempool(config_, live).empty());
  EXPECT_EQ(live.mempool->size(), 1u);

  // What the node commits itself is never read back as news: a transaction its own block
  // took does not return.
  test::ChainBuilder miner = spender_;
  miner.pay_coinbase_to(test::fixed_key(4));
  ASSERT_TRUE(storage::accept_block_and_save(config_, live, *miner.assemble(),
                                             save_chain_keeping_committed_mempool)
                  .ok());
  EXPECT_TRUE(live.mempool->empty());
  EXPECT_TRUE(take_in_committed_mempool(config_, live).empty());
  EXPECT_TRUE(live.mempool->empty());
}

TEST_F(CommittedMempoolTest, NoEngineHasNothingToTakeIn) {
  config_.node.data_dir = (dir_.path() / "elsewhere").string();
  chain::ChainState live = loaded_;
  Result<std::optional<CommittedMempool>> read = read_committed_mempool(config_);
  ASSERT_TRUE(read.ok()) << read.error().full_text();
  EXPECT_FALSE(*read);
  EXPECT_TRUE(take_in_committed_mempool(config_, live).empty());
}

}  // namespace
}  // namespace orv::mempool
