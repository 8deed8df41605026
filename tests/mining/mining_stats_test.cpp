/*
 * Builds small in-memory chains by hand, runs the mining statistics over them and compares the
 * resulting JSON with figures worked out beforehand. The blocks carry just what the statistics are
 * checked on: a coinbase, a time, a version and a transaction count. In these chains the first
 * block stands for genesis and stays outside the window, so the figures start at height 1. The
 * later tests turn to labels: a block is credited to a pool, to a payout address or to "unknown",
 * depending on its coinbase. The last test feeds raw scripts straight to the compatibility label
 * decoder.
 */
#include "mining/mining_stats.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/address.h"
#include "records/hashing.h"
#include "mining/block_template.h"
#include "mining/mining_job.h"
#include "protocols/pool_block_tag_cases.h"
#include "support/chain_builder.h"

namespace orv::mining {
namespace {

// The prefix has to equal the "orv" that the tests pass to key.address(), because expected solo
// labels are compared as complete address strings.
config::Config stats_config() {
  config::Config c = test::regtest_test_config();
  c.network.address_prefix = "orv";
  return c;
}

// The builder's result is dereferenced unchecked, so a key must give an address the builder
// accepts. Height and value are the same for each block, which means blocks paying one key differ
// by header alone.
chain::Transaction solo_coinbase(const test::TestKey& key) {
  return *build_coinbase_transaction(1, 50, key.address("orv"), 0);
}

// Sets neither a previous hash nor a merkle root, so the result serves for statistics and not for
// validation. The extra transactions are empty: their presence is enough to stop the block from
// counting as coinbase-only.
chain::Block block_with(chain::Transaction coinbase, uint32_t time, uint32_t version = 1,
                        size_t extra_txs = 0) {
  chain::Block b;
  b.header.time = time;
  b.header.version = version;
  b.transactions.push_back(std::move(coinbase));
  for (size_t i = 0; i < extra_txs; ++i) b.transactions.push_back(chain::Transaction{});
  return b;
}

// Genesis, then blocks paying `keys[i]` at the given times.
std::vector<chain::Block> chain_of(const std::vector<const test::TestKey*>& keys,
                                   const std::vector<uint32_t>& times) {
  // Genesis pays key 9, which the tests here never use as a miner, so a genesis block counted by
  // mistake would show up as an additional label. keys[i] lands at height i + 1, and `times` must
  // have at least as many entries as `keys`.
  std::vector<chain::Block> blocks{block_with(solo_coinbase(test::fixed_key(9)), 1000)};
  for (size_t i = 0; i < keys.size(); ++i) blocks.push_back(block_with(solo_coinbase(*keys[i]), times[i]));
  return blocks;
}

TEST(MiningStats, GenesisOnlyIsAnEmptyWindow) {
  const auto blocks = chain_of({}, {});
  const nlohmann::json s = compute_mining_stats(stats_config(), blocks, 256);
  EXPECT_EQ(s["window_blocks"], 0);
  EXPECT_EQ(s["from_height"], 0);
  EXPECT_EQ(s["to_height"], 0);
  EXPECT_TRUE(s["distribution"].empty());
  EXPECT_EQ(s["hhi"], 0.0);
  EXPECT_EQ(s["effective_label_count"], 0.0);
  EXPECT_EQ(s["top_label_share_percent"], 0.0);
  EXPECT_EQ(s["coinbase_only_percent"], 0.0);
  EXPECT_EQ(s["interval_seconds"], nlohmann::json({{"average", 0.0}, {"median", 0}, {"p90", 0}}));
  EXPECT_EQ(s["tip_hash"], chain::hash32_to_hex(chain::block_header_hash(blocks[0].header)));
  EXPECT_EQ(s["ok"], true);
  EXPECT_EQ(s["network"], "regtest");

  // With no blocks at all there is no header to hash, so the tip is 64 zeros, where the
  // genesis-only chain above gives the real hash of its genesis header.
  const auto [tip, none] = compute_mining_stats_at_tip(stats_config(), 256, {});
  EXPECT_EQ(tip, std::string(64, '0'));
  EXPECT_EQ(none["tip_hash"], tip);
  EXPECT_EQ(none["window_blocks"], 0);
  // The keys in ascending byte order, as the object is written.
  std::vector<std::string> keys;
  for (auto it = none.begin(); it != none.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Pins the number of top-level fields: adding or removing one has to be matched here.
  EXPECT_EQ(keys.size(), 18u);
}

// Checks how a requested window is fitted to the chain: raised to at least 1, capped at 4096 and
// cut to the blocks above genesis.
TEST(MiningStats, WindowBounds) {
  std::vector<const test::TestKey*> keys(5000, &test::fixed_key(1));
  std::vector<uint32_t> times(5000);
  for (uint32_t i = 0; i < 5000; ++i) times[i] = 2000 + 60 * i;
  const auto long_chain = chain_of(keys, times);
  // Takes the first 11 keys, so the tip is at height 11; the surplus entries of `times` are never
  // read.
  const auto short_chain = chain_of({keys.begin(), keys.begin() + 11}, times);
  struct Case {
    const std::vector<chain::Block>* blocks;
    uint64_t requested;
    uint64_t window_blocks, from, to;
  };
  // The first height is tip - window + 1. A request for 3 at tip 11 gives 9 to 11, and a request
  // for 0 is treated as 1 and gives 11 alone. A request for 100000 at tip 5000 is capped at 4096
  // and starts at 905.
  const Case cases[] = {{&short_chain, 256, 11, 1, 11},
                        {&short_chain, 0, 1, 11, 11},
                        {&short_chain, 3, 3, 9, 11},
                        {&long_chain, 100000, 4096, 5000 - 4095, 5000}};
  for (const Case& c : cases) {
    const nlohmann::json s = compute_mining_stats(stats_config(), *c.blocks, c.requested);
    // The request is reported as it was given, before any clamping: 0 stays 0 although one block
    // is measured.
    EXPECT_EQ(s["requested_window"], c.requested);
    EXPECT_EQ(s["window_blocks"], c.window_blocks) << c.requested;
    EXPECT_EQ(s["from_height"], c.from) << c.requested;
    EXPECT_EQ(s["to_height"], c.to);
  }
}

TEST(MiningStats, ConcentrationFigures) {
  const test::TestKey& a = test::fixed_key(1);
  const test::TestKey& b = test::fixed_key(2);
  std::vector<uint32_t> times(10);
  for (uint32_t i = 0; i < 10; ++i) times[i] = 2000 + 60 * i;

  const nlohmann::json one =
      compute_mining_stats(stats_config(), chain_of(std::vector<const test::TestKey*>(10, &a), times), 256);
  ASSERT_EQ(one["distribution"].size(), 1u);
  EXPECT_EQ(one["distribution"][0]["share"], 1.0);
  EXPECT_EQ(one["distribution"][0]["share_percent"], 100.0);
  EXPECT_EQ(one["distribution"][0]["label"], chain::address_to_string(a.address("orv")));
  EXPECT_EQ(one["distribution"][0]["label_type"], "solo");
  EXPECT_EQ(one["distribution"][0]["coinbase_only_blocks"], 10);
  EXPECT_EQ(one["hhi"], 1.0);
  // The scale is 10000 for a single label, whatever the key's suffix suggests.
  EXPECT_EQ(one["hhi_1000"], 10000.0);
  EXPECT_EQ(one["effective_label_count"], 1.0);
  EXPECT_EQ(one["top_label_share_percent"], 100.0);
  EXPECT_EQ(one["unique_payout_labels"], 1);

  const nlohmann::json two = compute_mining_stats(
      stats_config(), chain_of({&a, &b, &a, &b, &a, &b, &a, &b, &a, &b}, times), 256);
  ASSERT_EQ(two["distribution"].size(), 2u);
  EXPECT_EQ(two["hhi"], 0.5);
  EXPECT_EQ(two["effective_label_count"], 2.0);
  // Both labels have five blocks, so the count cannot order them; the tie is settled by ascending
  // label.
  EXPECT_LT(two["distribution"][0]["label"].get<std::string>(),
            two["distribution"][1]["label"].get<std::string>());
  EXPECT_EQ(two["top_label_share_percent"], 50.0);
}

TEST(MiningStats, IntervalsVersionsAndCoinbaseOnly) {
  const test::TestKey& a = test::fixed_key(1);
  std::vector<chain::Block> blocks = chain_of({&a, &a, &a, &a, &a}, {100, 110, 130, 160, 200});
  const nlohmann::json s = compute_mining_stats(stats_config(), blocks, 256);
  // Genesis has time 1000 and block 1 has time 100, but that step is not an interval of the
  // window. The intervals are 10, 20, 30 and 40, averaging 100 / 4 = 25; counting the genesis step
  // as 0 would give 20.
  EXPECT_EQ(s["interval_seconds"]["average"], 25.0);
  // With an even number of intervals the median is the upper of the two middle values, 30 out of
  // 20 and 30, not their mean.
  EXPECT_EQ(s["interval_seconds"]["median"], 30);
  EXPECT_EQ(s["interval_seconds"]["p90"], 40);

  // A time below its predecessor's counts 0; versions counted in ascending order.
  blocks = {block_with(solo_coinbase(a), 0), block_with(solo_coinbase(a), 500, 2, 1),
            block_with(solo_coinbase(a), 400, 1), block_with(solo_coinbase(a), 460, 2)};
  const nlohmann::json t = compute_mining_stats(stats_config(), blocks, 256);
  EXPECT_EQ(t["interval_seconds"]["median"], 60);  // intervals 0 and 60
  EXPECT_EQ(t["interval_seconds"]["average"], 30.0);
  // Genesis is also version 1, so a count of 1 for that version shows that it is left out here as
  // well.
  EXPECT_EQ(t["block_versions"], nlohmann::json::parse(
                                     R"([{"blocks":1,"version":1},{"blocks":2,"version":2}])"));
  // The block at time 500 has one extra transaction, which leaves two of the three counted blocks.
  EXPECT_EQ(t["coinbase_only_blocks"], 2);
  EXPECT_NEAR(t["coinbase_only_percent"].get<double>(), 200.0 / 3, 1e-9);
}

TEST(MiningStats, PoolLabelsFromBothCoinbaseFormsAndUnknown) {
  chain::Hash32 pool{};
  pool[0] = 0x5A;
  chain::Transaction plain = build_pool_coinbase_transaction(1, {{50, {0x51}}}, pool, 0, 0);
  chain::Transaction compat = build_pool_coinbase_transaction(1, {{50, {0x51}}}, pool, 0, 1);
  // Neither the input script nor the output script of this coinbase yields a pool or an address.
  chain::Transaction unknown;
  unknown.inputs.push_back(chain::TxIn{chain::OutPoint::null(), {1, 2, 3}, 0});
  unknown.outputs.push_back(chain::TxOut{50, {0x51}});
  chain::Transaction no_outputs = unknown;
  no_outputs.outputs.clear();
  std::vector<chain::Block> blocks = {block_with(plain, 0), block_with(plain, 10),
                                      block_with(compat, 20), block_with(unknown, 30),
                                      block_with(no_outputs, 40)};
  const nlohmann::json s = compute_mining_stats(stats_config(), blocks, 256);
  // Four blocks are counted and two labels remain: the plain and compat coinbases share one pool
  // label, and the coinbase without outputs joins the unrecognised one under "unknown". At two
  // blocks each, "pool:" sorts before "unknown".
  ASSERT_EQ(s["distribution"].size(), 2u);
  EXPECT_EQ(s["distribution"][0]["label"], "pool:" + chain::hash32_to_hex(pool));
  EXPECT_EQ(s["distribution"][0]["label_type"], "pool");
  EXPECT_EQ(s["distribution"][0]["blocks"], 2);
  EXPECT_EQ(s["distribution"][1]["label"], "unknown");
  EXPECT_EQ(s["distribution"][1]["label_type"], "unknown");
}

// A block counts for a pool exactly when the network's reader finds the pool block tag (or a
// compatibility label names the pool); otherwise it is its payout address's.
TEST(MiningStats, PoolBlockTagIsReadAsTheNetworkReadsIt) {
  const test::TestKey& payee = test::fixed_key(2);
  const std::string pool_label = "pool:" + chain::hash32_to_hex(test::tagged_pool_id());
  for (const test::PoolBlockTagCase& c : test::pool_block_tag_cases()) {
    chain::Transaction coinbase = solo_coinbase(payee);
    // Only the input script changes. The output still pays `payee`, so a pool label can come from
    // nothing but the script, and a script that names no pool must fall back to that address.
    coinbase.inputs[0].signature_script = c.script;
    // The shared cases state whether the block tag names a pool. A script may also satisfy the
    // compatibility decoder, which is asked separately so that the expectation covers both routes.
    const bool compat =
        decode_pool_compat_label(std::vector<chain::Transaction>{coinbase}).has_value();
    const std::vector<chain::Block> blocks = {block_with(solo_coinbase(payee), 0),
                                              block_with(coinbase, 10)};
    const nlohmann::json s = compute_mining_stats(stats_config(), blocks, 256);
    ASSERT_EQ(s["distribution"].size(), 1u) << c.name;
    const bool pool = c.names_pool || compat;
    EXPECT_EQ(s["distribution"][0]["label"],
              pool ? pool_label : chain::address_to_string(payee.address("orv")))
        << c.name;
    EXPECT_EQ(s["distribution"][0]["label_type"], pool ? "pool" : "solo") << c.name;
  }
}

TEST(DecodePoolCompatLabel, Cases) {
  const std::string id(64, 'c');
  struct Case {
    std::string script;
    bool found;
    std::string label;
  };
  // The tag may follow other bytes, spaces around the id and label are trimmed, and the label ends
  // at the next bar. A missing label reads as empty, but an id of 63 characters, an id with a
  // non-hex character, a label with byte 0xFF or a tag without an id gives no result.
  const Case cases[] = {
      {"xxPOOLCOMPAT1|" + id + "|melt", true, "melt"},
      {"POOLCOMPAT1| " + id + " | share-bootstrap |more", true, "share-bootstrap"},
      {"POOLCOMPAT1|" + id, true, ""},
      {"POOLCOMPAT1|" + id.substr(1) + "|melt", false, ""},
      {"POOLCOMPAT1|" + std::string(63, 'c') + "z|melt", false, ""},
      {"POOLCOMPAT1|" + id + "|\xff", false, ""},
      {"POOLBLOCK1|" + id, false, ""},
      {"POOLCOMPAT1", false, ""},
  };
  for (const Case& c : cases) {
    chain::Transaction cb;
    cb.inputs.push_back(chain::TxIn{chain::OutPoint::null(),
                                    chain::Bytes(c.script.begin(), c.script.end()), 0});
    const std::vector<chain::Transaction> txs{cb};
    auto got = decode_pool_compat_label(txs);
    ASSERT_EQ(got.has_value(), c.found) << c.script;
    if (got) {
      EXPECT_EQ(got->label, c.label);
      EXPECT_EQ(chain::hash32_to_hex(got->pool_id), id);
    }
  }
  // The decoder must check for a first transaction and a first input before it reads a script;
  // both cases give an empty result.
  EXPECT_FALSE(decode_pool_compat_label({}).has_value());
  const std::vector<chain::Transaction> no_inputs(1);
  EXPECT_FALSE(decode_pool_compat_label(no_inputs).has_value());
}

}  // namespace
}  // namespace orv::mining
