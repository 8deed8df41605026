// The share-window index of a tip, its cache of eight, and the shares a mempool adds.
#include <gtest/gtest.h>

#include "records/hashing.h"
#include "mempool/mempool_fixture.h"
#include "mempool/share_context.h"
#include "protocols/pools/pool_share.h"

namespace orv::mempool::testing {
namespace {

config::Config pools_config() {
  config::Config c = test::regtest_test_config();
  c.pools.enabled = true;
  c.features.pooled_mining_enabled = true;
  return c;  // window 360, stale 6
}

// Blocks that only need distinct headers: the index decodes shares and never validates.
// Block h (h >= 1) holds one share of miner "m<h>" on the block below it.
std::vector<chain::Block> share_blocks(size_t count, uint32_t salt = 0) {
  std::vector<chain::Block> blocks(count);
  for (size_t h = 0; h < count; ++h) {
    blocks[h].header.nonce = static_cast<uint32_t>(h);
    blocks[h].header.time = salt;
    if (h > 0) {
      blocks[h].transactions.push_back(share_on(blocks, static_cast<uint32_t>(h - 1), h,
                                                "m" + std::to_string(h)));
    }
  }
  return blocks;
}

TEST(ShareContext, MembershipCoversTheWindowAndKeysTheStaleDepth) {
  const config::Config config = pools_config();
  const std::vector<chain::Block> blocks = share_blocks(1000);
  auto context = build_pool_share_context(config, blocks, 1000);
  ASSERT_TRUE(context.ok()) << context.error().full_text();
  const PoolShareIndex& index = context->index;
  EXPECT_EQ(index.miner_pools.size(), 360u);
  EXPECT_EQ(index.miner_pools.count("m640"), 1u);
  EXPECT_EQ(index.miner_pools.count("m639"), 0u);
  EXPECT_EQ(index.miner_pools.count("m999"), 1u);
  EXPECT_EQ(index.share_keys.size(), 6u);
  for (size_t h = 994; h < 1000; ++h) {
    auto share = protocols::decode_pool_share_marker(blocks[h].transactions[0]);
    ASSERT_TRUE(share);
    EXPECT_EQ(index.share_keys.count(protocols::pool_share_key(*share)), 1u) << h;
  }

  // A next height past the chain scans what exists; next height 1 scans nothing.
  auto beyond = build_pool_share_context(config, share_blocks(10), 50);
  ASSERT_TRUE(beyond.ok());
  EXPECT_EQ(beyond->index.miner_pools.size(), 9u);
  EXPECT_TRUE(beyond->index.share_keys.empty());
  auto first = build_pool_share_context(config, share_blocks(1), 1);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->index.miner_pools.empty());
}

TEST(ShareContext, AMinerKeepsItsFirstPoolButJoinsBothSets) {
  PoolShareIndex index = new_pool_share_index();
  protocols::PoolShare share;
  share.miner_address = "miner";
  share.pool_id.fill(0xA);
  index_pool_share(index, share);
  share.pool_id.fill(0xB);
  index_pool_share(index, share);
  chain::Hash32 a{};
  a.fill(0xA);
  EXPECT_EQ(index.miner_pools.at("miner"), a);
  EXPECT_EQ(index.pool_miners.size(), 2u);
  EXPECT_EQ(index.pool_miners[share.pool_id].count("miner"), 1u);
}

TEST(ShareContext, TheCacheKeepsTheEightLatestTips) {
  const config::Config config = pools_config();
  std::vector<std::vector<chain::Block>> tips;
  for (uint32_t i = 0; i < 9; ++i) tips.push_back(share_blocks(20, 1000 + i));
  const ShareContextCacheCounters start = share_context_cache_counters();
  for (const auto& blocks : tips) ASSERT_TRUE(build_pool_share_context(config, blocks, 20).ok());
  ShareContextCacheCounters now = share_context_cache_counters();
  EXPECT_EQ(now.misses - start.misses, 9u);
  EXPECT_EQ(now.entries, kShareContextCacheEntries);

  // The ninth is cached and a hit gives the same index; the first was dropped.
  auto hit = build_pool_share_context(config, tips[8], 20);
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(share_context_cache_counters().hits - now.hits, 1u);
  EXPECT_EQ(hit->index.miner_pools.size(), 19u);
  ASSERT_TRUE(build_pool_share_context(config, tips[0], 20).ok());
  EXPECT_EQ(share_context_cache_counters().misses - now.misses, 1u);

  // Another next height for the same tip is another entry.
  now = share_context_cache_counters();
  ASSERT_TRUE(build_pool_share_context(config, tips[0], 21).ok());
  EXPECT_EQ(share_context_cache_counters().misses - now.misses, 1u);

  // Recording shares in a context never reaches the cache.
  hit->index.share_keys.insert("changed");
  auto again = build_pool_share_context(config, tips[8], 20);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->index.share_keys.count("changed"), 0u);

  truncate_share_context_cache(2);
  EXPECT_EQ(share_context_cache_counters().entries, 2u);
}

TEST(ShareContext, PoolsSwitchedOffGiveAnEmptyIndexWithoutTheCache) {
  config::Config config = pools_config();
  config.features.pooled_mining_enabled = false;
  const ShareContextCacheCounters start = share_context_cache_counters();
  auto context = build_pool_share_context(config, share_blocks(30), 30);
  ASSERT_TRUE(context.ok());
  EXPECT_TRUE(context->index.miner_pools.empty());
  EXPECT_TRUE(context->index.share_keys.empty());
  const ShareContextCacheCounters end = share_context_cache_counters();
  EXPECT_EQ(end.hits + end.misses, start.hits + start.misses);
}

TEST(ShareContext, OnlyMempoolSharesOnTheChainOfARegisteredPoolAreIndexed) {
  const config::Config config = pools_config();
  const std::vector<chain::Block> blocks = share_blocks(10);
  auto registry = std::make_shared<protocols::PoolRegistry>();
  chain::Hash32 pool{};
  pool.fill(0x11);
  registry->pools[pool].created_height = 4;

  std::vector<chain::Transaction> mempool = {
      share_on(blocks, 8, 1, "good"),
      share_on(blocks, 8, 2, "left-out"),
      share_on(blocks, 3, 3, "before-creation"),
      share_on(blocks, 8, 4, "other-pool", 0x22),
      share_on(blocks, 2, 5, "stale"),  // age 8 at next height 10
      share_on(blocks, 12, 6, "off-chain"),
  };
  // Height 7 named with a hash that is not its block's (7 is past this short list, so the
  // share carries the zero hash).
  mempool.push_back(
      share_on(std::vector<chain::Block>(blocks.begin(), blocks.begin() + 7), 7, 7, "forged"));

  PoolShareContext context;
  context.registry = registry;
  index_mempool_pool_shares(context, config.pools.share_stale_blocks, blocks, mempool, 10,
                            chain::compute_txid(mempool[1]));
  EXPECT_EQ(context.index.miner_pools.size(), 1u);
  EXPECT_EQ(context.index.miner_pools.count("good"), 1u);
  EXPECT_EQ(context.index.share_keys.size(), 1u);

  // Without a registered pool nothing is indexed.
  PoolShareContext empty;
  index_mempool_pool_shares(empty, 6, blocks, mempool, 10, std::nullopt);
  EXPECT_TRUE(empty.index.miner_pools.empty());
}

}  // namespace
}  // namespace orv::mempool::testing
