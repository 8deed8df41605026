// The shared hash and txid lookup follows a growing chain, serves shorter copies of it, and
// is left behind by a copy that moved to another branch.
#include <gtest/gtest.h>

#include "chain/chain_lookup.h"
#include "chain/chain_state.h"
#include "records/hashing.h"
#include "support/chain_builder.h"

namespace orv::chain {
namespace {

Hash32 hash_at(const test::ChainBuilder& b, size_t h) { return block_header_hash(b.blocks()[h].header); }

TEST(ChainLookupTest, CopiesShareItUntilTheirBranchesPart) {
  test::ChainBuilder builder(test::regtest_test_config());
  ASSERT_TRUE(builder.mine_empty_blocks(4, test::fixed_key(1)).ok());
  ChainState chain = test::in_memory_chain(builder);
  EXPECT_EQ(find_block_height(chain.lookup, *chain.blocks, hash_at(builder, 3)), 3u);
  const ChainState shorter = chain;

  test::ChainBuilder longer = builder;
  ASSERT_TRUE(longer.mine_empty_blocks(2, test::fixed_key(1)).ok());
  chain.mutable_blocks().push_back(longer.blocks()[5]);
  chain.mutable_blocks().push_back(longer.blocks()[6]);
  EXPECT_EQ(find_block_height(chain.lookup, *chain.blocks, hash_at(longer, 6)), 6u);
  const Hash32 coinbase6 = compute_txid(longer.blocks()[6].transactions[0]);
  EXPECT_EQ(find_confirmed_tx_height(chain.lookup, *chain.blocks, coinbase6), 6u);
  EXPECT_EQ(find_confirmed_tx_height(chain.lookup, *chain.blocks, compute_txid(builder.blocks()[0].transactions[0])),
            std::nullopt);  // genesis is not searched

  // The shorter copy shares the lookup but sees only its own blocks.
  ChainState old = shorter;
  EXPECT_EQ(old.lookup, chain.lookup);
  EXPECT_EQ(find_block_height(old.lookup, *old.blocks, hash_at(longer, 6)), std::nullopt);
  EXPECT_EQ(find_confirmed_tx_height(old.lookup, *old.blocks, coinbase6), std::nullopt);
  EXPECT_EQ(find_block_height(old.lookup, *old.blocks, hash_at(builder, 4)), 4u);

  // A copy on another branch above height 2 gets a lookup of its own.
  test::ChainBuilder fork(test::regtest_test_config());
  for (uint32_t h = 1; h <= 2; ++h) ASSERT_TRUE(fork.append(builder.blocks()[h]).ok());
  ASSERT_TRUE(fork.mine_empty_blocks(3, test::fixed_key(2)).ok());
  ChainState other = chain;
  other.blocks = std::make_shared<std::vector<Block>>(fork.blocks());
  EXPECT_EQ(find_block_height(other.lookup, *other.blocks, hash_at(fork, 5)), 5u);
  EXPECT_EQ(find_block_height(other.lookup, *other.blocks, hash_at(builder, 4)), std::nullopt);
  EXPECT_NE(other.lookup, chain.lookup);
  EXPECT_EQ(find_block_height(chain.lookup, *chain.blocks, hash_at(builder, 4)), 4u);
}

}  // namespace
}  // namespace orv::chain
