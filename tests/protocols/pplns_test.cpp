/*
 * Checks how a pool's block reward is divided among the miners whose shares lie in the recent
 * blocks. Share counts and a registry entry go into the split, which yields a commission and one
 * amount per miner; a second step turns that payout into coinbase outputs. The first test covers
 * the arithmetic, the second the outputs and the error texts of both steps, and the third the
 * counting of shares in a mined chain. Registries and chains are built inside each test, so the
 * tests share no state.
 */
#include "protocols/pools/pplns.h"

#include <gtest/gtest.h>

#include "chain/script.h"
#include "pool_fixtures.h"

namespace orv::protocols {
namespace {

using test::miner_of;
using test::pool_config;
using test::pool_entry;
using test::pool_id_of;

// Three addresses whose texts sort A < B < C.
struct Miners {
  std::string a, b, c;
};
// Sorting the texts matters because key numbers say nothing about address order, while row order
// and tie-breaking both depend on it.
Miners sorted_miners(const config::Config& config) {
  std::vector<std::string> all = {miner_of(1, config), miner_of(2, config), miner_of(3, config)};
  std::sort(all.begin(), all.end());
  return {all[0], all[1], all[2]};
}

// The cast to 64 bits would cut larger amounts, so this suits only small rewards such as those in
// the table.
std::string rows_text(const PplnsPayout& p) {
  std::string out = std::to_string(static_cast<uint64_t>(p.commission));
  for (const PplnsRow& row : p.payouts) out += " " + std::to_string(static_cast<uint64_t>(row.amount));
  return out;
}

TEST(PplnsSplit, LargestRemainderTable) {
  const config::Config config = pool_config();
  const Miners m = sorted_miners(config);
  const std::string manager = miner_of(7, config);
  struct Case {
    const char* name;
    uint16_t bps;
    u128 reward;
    PplnsShareCounts counts;
    const char* expected;  // commission, then each row's amount in address order
  };
  // Commission is in parts of 10000. With none, 1000 split 2:1 is 666 r2 and 333 r1, so the
  // leftover unit goes to A: 667 and 333. A miner with a zero count gets no row, but a counted
  // miner whose amount comes to 0 keeps one, as C does when 2 units meet three miners.
  const Case cases[] = {
      // The worked example: 950 split 2:1 is 633 r1 and 316 r2; the leftover unit goes to B.
      {"worked example", 500, 1000, {{m.a, 2}, {m.b, 1}}, "50 633 317"},
      {"no commission", 0, 1000, {{m.a, 2}, {m.b, 1}}, "0 667 333"},
      {"all commission", 10000, 1000, {{m.a, 2}, {m.b, 1}}, "1000 0 0"},
      // Equal remainders: the leftover unit goes to the address sorting first.
      {"tie to first address", 0, 1, {{m.b, 1}, {m.a, 1}}, "0 1 0"},
      {"reward below miners", 0, 2, {{m.a, 1}, {m.b, 1}, {m.c, 1}}, "0 1 1 0"},
      {"zero rows dropped", 0, 10, {{m.a, 0}, {m.b, 3}}, "0 10"},
  };
  for (const Case& c : cases) {
    const auto registry = test::registry_with({{pool_id_of(1), pool_entry(manager, c.bps)}});
    auto payout = compute_pplns_payouts(*registry, pool_id_of(1), c.reward, c.counts);
    // Must stop the test here, since the lines below dereference the payout.
    ASSERT_TRUE(payout.ok()) << c.name << ": " << payout.error().full_text();
    EXPECT_EQ(rows_text(*payout), c.expected) << c.name;
    // Rounding may neither lose nor create a unit: commission and rows add up to the exact reward.
    u128 sum = payout->commission;
    for (const PplnsRow& row : payout->payouts) sum += row.amount;
    EXPECT_TRUE(sum == c.reward) << c.name;
    EXPECT_EQ(payout->manager_address, manager);
  }
}

TEST(PplnsSplit, OutputsAndErrors) {
  const config::Config config = pool_config();
  const Miners m = sorted_miners(config);
  const std::string manager = miner_of(7, config);
  const auto registry = test::registry_with({{pool_id_of(1), pool_entry(manager, 500)}});

  auto payout = compute_pplns_payouts(*registry, pool_id_of(1), 1000, {{m.a, 2}, {m.b, 1}});
  ASSERT_TRUE(payout.ok());
  auto outputs = pplns_payout_outputs(config.network.address_prefix, *payout);
  ASSERT_TRUE(outputs.ok());
  // The manager's output comes first, then the miners in address order.
  ASSERT_EQ(outputs->size(), 3u);
  EXPECT_EQ((*outputs)[0].value, 50u);
  EXPECT_EQ((*outputs)[0].script_pubkey,
            chain::p2pkh_script(chain::parse_address(manager).value().payload));
  EXPECT_EQ((*outputs)[1].value, 633u);
  EXPECT_EQ((*outputs)[1].script_pubkey, chain::p2pkh_script(chain::parse_address(m.a).value().payload));
  EXPECT_EQ((*outputs)[2].value, 317u);

  // All commission: the rows get nothing and no output.
  const auto all = test::registry_with({{pool_id_of(1), pool_entry(manager, 10000)}});
  auto only_manager = pplns_payout_outputs(config.network.address_prefix, compute_pplns_payouts(*all, pool_id_of(1), 9, {{m.a, 1}}).value());
  ASSERT_TRUE(only_manager.ok());
  EXPECT_EQ(only_manager->size(), 1u);

  struct Case {
    const char* name;
    Result<std::vector<chain::TxOut>> result;
    const char* expected;
  };
  // The split accepts this manager; the foreign prefix is refused only when outputs are built. At
  // 100 bps the commission on 1000 is 10.
  const auto foreign_manager =
      test::registry_with({{pool_id_of(1), pool_entry(chain::address_to_string(orv::test::fixed_key(7).address("tst")), 100)}});
  PplnsPayout nothing;
  const Case cases[] = {
      {"unknown pool",
       [&]() -> Result<std::vector<chain::TxOut>> {
         // The macro returns early on an error, so the lambda lets a failure of either step become
         // the case's result.
         ORV_ASSIGN_OR_RETURN(PplnsPayout p, compute_pplns_payouts(*registry, pool_id_of(2), 1, {{m.a, 1}}));
         return pplns_payout_outputs(config.network.address_prefix, p);
       }(),
       "unknown pool_id for payout"},
      {"no shares",
       [&]() -> Result<std::vector<chain::TxOut>> {
         // The map is not empty here, yet its counts total 0, which is refused like having no
         // shares.
         ORV_ASSIGN_OR_RETURN(PplnsPayout p, compute_pplns_payouts(*registry, pool_id_of(1), 1, {{m.a, 0}}));
         return pplns_payout_outputs(config.network.address_prefix, p);
       }(),
       "pool has no shares in PPLNS window"},
      {"manager of another network",
       pplns_payout_outputs(config.network.address_prefix, compute_pplns_payouts(*foreign_manager, pool_id_of(1), 1000, {{m.a, 1}}).value()),
       "address prefix mismatch"},
      {"no outputs", pplns_payout_outputs(config.network.address_prefix, nothing), "pool payout produced no outputs"},
      {"reward beyond 64 bits",
       compute_pool_coinbase_outputs(config, *registry, {}, pool_id_of(1), u128{1} << 64),
       "pool reward overflow"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.name;
    EXPECT_EQ(c.result.error().full_text(), c.expected) << c.name;
  }
  // The split itself takes rewards beyond 64 bits (VUK base units).
  EXPECT_TRUE(compute_pplns_payouts(*registry, pool_id_of(1), u128{1} << 100, {{m.a, 1}}).ok());
}

TEST(PplnsWindow, CountsThePoolsSharesInTheBlocksBelow) {
  config::Config config = pool_config();
  // The counting calls below pass 3 as a literal, so both must change together.
  config.pools.share_window_blocks = 3;
  orv::test::ChainBuilder builder(config);
  ASSERT_TRUE(builder.mine_empty_blocks(2, orv::test::fixed_key(9)).ok());
  // Block 3: two shares of pool 1 by key 1 and one of pool 2 by key 2.
  builder.add_transaction(test::make_share(config, builder.blocks(), {.key = 1, .pool_id = pool_id_of(1), .parent_height = 2}));
  // Differs from the share before it only in its parent height. Both count by the block that holds
  // them: payout height 6 covers heights 3..5 and still finds two.
  builder.add_transaction(test::make_share(config, builder.blocks(), {.key = 1, .pool_id = pool_id_of(1), .parent_height = 1}));
  builder.add_transaction(test::make_share(config, builder.blocks(), {.key = 2, .pool_id = pool_id_of(2), .parent_height = 2}));
  ASSERT_TRUE(builder.mine_block().ok());
  // Block 4: one share of pool 1 by key 3.
  builder.add_transaction(test::make_share(config, builder.blocks(), {.key = 3, .pool_id = pool_id_of(1), .parent_height = 3}));
  ASSERT_TRUE(builder.mine_block().ok());
  // Brings the tip to height 6, so that payout height 7 is the next block.
  ASSERT_TRUE(builder.mine_empty_blocks(2, orv::test::fixed_key(9)).ok());
  const std::vector<chain::Block>& blocks = builder.blocks();  // heights 0..6

  struct Case {
    uint32_t payout_height;
    size_t miners;
    uint64_t key1;  // shares of key 1
  };
  // For payout height h the window is h-3 to h-1, cut off at the chain's start. Pool 2's share in
  // block 3 must never add a miner. Height 4 is repeated after 7 to show that a count does not
  // depend on earlier calls.
  const Case cases[] = {
      {1, 0, 0},  // nothing below height 1 but genesis
      {4, 1, 2},  // heights 1..3
      {5, 2, 2},  // heights 2..4
      {6, 2, 2},  // heights 3..5
      {7, 1, 0},  // heights 4..6: block 3 left the window
      {4, 1, 2},
  };
  for (const Case& c : cases) {
    const PplnsShareCounts counts = count_pplns_window_shares(3, blocks, c.payout_height, pool_id_of(1));
    EXPECT_EQ(counts.size(), c.miners) << c.payout_height;
    auto it = counts.find(miner_of(1, config));
    // A miner without shares in the window has no entry at all, which reads as 0 here.
    EXPECT_EQ(it == counts.end() ? 0 : static_cast<uint64_t>(it->second), c.key1) << c.payout_height;
  }
  // A share in the coinbase position is not counted.
  std::vector<chain::Block> odd = blocks;
  // Puts key 1's first share from block 3 at the front of block 5, inside the window 4..6. Were it
  // counted, key 1 would join key 3 and the size would be 2.
  odd[5].transactions.insert(odd[5].transactions.begin(), blocks[3].transactions[1]);
  EXPECT_EQ(count_pplns_window_shares(3, odd, 7, pool_id_of(1)).size(), 1u);
}

}  // namespace
}  // namespace orv::protocols
