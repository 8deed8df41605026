/*
 * Exercises how pending transactions survive a change of tip. One function gathers candidates from
 * a dropped branch and two mempools; the other admits from such a list what the chain's coins
 * allow. Both tests copy one funded builder, so that separate copies can spend the same coins and
 * give conflicting spends or branches. The expected lists are compared whole, which makes order
 * part of the contract.
 */
#include "storage/mempool_rebuild.h"

#include <gtest/gtest.h>

#include <vector>

#include "records/hashing.h"
#include "storage/block_connect_fixture.h"

namespace orv::storage {
namespace {

using chain::Transaction;
using testing::chain_of;
using testing::funded_builder;
using testing::side_spend;

TEST(ConsensusOnlyRebuild, KeepsValidTransactionsInOrderAndDropsTheRest) {
  const test::ChainBuilder base = funded_builder();
  test::ChainBuilder scratch = base;
  const Transaction parent = *scratch.add_spend(test::fixed_key(2), test::fixed_key(3), 5000, 100);
  Transaction child;
  child.version = 1;
  child.inputs.push_back({chain::OutPoint{chain::compute_txid(parent), 0}, {}, 0xFFFFFFFF});
  child.outputs.push_back({4000, test::fixed_key(4).p2pkh()});
  test::sign_input(child, 0, test::fixed_key(3), test::fixed_key(3).p2pkh());

  const Transaction spend = side_spend(base, 1, 3, 1000);
  const Transaction double_spend = side_spend(base, 1, 4, 2000);
  // The new locktime makes this a different transaction from spend, so it is more than a repeat.
  Transaction unsigned_copy = spend;
  unsigned_copy.inputs[0].signature_script.clear();
  unsigned_copy.locktime = 7;
  const Transaction coinbase = base.blocks().back().transactions.front();

  chain::ChainState chain = chain_of(base, {spend});
  // Keeps the old vector alive; the rebuild has to install a new one instead of editing this.
  const auto old_mempool = chain.mempool;
  // Entries are judged in list order against those admitted before them: parent and spend get in,
  // double_spend finds its coin taken, the second spend is a repeat, and a coinbase cannot wait in
  // a mempool.
  Status s = rebuild_mempool_consensus_only(
      chain, {child, parent, spend, double_spend, spend, unsigned_copy, coinbase, child},
      base.config());
  ASSERT_TRUE(s.ok());
  // The child before its parent has nothing to spend yet; its second copy does.
  EXPECT_EQ(*chain.mempool, (std::vector<Transaction>{parent, spend, child}));
  EXPECT_EQ(*old_mempool, std::vector<Transaction>{spend});
}

TEST(CollectDisconnectedTransactions, OldBranchTransactionsMissingFromTheNewBranchComeFirst) {
  const test::ChainBuilder base = funded_builder();
  test::ChainBuilder old_branch = base;
  const test::TestKey& k1 = test::fixed_key(1);
  const test::TestKey& k2 = test::fixed_key(2);
  const Transaction only_old = *old_branch.add_spend(k1, test::fixed_key(3), 1000, 0);
  const Transaction both = *old_branch.add_spend(k2, test::fixed_key(4), 1000, 0);
  ASSERT_TRUE(old_branch.mine_block().ok());
  test::ChainBuilder new_branch = base;
  new_branch.add_transaction(both);
  new_branch.pay_coinbase_to(test::fixed_key(6));
  ASSERT_TRUE(new_branch.mine_block().ok());
  ASSERT_TRUE(new_branch.mine_empty_blocks(1, test::fixed_key(6)).ok());

  const Transaction pooled_a = side_spend(base, 1, 5, 3000);
  const Transaction pooled_b = side_spend(base, 2, 5, 3000);
  // The new branch mined `both`, so it is left out, and pooled_a comes once though both mempools
  // hold it.
  const std::vector<Transaction> collected = collect_disconnected_transactions(
      old_branch.blocks(), std::vector{pooled_a}, new_branch.blocks(),
      std::vector{pooled_a, pooled_b});
  EXPECT_EQ(collected, (std::vector<Transaction>{only_old, pooled_a, pooled_b}));

  // Equal tips: only the mempools, each transaction once.
  EXPECT_EQ(collect_disconnected_transactions(base.blocks(), std::vector{pooled_b, pooled_a},
                                              base.blocks(), std::vector{pooled_a}),
            (std::vector<Transaction>{pooled_b, pooled_a}));
}

}  // namespace
}  // namespace orv::storage
