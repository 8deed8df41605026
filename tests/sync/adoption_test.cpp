// Chain adoption over real regtest chains: extensions, held runs, gaps, forks heavier and
// lighter, equal work, whole chains, cancellation and the pending transactions of a switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "records/hashing.h"
#include "support/chain_builder.h"
#include "sync/adoption/adoption.h"
#include "util/operation_context.h"

namespace orv::sync {
namespace {

// In atoms, paid by both spends of the switch test: sending 100,000 takes 1,100,000 from the
// sender's coins.
constexpr uint64_t kFee = 1'000'000;

// Both ends are included, and heights serve as indexes because genesis sits at 0: run_of(b, 2, 4)
// is three blocks. `to` must be a height the builder has.
std::vector<chain::Block> run_of(const test::ChainBuilder& builder, size_t from, size_t to) {
  const auto& blocks = builder.blocks();
  return std::vector<chain::Block>(blocks.begin() + from, blocks.begin() + to + 1);
}

// Compares by txid, so a transaction counts as present whichever copy of it the mempool holds.
bool mempool_has(const chain::ChainState& chain, const chain::Transaction& tx) {
  const chain::Hash32 txid = chain::compute_txid(tx);
  return std::any_of(chain.mempool->begin(), chain.mempool->end(),
                     [&](const chain::Transaction& t) { return chain::compute_txid(t) == txid; });
}

// Gives each test a local chain with its tip at height 5, mined to key 1. config_ is declared
// before local_ because local_ is built from it.
class AdoptionTest : public ::testing::Test {
 protected:
  AdoptionTest() : config_(test::regtest_test_config()), local_(config_) {
    EXPECT_TRUE(local_.mine_empty_blocks(5, test::fixed_key(1)).ok());
    fork_base_ = std::make_unique<test::ChainBuilder>(local_);
  }

  // A branch that leaves the local chain above `height` with `count` blocks of another miner.
  test::ChainBuilder branch(uint32_t height, size_t count) {
    // The same configuration yields the same genesis, so the local blocks can be replayed on top.
    // branch(3, 2) shares heights 0 to 3 and has its own blocks at 4 and 5.
    test::ChainBuilder fork(config_);
    for (uint32_t h = 1; h <= height; ++h) EXPECT_TRUE(fork.append(local_.blocks()[h]).ok());
    // Paying key 2 is what makes the branch differ: with key 1 the builder would arrive at the
    // same coinbases, times and hashes as the local chain.
    EXPECT_TRUE(fork.mine_empty_blocks(count, test::fixed_key(2)).ok());
    return fork;
  }

  config::Config config_;
  test::ChainBuilder local_;
  std::unique_ptr<test::ChainBuilder> fork_base_;
};

TEST_F(AdoptionTest, RunsOnTheLocalBranch) {
  // A copied builder goes on from the same blocks, so heights 0 to 5 are identical in both and 6
  // to 8 exist here alone.
  test::ChainBuilder longer = local_;
  ASSERT_TRUE(longer.mine_empty_blocks(3, test::fixed_key(1)).ok());
  const chain::ChainState local = test::in_memory_chain(local_);

  struct Case {
    const char* name;
    uint32_t start;
    std::vector<chain::Block> blocks;
    bool changed;
    uint32_t height;
  };
  // `start` is the height of the first block in the run. In the overlapping case blocks 4 and 5
  // are already held and 6 to 8 are new, which moves the tip to 8. The run from 7 leaves height 6
  // open and is expected to change nothing.
  const Case cases[] = {
      {"empty run", 3, {}, false, 5},
      {"held in the middle", 2, run_of(local_, 2, 4), false, 5},
      {"repeats the tip", 4, run_of(local_, 4, 5), false, 5},
      {"overlaps and continues", 4, run_of(longer, 4, 8), true, 8},
      {"starts at the next height", 6, run_of(longer, 6, 7), true, 7},
      {"starts two above the tip", 7, run_of(longer, 7, 8), false, 5},
      {"whole chain, longer", 0, run_of(longer, 0, 8), true, 8},
      {"whole chain, the same", 0, run_of(local_, 0, 5), false, 5},
  };
  for (const Case& c : cases) {
    // A new copy for each case, so that an adopted run does not carry over into the next one.
    chain::ChainState chain = local;
    auto changed = adopt_chain_segment(chain, c.start, c.blocks, config_, false);
    // A run that brings nothing usable is an ok result holding false, not an error.
    ASSERT_TRUE(changed.ok()) << c.name << ": " << changed.error().full_text();
    EXPECT_EQ(*changed, c.changed) << c.name;
    EXPECT_EQ(chain::chain_tip_height(chain), c.height) << c.name;
    EXPECT_EQ(chain::chain_tip_hash(chain), chain::block_header_hash(c.changed
                                                 ? longer.blocks()[c.height].header
                                                 : local_.blocks()[5].header))
        << c.name;
  }
}

TEST_F(AdoptionTest, ForksWinOnlyWithMoreWorkOrAnAllowedEqualTip) {
  // The target is fixed, so blocks carry equal work and the tip height decides: 7, 4 and 5 against
  // the local 5.
  const test::ChainBuilder heavier = branch(3, 4);  // height 7
  const test::ChainBuilder lighter = branch(3, 1);  // height 4
  const test::ChainBuilder equal = branch(3, 2);    // height 5, other tip

  struct Case {
    const char* name;
    const test::ChainBuilder* fork;
    bool allow_equal;
    bool changed;
  };
  const Case cases[] = {
      {"heavier", &heavier, false, true},
      {"lighter", &lighter, false, false},
      {"lighter even when equal work is allowed", &lighter, true, false},
      {"equal work", &equal, false, false},
      {"equal work allowed", &equal, true, true},
  };
  for (const Case& c : cases) {
    chain::ChainState chain = test::in_memory_chain(local_);
    const size_t tip = c.fork->blocks().size() - 1;
    // Height 4 is the first block after the shared part, so the run attaches to local block 3 and
    // competes with local blocks 4 and 5.
    auto changed = adopt_chain_segment(chain, 4, run_of(*c.fork, 4, tip), config_, c.allow_equal);
    ASSERT_TRUE(changed.ok()) << c.name << ": " << changed.error().full_text();
    EXPECT_EQ(*changed, c.changed) << c.name;
    const auto& expected = c.changed ? c.fork->blocks().back() : local_.blocks().back();
    EXPECT_EQ(chain::chain_tip_hash(chain), chain::block_header_hash(expected.header)) << c.name;
  }
}

TEST_F(AdoptionTest, OnMainnetEqualWorkNeverSwitchesBecauseStorageWouldRefuseIt) {
  const test::ChainBuilder equal = branch(3, 2);
  config::Config mainnet = config_;
  // The name is the one setting that differs from regtest, where the test above sees an equal fork
  // adopted once equal work is allowed.
  mainnet.network.name = "mainnet";
  chain::ChainState chain = test::in_memory_chain(local_);
  auto switched = switch_to_heavier_chain(chain, test::in_memory_chain(equal), mainnet, true);
  ASSERT_TRUE(switched.ok());
  EXPECT_FALSE(*switched);
  EXPECT_EQ(chain::chain_tip_hash(chain), chain::block_header_hash(local_.blocks().back().header));

  // The refusal must still be recognised after context has been added to the error, while another
  // failure under the same context must not be taken for one.
  EXPECT_TRUE(is_storage_refusal(
      Error("stale Zori Rorev Avuroz persistence rejected: candidate #5 x").context("save chain")));
  EXPECT_FALSE(is_storage_refusal(Error("disk full").context("save chain")));
}

TEST_F(AdoptionTest, BadCandidatesFailAndLeaveTheChain) {
  chain::ChainState chain = test::in_memory_chain(local_);
  auto empty = build_candidate_chain({}, config_);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "empty candidate chain");

  std::vector<chain::Block> foreign = run_of(local_, 0, 5);
  // One second more gives the genesis block another hash. Its nonce is left alone, and the message
  // expected below shows that the genesis comparison is what answers.
  foreign[0].header.time += 1;
  auto mismatch = adopt_chain_segment(chain, 0, foreign, config_, false);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "genesis mismatch");

  test::ChainBuilder longer = local_;
  ASSERT_TRUE(longer.mine_empty_blocks(2, test::fixed_key(1)).ok());
  std::vector<chain::Block> broken = run_of(longer, 6, 7);
  // Heights 6 and 7: the first block stays good, and the second gets one flipped bit in its link
  // to the first.
  broken[1].header.prev_block_hash[0] ^= 1;
  // Mined again so that the proof of work holds and the broken link is left as the reason to
  // refuse.
  test::mine_header(broken[1].header);
  auto refused = adopt_chain_segment(chain, 6, broken, config_, false);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(chain::chain_tip_height(chain), 5u);  // the good first block is not kept either

  CancelToken token;
  token.set();
  // Stays in force until the test ends, so this part comes last. The run passed below is the
  // unbroken one, which leaves the cancellation as the cause of the failure.
  OperationScope scope(OperationContext{std::nullopt, token, std::nullopt});
  auto cancelled = adopt_chain_segment(chain, 6, run_of(longer, 6, 7), config_, false);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), kOperationCancelled);
  EXPECT_EQ(chain::chain_tip_height(chain), 5u);
}

// Below a long chain the blocks are copied: the run lands on a whole copy, in order, whose
// blocks share their transactions with the chain it was taken from (a copy of the whole chain
// for every run costs its headers), and that chain keeps its own blocks.
TEST_F(AdoptionTest, ARunOnALongChainLeavesTheChainItCameFromAsItWas) {
  // The fixture's 5 blocks and these 600 put the tip at 605, so the run below starts at 606.
  ASSERT_TRUE(local_.mine_empty_blocks(600, test::fixed_key(1)).ok());
  test::ChainBuilder longer = local_;
  ASSERT_TRUE(longer.mine_empty_blocks(3, test::fixed_key(1)).ok());
  const chain::ChainState before = test::in_memory_chain(local_);
  // A separate copy of the list, because `before` and `chain` share one: a write through the
  // shared list would show up against this.
  const std::vector<chain::Block> held = *before.blocks;

  chain::ChainState chain = before;
  auto changed = adopt_chain_segment(chain, 606, run_of(longer, 606, 608), config_, false);
  ASSERT_TRUE(changed.ok()) << changed.error().full_text();
  EXPECT_TRUE(*changed);
  EXPECT_TRUE(*chain.blocks == longer.blocks());
  EXPECT_TRUE(*before.blocks == held);
  const std::vector<chain::Block>& adopted = *chain.blocks;
  const std::vector<chain::Block>& kept = *before.blocks;
  ASSERT_NE(&adopted, &kept);
  for (size_t h = 0; h < kept.size(); ++h) {
    // Equal data pointers mean that both lists refer to the same stored transactions; equal
    // contents alone would not prove the sharing.
    ASSERT_EQ(adopted[h].transactions.data(), kept[h].transactions.data()) << h;
  }

  // The fault sits in the last of three blocks, so the refusal comes after two good ones.
  std::vector<chain::Block> broken = run_of(longer, 606, 608);
  broken[2].header.prev_block_hash[0] ^= 1;
  test::mine_header(broken[2].header);
  chain::ChainState refused = before;
  EXPECT_FALSE(adopt_chain_segment(refused, 606, broken, config_, false).ok());
  // Compares the shared pointers, not the contents: after a refusal the chain must still hold the
  // very same list.
  EXPECT_EQ(refused.blocks, before.blocks);
}

TEST_F(AdoptionTest, ASwitchBringsBackWhatTheAbandonedBranchAndTheMempoolHeld) {
  // Coinbases mature after 10 blocks: grow the shared part first.
  ASSERT_TRUE(local_.mine_empty_blocks(6, test::fixed_key(1)).ok());  // height 11
  // Copied before the spend, so the coin that `mined` uses is unspent on this branch and the
  // transaction can return to the mempool.
  test::ChainBuilder fork = local_;
  // The next height is 12, so the coinbases of heights 1 and 2 are mature, and the oldest, from
  // height 1, pays for this.
  auto mined = local_.add_spend(test::fixed_key(1), test::fixed_key(3), 100'000, kFee);
  ASSERT_TRUE(mined.ok());
  ASSERT_TRUE(local_.mine_block().ok());  // height 12 holds `mined`
  // Another copy, so that the second payment stays out of local_. With the first coin spent it
  // takes the coinbase of height 2, which the fork also has, and so does not depend on `mined`.
  test::ChainBuilder pending_source = local_;
  auto pending = pending_source.add_spend(test::fixed_key(1), test::fixed_key(4), 200'000, kFee);
  ASSERT_TRUE(pending.ok());
  // Heights 12 and 13 on the fork against 12 locally: one more block, hence more work.
  ASSERT_TRUE(fork.mine_empty_blocks(2, test::fixed_key(2)).ok());  // height 13

  chain::ChainState chain = test::in_memory_chain(local_, {*pending});
  chain::ChainState candidate = test::in_memory_chain(fork);
  candidate.mutable_mempool().push_back(*mined);  // a candidate's own mempool never survives
  auto switched = switch_to_heavier_chain(chain, candidate, config_, false);
  ASSERT_TRUE(switched.ok()) << switched.error().full_text();
  ASSERT_TRUE(*switched);
  EXPECT_EQ(chain::chain_tip_height(chain), 13u);
  EXPECT_TRUE(mempool_has(chain, *mined));
  EXPECT_TRUE(mempool_has(chain, *pending));
  // `mined` was in the abandoned block and in the candidate's mempool, yet must appear once.
  EXPECT_EQ(chain.mempool->size(), 2u);
}

}  // namespace
}  // namespace orv::sync
