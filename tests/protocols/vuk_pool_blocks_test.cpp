#include "protocols/vuk_pool_blocks.h"

#include <gtest/gtest.h>

#include "pool_fixtures.h"
#include "protocols/pools/pool_block.h"
#include "protocols/vuk/vuk_amounts.h"

namespace orv::protocols {
namespace {

using test::miner_of;
using test::pool_config;
using test::pool_entry;
using test::pool_id_of;

// A pool block's VUK fees go to the pool's manager and to its miners by their window shares,
// merged by address and ordered by address text, from the blocks below and the registry there.
TEST(VukPoolBlocks, APoolBlocksVukFeesFollowTheWindowShares) {
  config::Config config = pool_config();
  config.pools.share_window_blocks = 3;
  orv::test::ChainBuilder builder(config);
  ASSERT_TRUE(builder.mine_empty_blocks(2, orv::test::fixed_key(9)).ok());
  builder.add_transaction(test::make_share(config, builder.blocks(), {.key = 1, .pool_id = pool_id_of(1), .parent_height = 2}));
  builder.add_transaction(test::make_share(config, builder.blocks(), {.key = 1, .pool_id = pool_id_of(1), .parent_height = 1}));
  builder.add_transaction(test::make_share(config, builder.blocks(), {.key = 2, .pool_id = pool_id_of(1), .parent_height = 2}));
  ASSERT_TRUE(builder.mine_block().ok());
  const std::vector<chain::Block>& below = builder.blocks();  // heights 0..3

  PoolRegistry registry;
  const std::string manager = miner_of(7, config);
  registry.pools[pool_id_of(1)] = pool_entry(manager, 1000);  // 10 %

  chain::Transaction coinbase;
  coinbase.inputs.push_back(chain::TxIn{chain::OutPoint::null(),
                                        pool_block_coinbase_script(4, 0, pool_id_of(1)), 0});
  const std::vector<chain::Transaction> pool_block = {coinbase};
  std::vector<chain::Transaction> solo_block = pool_block;
  solo_block[0].inputs[0].signature_script = {1, 2, 3};

  const ChainVukPoolBlocks carried(config, registry, below);
  EXPECT_EQ(carried.pool_block_id(pool_block), pool_id_of(1));
  EXPECT_FALSE(carried.pool_block_id(solo_block).has_value());

  // 30 VUK: 3 to the manager, 27 split 2:1 between the miners.
  const u128 total = 30 * kVukUnitsPerVuk;
  auto recipients = vuk_block_reward_recipients(carried, 4, pool_block, total);
  ASSERT_TRUE(recipients.ok()) << recipients.error().full_text();
  std::map<std::string, u128> want = {{manager, 3 * kVukUnitsPerVuk},
                                      {miner_of(1, config), 18 * kVukUnitsPerVuk},
                                      {miner_of(2, config), 9 * kVukUnitsPerVuk}};
  ASSERT_EQ(recipients->size(), want.size());
  auto expected = want.begin();
  for (const VukFeeRecipient& r : *recipients) {
    EXPECT_EQ(r.address, expected->first);
    EXPECT_TRUE(r.units == expected->second) << r.address;
    ++expected;
  }

  // The replay form reads the same blocks and the registry they replay to; here no pool was
  // created on chain, so the pool is unknown to it and the split's error passes through.
  const ReplayVukPoolBlocks replayed(config, below);
  auto unknown = vuk_block_reward_recipients(replayed, 4, pool_block, total);
  ASSERT_FALSE(unknown.ok());
  const ChainVukPoolBlocks empty_window(config, registry, std::span(below).first(1));
  auto no_shares = vuk_block_reward_recipients(empty_window, 1, pool_block, total);
  ASSERT_FALSE(no_shares.ok());
  EXPECT_EQ(no_shares.error().full_text(), "pool has no shares in PPLNS window");
}

}  // namespace
}  // namespace orv::protocols
