// Known answers of pooled mining, written out by hand from the rules' own examples and built-in
// settings: the prices of the example (which are the built-in ones), the two halves of a price,
// the PPLNS window and the worked PPLNS example as coinbase outputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chain/script.h"
#include "pool_fixtures.h"
#include "protocols/pools/pool_markers.h"
#include "protocols/pools/pool_registry.h"
#include "protocols/pools/pool_validation.h"
#include "protocols/pools/pplns.h"
#include "records/address.h"

namespace orv::protocols {
namespace {

using test::message_of;

template <typename T>
std::string text_of(const Result<T>& r) {
  return r.ok() ? std::to_string(*r) : r.error().message();
}

TEST(PoolKnownAnswers, BuiltInPricesAreTheExample) {
  config::Config c = orv::test::regtest_test_config();
  c.pools = config::default_pools_settings();
  const struct {
    uint32_t slots;
    const char* create;
    const char* top_up;
  } prices[] = {
      {8, "2500000000", "1000000000"},
      {16, "3500000000", "2000000000"},
      {24, "4500000000", "3000000000"},
      {128, "17500000000", "16000000000"},
      {12, "invalid initial pool capacity slots", "invalid pool top-up capacity slots"},
      {4, "invalid initial pool capacity slots", "invalid pool top-up capacity slots"},
      {136, "invalid initial pool capacity slots", "17000000000"},
      {0, "invalid initial pool capacity slots", "invalid pool top-up capacity slots"},
  };
  for (const auto& p : prices) {
    EXPECT_EQ(text_of(pool_create_price(c, p.slots)), p.create) << p.slots;
    EXPECT_EQ(text_of(pool_top_up_price(c.pools.capacity_step_atoms, c.pools.capacity_step_slots,
                                        p.slots)),
              p.top_up)
        << p.slots;
  }
  EXPECT_EQ(c.pools.share_window_blocks, 360u);
  EXPECT_EQ(c.pools.share_stale_blocks, 6u);
  EXPECT_EQ(c.pools.max_commission_bps, 2000u);
  EXPECT_EQ(c.pools.share_target_bits, "0x1e00ffff");
}

// The protocol address takes the price halved and rounded down; the miner the rest, so an odd
// price gives the miner the extra atom.
TEST(PoolKnownAnswers, PriceHalves) {
  config::Config c = test::pool_config();
  c.pools = config::default_pools_settings();
  c.pools.enabled = true;
  c.pools.activation_height = 1;
  c.pools.protocol_address = test::miner_of(9, c);
  const std::vector<chain::Block> blocks = test::pool_chain(c, 3);
  const struct {
    uint64_t base;  // the price of 8 slots
    uint64_t to_protocol, as_fee;
    const char* answer;
  } cases[] = {
      {2'500'000'000, 1'250'000'000, 1'250'000'000, ""},
      {2'500'000'001, 1'250'000'000, 1'250'000'001, ""},
      {2'500'000'001, 1'250'000'000, 1'250'000'000,
       "pool create miner split underpayment: required 1250000001 atoms as block fee, got "
       "1250000000"},
      {2'500'000'001, 1'249'999'999, 1'250'000'001,
       "pool create underpayment: need 12.5 ORV to protocol, paid 12.49999999 ORV"},
      {3, 1, 2, ""},
      {3, 1, 1, "pool create miner split underpayment: required 2 atoms as block fee, got 1"},
  };
  for (const auto& k : cases) {
    c.pools.base_create_atoms = k.base;
    const std::string marker = pool_create_marker_text("Pool", test::miner_of(1, c), 0, 8);
    chain::Transaction create;
    create.version = 1;
    create.inputs.push_back(chain::TxIn{chain::OutPoint{chain::Hash32{1}, 0}, {}, 0xFFFFFFFF});
    create.outputs = {chain::TxOut{1, chain::Bytes(marker.begin(), marker.end())},
                      chain::TxOut{k.to_protocol, orv::test::fixed_key(9).p2pkh()}};
    PoolShareContext context;
    const chain::UtxoSet none;
    EXPECT_EQ(message_of(validate_pool_transaction(context, create, blocks,
                                                   chain::UtxoSetView(none), 3, k.as_fee, c)),
              k.answer)
        << k.base << " " << k.to_protocol << " " << k.as_fee;
  }
}

// Blocks of a chain of `count` heights, each with its coinbase only; `shares` puts one share
// of `pool` by key `key` into the block at each height given.
std::vector<chain::Block> window_chain(const config::Config& c, size_t count,
                                       const std::vector<std::pair<uint32_t, uint8_t>>& shares,
                                       const chain::Hash32& pool) {
  std::vector<chain::Block> blocks = test::pool_chain(c, 1);
  blocks.resize(count, blocks.back());
  for (const auto& [height, key] : shares) {
    test::ShareFields fields;
    fields.key = key;
    fields.pool_id = pool;
    fields.first_nonce = height;  // distinct shares
    blocks.at(height).transactions.push_back(test::make_share(c, blocks, fields));
  }
  return blocks;
}

// The window of a payout at height h is heights max(h - window, 1) to h - 1: with the
// built-in 360, 640 to 999 for h = 1000 and 1 to 99 for h = 100.
TEST(PoolKnownAnswers, PplnsWindowBounds) {
  const config::Config c = test::pool_config();
  const chain::Hash32 pool = test::pool_id_of(0xAA);
  const std::string miner = test::miner_of(1, c);
  const std::vector<chain::Block> long_chain =
      window_chain(c, 1000, {{639, 1}, {640, 1}, {999, 1}, {500, 1}}, pool);
  auto counts = count_pplns_window_shares(360, long_chain, 1000, pool);
  EXPECT_EQ(counts.size(), 1u);
  EXPECT_EQ(u128_to_string(counts[miner]), "2");
  const std::vector<chain::Block> short_chain =
      window_chain(c, 101, {{0, 1}, {1, 1}, {99, 1}, {100, 1}}, pool);
  counts = count_pplns_window_shares(360, short_chain, 100, pool);
  EXPECT_EQ(u128_to_string(counts[miner]), "2");
  EXPECT_TRUE(count_pplns_window_shares(360, short_chain, 1, pool).empty());
  EXPECT_TRUE(count_pplns_window_shares(360, short_chain, 100, test::pool_id_of(0xBB)).empty());
}

// Reward 1,000 atoms, commission 500 basis points, A with two shares and B with one, A's
// address sorting first: the manager 50, then A 633, then B 317.
TEST(PoolKnownAnswers, WorkedPplnsExampleAsCoinbaseOutputs) {
  const config::Config c = test::pool_config();
  const chain::Hash32 pool = test::pool_id_of(0xAA);
  uint8_t a = 1, b = 2;
  if (test::miner_of(b, c) < test::miner_of(a, c)) std::swap(a, b);
  const std::vector<chain::Block> blocks = window_chain(c, 5, {{1, a}, {2, b}, {3, a}}, pool);
  const std::string manager = test::miner_of(7, c);
  const auto registry = test::registry_with({{pool, test::pool_entry(manager, 500)}});
  auto outputs = compute_pool_coinbase_outputs(c, *registry, blocks, pool, 1'000);
  ASSERT_TRUE(outputs.ok()) << outputs.error().full_text();
  const std::vector<chain::TxOut> expected = {
      chain::TxOut{50, orv::test::fixed_key(7).p2pkh()},
      chain::TxOut{633, orv::test::fixed_key(a).p2pkh()},
      chain::TxOut{317, orv::test::fixed_key(b).p2pkh()}};
  EXPECT_EQ(*outputs, expected);
  auto unknown = compute_pool_coinbase_outputs(c, *registry, blocks, test::pool_id_of(0xBB), 1'000);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "unknown pool_id for payout");
}

}  // namespace
}  // namespace orv::protocols
