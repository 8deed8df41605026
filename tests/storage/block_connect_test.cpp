/*
 * Checks that connecting a block to a chain either takes full effect or leaves no trace, first in
 * memory and then with a save step behind it. A test builder makes the blocks, chain_of turns its
 * state into a ChainState, and the result is compared with the builder's own blocks and coins.
 * ChainState holds its collections through shared pointers, so many tests compare pointers as well
 * as contents. Whether another copy shares those collections decides if a block is applied in
 * place or on a copy, and both ways are covered.
 */
#include "storage/block_connect.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chain/difficulty.h"
#include "chain/genesis.h"
#include "records/hashing.h"
#include "storage/block_connect_fixture.h"

namespace orv::storage {
namespace {

using testing::chain_of;
using testing::funded_builder;
using testing::side_spend;

// Folds success into the text "ok", so that one string comparison covers both outcomes and a
// failing test prints the actual error.
std::string error_text(const Result<chain::Hash32>& r) {
  return r.ok() ? "ok" : r.error().full_text();
}

TEST(ConnectBlockToChain, FixtureBlocksConnectOneByOneFromGenesis) {
  test::ChainBuilder builder = funded_builder();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(builder.add_spend(test::fixed_key(1), test::fixed_key(3), 2'0000'0000, 500).ok());
    ASSERT_TRUE(builder.add_spend(test::fixed_key(2), test::fixed_key(4), 7000, 0).ok());
    ASSERT_TRUE(builder.mine_block().ok());
  }
  auto genesis = chain::new_chain_from_genesis(builder.config());
  ASSERT_TRUE(genesis.ok());
  chain::ChainState chain = *genesis;
  // Starts at 1 because block 0 is the genesis block the chain was created from. The chain is
  // changed by each call, so a block is checked against the coins its predecessors left.
  for (size_t h = 1; h < builder.blocks().size(); ++h) {
    auto hash = connect_block_to_chain(chain, builder.blocks()[h], builder.config());
    ASSERT_EQ(error_text(hash), "ok") << "block " << h;
    EXPECT_EQ(*hash, chain::block_header_hash(builder.blocks()[h].header));
  }
  // The builder kept its own coin set while mining, so equality here compares two separate
  // computations of the same state.
  EXPECT_EQ(*chain.blocks, builder.blocks());
  EXPECT_EQ(*chain.utxos, builder.utxos());
  EXPECT_EQ(chain.network, "regtest");
}

TEST(ConnectBlockToChain, MinedAndConflictingTransactionsLeaveTheMempoolOthersKeepTheirOrder) {
  const test::ChainBuilder base = funded_builder();
  // Key 1's oldest coin is spent by `mined` and by `conflicting`; key 2's coins are unrelated.
  const chain::Transaction conflicting = side_spend(base, 1, 4, 3'0000'0000);
  // Both unrelated spends come from one builder copy, so the second is built with the first
  // already made and the two do not conflict.
  test::ChainBuilder others = base;
  const test::TestKey& k2 = test::fixed_key(2);
  const chain::Transaction unrelated_a = *others.add_spend(k2, test::fixed_key(3), 1000, 10);
  const chain::Transaction unrelated_b = *others.add_spend(k2, test::fixed_key(5), 2000, 10);

  // A fresh copy of the base, so the assembled block carries `mined` but neither of the unrelated
  // spends.
  test::ChainBuilder next = base;
  auto mined = next.add_spend(test::fixed_key(1), test::fixed_key(3), 1'0000'0000, 100);
  ASSERT_TRUE(mined.ok());
  auto block = next.assemble();
  ASSERT_TRUE(block.ok());

  // The two transactions that must go sit between the two that must stay, so the check below also
  // shows that removal closes the gap without reordering.
  chain::ChainState chain = chain_of(base, {unrelated_a, *mined, conflicting, unrelated_b});
  ASSERT_EQ(error_text(connect_block_to_chain(chain, *block, base.config())), "ok");
  EXPECT_EQ(*chain.mempool, (std::vector<chain::Transaction>{unrelated_a, unrelated_b}));
  EXPECT_EQ(chain.blocks->back(), *block);
}

TEST(ConnectBlockToChain, RebuildGetsTheSurvivorsOnTheNewTipAndCannotUndoTheBlock) {
  const test::ChainBuilder base = funded_builder();
  const chain::Transaction kept = side_spend(base, 2, 3, 1000);
  test::ChainBuilder next = base;
  auto mined = next.add_spend(test::fixed_key(1), test::fixed_key(3), 1000, 0);
  ASSERT_TRUE(mined.ok());
  auto block = next.assemble();
  ASSERT_TRUE(block.ok());

  size_t seen_height = 0;
  std::vector<chain::Transaction> seen;
  // Replaces the rebuild step with one that records its input, empties the mempool and then fails.
  // The block is already part of the chain when this runs, so the failure must not turn into an
  // error of connect_block_to_chain.
  testing::ScopedMempoolRebuild failing(
      [&](chain::ChainState& chain, std::vector<chain::Transaction> txs, const config::Config&) -> Status {
        seen_height = chain.blocks->size() - 1;
        seen = std::move(txs);
        chain.mempool = std::make_shared<std::vector<chain::Transaction>>();
        return Error("admission broke");
      });
  chain::ChainState chain = chain_of(base, {*mined, kept});
  auto hash = connect_block_to_chain(chain, *block, base.config());
  ASSERT_EQ(error_text(hash), "ok");
  // A base of N blocks has its tip at height N - 1, so the new block stands at height N, which is
  // the block count of the base.
  EXPECT_EQ(seen_height, base.blocks().size());
  // The mined transaction is filtered out before the rebuild is called; the rebuild receives just
  // the survivor.
  EXPECT_EQ(seen, std::vector<chain::Transaction>{kept});
  EXPECT_EQ(chain.blocks->size(), base.blocks().size() + 1);
}

// Each case breaks the next block in one way; the chain must come back untouched, down to
// the very collections it held.
struct BadBlock {
  const char* name;
  // Gets the builder along with the assembled block, because a case may need to assemble the block
  // anew instead of editing it.
  std::function<void(test::ChainBuilder&, chain::Block&)> spoil;
  std::string expected;  // leading part of the error text
};

TEST(ConnectBlockToChain, BadBlockLeavesTheChainExactlyAsItWas) {
  const test::ChainBuilder base = funded_builder();
  const chain::Transaction pending = side_spend(base, 2, 3, 1000);
  const std::vector<BadBlock> cases = {
      {"previous hash",
       [](test::ChainBuilder&, chain::Block& b) {
         // One flipped bit is enough to break the link. The header differs from the mined one
         // afterwards, so the block is resealed to leave the link as the reason for refusal.
         b.header.prev_block_hash[0] ^= 1;
         test::reseal_block(b);
       },
       "bad prev hash"},
      {"coinbase claims one atom too many",
       [](test::ChainBuilder& nb, chain::Block& b) { b = *nb.assemble(1); },
       "coinbase overclaim"},
      {"last transaction spends a coin the block already spent",
       [](test::ChainBuilder&, chain::Block& b) {
         // Index 0 is the coinbase, so index 1 is the spend added below. Paying one atom less
         // makes the copy a different transaction with the same input, whose coin is gone once the
         // first has been applied. Resealing makes the header fit the longer transaction list.
         chain::Transaction copy = b.transactions[1];
         copy.outputs[0].value -= 1;
         b.transactions.push_back(copy);
         test::reseal_block(b);
       },
       "missing UTXO "},
      {"proof of work",
       [](test::ChainBuilder&, chain::Block& b) {
         while (*chain::check_proof_of_work(b.header)) ++b.header.nonce;
       },
       "insufficient PoW"},
  };
  // A chain another copy shares is checked on a copy of its coins; an unshared one is
  // checked on its own, which a failure must put back entry by entry.
  for (const bool shared : {true, false}) {
    for (const BadBlock& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (shared ? ", shared chain" : ", unshared chain"));
      // Builder, block and chain are made afresh for each case, so the damage of one case cannot
      // reach the next.
      test::ChainBuilder next = base;
      ASSERT_TRUE(next.add_spend(test::fixed_key(1), test::fixed_key(3), 1000, 0).ok());
      auto block = next.assemble();
      ASSERT_TRUE(block.ok());
      c.spoil(next, *block);

      chain::ChainState chain = chain_of(base, {pending});
      std::optional<chain::ChainState> before;
      // Copying a ChainState copies its shared pointers, and this second owner is what makes the
      // chain count as shared. In the other round `before` stays empty, so the chain remains the
      // sole owner.
      if (shared) before = chain;
      // A raw pointer remembers which set it was without becoming an owner; a shared_ptr here
      // would turn the unshared round into a shared one.
      const chain::UtxoSet* coins = chain.utxos.get();
      auto r = connect_block_to_chain(chain, *block, base.config());
      ASSERT_FALSE(r.ok());
      // A prefix: some texts go on to name the outpoint.
      EXPECT_EQ(r.error().full_text().substr(0, c.expected.size()), c.expected);
      if (shared) {
        // These compare the pointers, not the contents: the chain must still hold the very same
        // collections as its copy.
        EXPECT_EQ(chain.blocks, before->blocks);
        EXPECT_EQ(chain.utxos, before->utxos);
        EXPECT_EQ(chain.mempool, before->mempool);
      }
      // Holds in both rounds. In the unshared one it shows that the coins were restored inside the
      // same set, and the content check below shows that the restoring was complete.
      EXPECT_EQ(chain.utxos.get(), coins);
      EXPECT_EQ(*chain.blocks, base.blocks());
      EXPECT_EQ(*chain.utxos, base.utxos());
      EXPECT_EQ(*chain.mempool, std::vector<chain::Transaction>{pending});
    }
  }
}

TEST(ConnectBlockToChain, EmptyChainHasNoTipToBuildOn) {
  // The block itself is a proper first block after genesis, so the refusal comes from the chain it
  // is offered to.
  test::ChainBuilder builder(test::regtest_test_config());
  ASSERT_TRUE(builder.mine_block().ok());
  // A default ChainState has a blocks collection that is empty rather than null, which is why it
  // can be dereferenced at the end.
  chain::ChainState empty;
  empty.network = "regtest";
  auto r = connect_block_to_chain(empty, builder.blocks()[1], builder.config());
  EXPECT_EQ(error_text(r), "genesis mismatch");
  EXPECT_TRUE(empty.blocks->empty());
}

// A saver that reports success without writing, for tests that look at the chain in memory alone.
Status save_nothing(const config::Config&, const chain::ChainState&) { return {}; }

class AcceptBlockAndSave : public ::testing::Test {
 protected:
  // The chain starts at the base tip with one pending spend, and block_ is the next block, without
  // spends of its own. The pending spend therefore stays valid when block_ connects.
  void SetUp() override {
    const chain::Transaction pending = side_spend(base_, 2, 3, 1000);
    chain_ = chain_of(base_, {pending});
    test::ChainBuilder next = base_;
    ASSERT_TRUE(next.mine_block().ok());
    block_ = next.blocks().back();
  }

  const test::ChainBuilder base_ = funded_builder();
  chain::ChainState chain_;
  chain::Block block_;
};

TEST_F(AcceptBlockAndSave, SavedChainReplacesTheCallersWhileOldReadersKeepTheOldTip) {
  // This copy shares the chain's collections, so accepting the block must leave them alone and
  // give chain_ others.
  const chain::ChainState reader = chain_;
  size_t saved_blocks = 0;
  auto hash = accept_block_and_save(base_.config(), chain_, block_,
                                    [&](const config::Config&, const chain::ChainState& c) -> Status {
                                      // The saver must be shown the chain with the new block
                                      // already in it, since that is the state to be stored.
                                      saved_blocks = c.blocks->size();
                                      return {};
                                    });
  ASSERT_EQ(error_text(hash), "ok");
  EXPECT_EQ(*hash, chain::block_header_hash(block_.header));
  EXPECT_EQ(saved_blocks, base_.blocks().size() + 1);
  EXPECT_EQ(chain_.blocks->back(), block_);
  EXPECT_EQ(*reader.blocks, base_.blocks());
  EXPECT_EQ(reader.mempool->size(), 1u);
}

TEST_F(AcceptBlockAndSave, FailingSaveLeavesTheOldTip) {
  // Makes the chain shared, so the comparisons below can ask for the same pointers, not just equal
  // contents.
  const chain::ChainState before = chain_;
  auto hash = accept_block_and_save(
      base_.config(), chain_, block_,
      [](const config::Config&, const chain::ChainState&) -> Status { return Error("disk full"); });
  EXPECT_EQ(error_text(hash), "disk full");
  EXPECT_EQ(chain_.blocks, before.blocks);
  EXPECT_EQ(chain_.utxos, before.utxos);
  EXPECT_EQ(chain_.mempool, before.mempool);
  EXPECT_EQ(chain::block_header_hash(chain_.blocks->back().header),
            chain::block_header_hash(base_.blocks().back().header));
}

// The node's live chain, once no reader holds a snapshot: blocks and coins change in place
// (the cost of the block, not of the chain), and a failed save takes the block out again.
TEST_F(AcceptBlockAndSave, UnsharedChainChangesInPlaceAndAFailedSaveTakesTheBlockOut) {
  // One builder mines both blocks, so `second` builds on `first`. No copy of chain_ is taken in
  // this test, as that would make it shared and change the path under test.
  test::ChainBuilder next = base_;
  ASSERT_TRUE(next.add_spend(test::fixed_key(1), test::fixed_key(3), 2'0000'0000, 500).ok());
  ASSERT_TRUE(next.mine_block().ok());
  const chain::Block first = next.blocks().back();
  // The coins are copied by value here because the builder goes on to change its own set with the
  // next block.
  const chain::UtxoSet after_first = next.utxos();
  ASSERT_TRUE(next.add_spend(test::fixed_key(2), test::fixed_key(4), 7000, 100).ok());
  ASSERT_TRUE(next.mine_block().ok());
  const chain::Block second = next.blocks().back();

  // Raw pointers again, so that noting the addresses adds no owner.
  const chain::UtxoSet* coins = chain_.utxos.get();
  const std::vector<chain::Block>* blocks = chain_.blocks.get();
  ASSERT_EQ(error_text(accept_block_and_save(base_.config(), chain_, first, save_nothing)), "ok");
  EXPECT_EQ(chain_.utxos.get(), coins);
  EXPECT_EQ(chain_.blocks.get(), blocks);
  EXPECT_EQ(*chain_.utxos, after_first);
  EXPECT_EQ(chain_.blocks->back(), first);
  // Copies the vector instead of the shared pointer, which keeps the mempool unshared for the next
  // call.
  const std::vector<chain::Transaction> mempool = *chain_.mempool;

  auto refused = accept_block_and_save(
      base_.config(), chain_, second,
      [](const config::Config&, const chain::ChainState&) -> Status { return Error("disk full"); });
  EXPECT_EQ(error_text(refused), "disk full");
  EXPECT_EQ(*chain_.utxos, after_first);
  EXPECT_EQ(chain_.blocks->size(), base_.blocks().size() + 1);
  EXPECT_EQ(chain_.blocks->back(), first);
  EXPECT_EQ(*chain_.mempool, mempool);

  // The refused block must connect on a second try. A coin left spent or a block left behind by
  // the undo would make this call or the comparisons after it fail.
  ASSERT_EQ(error_text(accept_block_and_save(base_.config(), chain_, second, save_nothing)), "ok");
  EXPECT_EQ(*chain_.utxos, next.utxos());
  EXPECT_EQ(*chain_.blocks, next.blocks());
}

// A saver that keeps what it was given and then fails: what it kept stays as it saw it, and
// the chain still loses the block.
TEST_F(AcceptBlockAndSave, FailedSaveNeverChangesACopyTheSaverKept) {
  // Copying inside the saver turns an unshared chain into a shared one halfway through the call.
  // Taking the block out in place would then also change `kept`, so the undo has to notice the new
  // owner.
  std::optional<chain::ChainState> kept;
  auto refused = accept_block_and_save(base_.config(), chain_, block_,
                                       [&](const config::Config&, const chain::ChainState& c) -> Status {
                                         kept = c;
                                         return Error("disk full");
                                       });
  EXPECT_EQ(error_text(refused), "disk full");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->blocks->size(), base_.blocks().size() + 1);
  EXPECT_EQ(kept->blocks->back(), block_);
  // The block's coinbase alone makes the coins differ from the base, so equality would mean the
  // undo had reached the saver's copy.
  EXPECT_NE(*kept->utxos, base_.utxos());
  EXPECT_EQ(*chain_.blocks, base_.blocks());
  EXPECT_EQ(*chain_.utxos, base_.utxos());
}

TEST_F(AcceptBlockAndSave, RejectedBlockIsNeverSaved) {
  // A changed nonce may still meet the target by chance, so the loop goes on until the proof of
  // work really fails.
  block_.header.nonce ^= 0x5a5a;
  while (*chain::check_proof_of_work(block_.header)) ++block_.header.nonce;
  // Stays false only if the block is checked before the saver is called.
  bool saved = false;
  auto hash = accept_block_and_save(base_.config(), chain_, block_,
                                    [&](const config::Config&, const chain::ChainState&) -> Status {
                                      saved = true;
                                      return {};
                                    });
  EXPECT_EQ(error_text(hash), "insufficient PoW");
  EXPECT_FALSE(saved);
  EXPECT_EQ(*chain_.blocks, base_.blocks());
}

}  // namespace
}  // namespace orv::storage
