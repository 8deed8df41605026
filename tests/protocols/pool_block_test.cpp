/*
 * Covers the path of a pool block: the coinbase script that names the pool, the readers that get
 * the pool or solo payee back out, and the rules that judge payout and shares. The script tests
 * work on bare transactions, while the rule tests share a fixture with a short chain of known
 * shares and judge candidate blocks at height 11. An empty message stands for an accepted block,
 * and otherwise the exact text shows which rule answered first. The last test goes below the block
 * rules, to the split itself.
 */
#include "protocols/pools/pool_block.h"
#include "protocols/vuk/vuk_ledger.h"

#include <gtest/gtest.h>

#include "chain/epochs.h"
#include "chain/script.h"
#include "chain/signature_check_queue.h"
#include "pool_block_tag_cases.h"
#include "pool_fixtures.h"
#include "protocols/pools/pool_share_rules.h"
#include "protocols/pools/pplns.h"
#include "records/address.h"
#include "util/text.h"

namespace orv::protocols {
namespace {

using test::make_share;
using test::message_of;
using test::miner_of;
using test::pool_config;
using test::pool_entry;
using test::pool_id_of;

TEST(PoolCoinbaseScripts, ByteVectors) {
  chain::Hash32 id{};
  id[0] = 0xAB;
  id[31] = 0x01;
  const std::string hex = chain::hash32_to_hex(id);
  // Both numbers are written low byte first: 0x01020304 becomes 04 03 02 01 in four bytes, and the
  // second number takes eight. Readable text follows directly, without a length in front.
  EXPECT_EQ(hex_encode(pool_block_coinbase_script(0x01020304, 0x1122334455667788, id)),
            "04030201" "8877665544332211" + hex_encode(test::bytes_of("/ORV Rure v1.4.8/POOLBLOCK1|" + hex)));
  EXPECT_EQ(hex_encode(pool_compat_coinbase_script(7, 0, id, "share-bootstrap")),
            "07000000" "0000000000000000" +
                hex_encode(test::bytes_of("/ORV Rure v1.8.4/POOLCOMPAT1|" + hex + "|share-bootstrap")));
  EXPECT_EQ(pool_compat_label(PoolTemplateMode::kCompatMelt), "melt");
  EXPECT_EQ(pool_template_mode_text(PoolTemplateMode::kCompatBootstrap), "pool_compat_bootstrap");
}

// The script goes into the input, where the pool reader looks for its tag, and the payouts go into
// the outputs, where the payee reader looks. Each test can therefore vary one and leave the other
// empty.
chain::Transaction coinbase_with(const chain::Bytes& script, std::vector<chain::TxOut> outputs = {}) {
  chain::Transaction tx;
  tx.version = 1;
  tx.inputs.push_back(chain::TxIn{chain::OutPoint::null(), script, 0xFFFFFFFF});
  tx.outputs = std::move(outputs);
  return tx;
}

TEST(PoolCoinbaseReaders, PoolIdAndSoloPayee) {
  for (const orv::test::PoolBlockTagCase& c : orv::test::pool_block_tag_cases()) {
    const std::vector<chain::Transaction> txs = {coinbase_with(c.script)};
    const auto found = coinbase_pool_block_id(txs);
    // Wrapped in an optional so that both branches of the conditional below share a type; a bare
    // hash and nullopt have none in common.
    const std::optional<chain::Hash32> named = orv::test::tagged_pool_id();
    EXPECT_EQ(found, c.names_pool ? named : std::nullopt) << c.name;
  }
  chain::Transaction no_inputs =
      coinbase_with(test::bytes_of("POOLBLOCK1|" + std::string(64, 'a')));
  // The tag was valid until this line, so the missing input is the sole reason for finding no
  // pool. The reader must cope with that, and with an empty transaction list, without touching a
  // first element.
  no_inputs.inputs.clear();
  EXPECT_FALSE(coinbase_pool_block_id(std::vector<chain::Transaction>{no_inputs}).has_value());
  EXPECT_FALSE(coinbase_pool_block_id({}).has_value());

  const chain::Address payee = orv::test::fixed_key(3).address("orv");
  const std::vector<chain::Transaction> solo = {
      coinbase_with({}, {chain::TxOut{5, chain::p2pkh_script(payee.payload)}})};
  EXPECT_EQ(coinbase_payout_address("orv", solo), chain::address_to_string(payee));
  chain::Bytes short_script = chain::p2pkh_script(payee.payload);
  short_script.pop_back();
  // The payee is read from the first output alone: here a good payment stands second, behind a
  // marker, and must not be picked up. In the next case the first script is one byte short of the
  // standard form.
  const std::vector<chain::Transaction> marker_first = {coinbase_with(
      {}, {chain::TxOut{1, test::bytes_of("LIB1|x")}, chain::TxOut{5, chain::p2pkh_script(payee.payload)}})};
  const std::vector<chain::Transaction> short_first = {coinbase_with({}, {chain::TxOut{1, short_script}})};
  EXPECT_FALSE(coinbase_payout_address("orv", marker_first).has_value());
  EXPECT_FALSE(coinbase_payout_address("orv", short_first).has_value());
}

// Each test starts from the same eleven blocks, UTXO set and registry, and judges a block that
// would come next. Pool 0xAA has shares from two miners and a manager fee; pool 0xBB is registered
// with no fee and no shares, so it can stand for an empty window.
class PoolBlockPayout : public ::testing::Test {
 protected:
  void SetUp() override {
    orv::test::ChainBuilder builder(config_);
    ASSERT_TRUE(builder.mine_empty_blocks(8, orv::test::fixed_key(9)).ok());
    // Block 9: key 1 twice, key 2 once, for pool 0xAA.
    builder.add_transaction(make_share(config_, builder.blocks(), {.key = 1, .parent_height = 8}));
    // Key 1 names another parent here, height 7 instead of 8, which makes this a second share and
    // not a repeat of the first.
    builder.add_transaction(make_share(config_, builder.blocks(), {.key = 1, .parent_height = 7}));
    builder.add_transaction(make_share(config_, builder.blocks(), {.key = 2, .parent_height = 8}));
    ASSERT_TRUE(builder.mine_block().ok());
    ASSERT_TRUE(builder.mine_empty_blocks(1, orv::test::fixed_key(9)).ok());
    // Copied out because the builder is local to this function. From here on the chain does not
    // grow, so height 11 stays the next one in each test.
    below_ = builder.blocks();  // heights 0..10
    utxos_ = builder.utxos();
    // Fees are in parts of 10,000: 500 is 5%.
    registry_ = test::registry_with({{pool_id_of(0xAA), pool_entry(miner_of(7, config_), 500)},
                                     {pool_id_of(0xBB), pool_entry(miner_of(8, config_), 0)}});
  }

  // Splits the subsidy of height 11 alone, since the candidate blocks in these tests are built
  // without any fees to add. value() assumes the pool has shares, so ask for 0xAA and not 0xBB.
  std::vector<chain::TxOut> expected_payout(const chain::Hash32& pool) {
    return compute_pool_coinbase_outputs(config_, *registry_, below_, pool,
                                         chain::block_subsidy(config_, 11))
        .value();
  }

  // Takes the configuration as a parameter so that one block can be judged under changed switches,
  // while the chain and registry stay those of the fixture.
  std::string judge(const std::vector<chain::Transaction>& txs, const config::Config& config) {
    return message_of(validate_block_pool_rules(txs, below_, registry_, utxos_, 11, config));
  }
  std::string judge(const std::vector<chain::Transaction>& txs) { return judge(txs, config_); }

  config::Config config_ = pool_config();
  std::vector<chain::Block> below_;
  chain::UtxoSet utxos_;
  std::shared_ptr<const PoolRegistry> registry_;
};

// A pool coinbase is compared output by output, so order, number and amounts all matter. The three
// spoiled copies each change one of these; the first two keep the total intact, which shows that a
// correct sum is not enough.
TEST_F(PoolBlockPayout, PayoutMustBeTheExactSplit) {
  const chain::Bytes pool_script = pool_block_coinbase_script(11, 0, pool_id_of(0xAA));
  const std::vector<chain::TxOut> exact = expected_payout(pool_id_of(0xAA));
  // Manager 5% first, then the miners by address, two thirds and one third of the rest.
  ASSERT_EQ(exact.size(), 3u);
  const uint64_t subsidy = chain::block_subsidy(config_, 11);
  EXPECT_EQ(exact[0].value, subsidy * 500 / 10000);
  // The parts add up to the whole subsidy, so no atom is lost when the shares are rounded.
  EXPECT_EQ(exact[0].value + exact[1].value + exact[2].value, subsidy);

  std::vector<chain::TxOut> reordered = exact;
  std::swap(reordered[1], reordered[2]);
  std::vector<chain::TxOut> padded = exact;
  padded.push_back(chain::TxOut{0, exact[1].script_pubkey});
  std::vector<chain::TxOut> short_one = exact;
  --short_one[1].value;

  // A share carried by the block itself does not count towards that block's payout. Key 1 holds
  // two of three shares below; counting this one would make it three of four, and the payout
  // accepted with it would no longer match.
  const chain::Transaction fresh = make_share(config_, below_, {.key = 1, .parent_height = 10});
  struct Case {
    const char* name;
    std::vector<chain::Transaction> txs;
    const char* expected;
  };
  // The compatibility row names a pool without shares and carries a reordered payout, yet passes:
  // that form is not read as a pool block, so neither problem is looked at.
  const Case cases[] = {
      {"exact payout", {coinbase_with(pool_script, exact)}, ""},
      {"exact payout with a fresh share", {coinbase_with(pool_script, exact), fresh}, ""},
      {"reordered outputs", {coinbase_with(pool_script, reordered)}, "pool coinbase payout mismatch"},
      {"extra zero output", {coinbase_with(pool_script, padded)}, "pool coinbase payout mismatch"},
      {"one atom short", {coinbase_with(pool_script, short_one)}, "pool coinbase payout mismatch"},
      {"pool without window shares",
       {coinbase_with(pool_block_coinbase_script(11, 0, pool_id_of(0xBB)), exact)},
       "pool has no shares in PPLNS window"},
      {"compatibility form is a solo block",
       {coinbase_with(pool_compat_coinbase_script(11, 0, pool_id_of(0xBB), "melt"), reordered)},
       ""},
      {"same share twice", {coinbase_with(pool_script, exact), fresh, fresh}, "duplicate pool share"},
  };
  for (const Case& c : cases) EXPECT_EQ(judge(c.txs), c.expected) << c.name;
}

// Uses a solo coinbase throughout, so no payout check can interfere and each answer depends on the
// shares and the changed setting. A block without pool data passes even where pools are off or not
// yet active.
TEST_F(PoolBlockPayout, SwitchesActivationAndShareCount) {
  const chain::Transaction solo = coinbase_with(test::bytes_of("solo"));
  const chain::Transaction share1 = make_share(config_, below_, {.key = 1, .parent_height = 10});
  const chain::Transaction share2 = make_share(config_, below_, {.key = 2, .parent_height = 10});
  config::Config late = config_;
  // The judged height is 11, so activation at 12 is the closest setting that still refuses.
  late.pools.activation_height = 12;
  config::Config off = config_;
  off.pools.enabled = false;
  config::Config one = config_;
  one.pools.max_share_txs_per_block = 1;
  struct Case {
    const char* name;
    std::vector<chain::Transaction> txs;
    const config::Config* config;
    const char* expected;
  };
  const Case cases[] = {
      {"no pool data passes anywhere", {solo}, &off, ""},
      {"share with pools off", {solo, share1}, &off, "block contains pool data but pooled mining is disabled"},
      {"share before activation", {solo, share1}, &late, "pool protocol data before activation height 12"},
      {"same block without the share", {solo}, &late, ""},
      {"shares at the limit", {solo, share1}, &one, ""},
      {"one share over the limit", {solo, share1, share2}, &one, "too many pool share txs in block"},
  };
  for (const Case& c : cases) EXPECT_EQ(judge(c.txs, *c.config), c.expected) << c.name;
}

// The shares' own signatures verify on the signature queue while the rule runs; each share
// still meets its outcome at the step where it would have verified it, so the first failing
// step of the first failing share is the block's answer at any thread count.
TEST_F(PoolBlockPayout, ShareSignatureRefusalsKeepTheirPlaceInRuleOrder) {
  // The coinbase names no pool, which leaves the share checks as the only source of a refusal.
  const chain::Transaction solo = coinbase_with(test::bytes_of("solo"));
  const chain::Transaction fresh = make_share(config_, below_, {.key = 1, .parent_height = 10});
  // The same share (its duplicate key) with the work hash signed instead.
  const chain::Transaction forged =
      make_share(config_, below_, {.key = 1, .parent_height = 10, .sign_work_hash = true});
  // Another key and another parent, so this share is no duplicate of the others and can fail on
  // its signature alone.
  const chain::Transaction forged_other =
      make_share(config_, below_, {.key = 2, .parent_height = 9, .sign_work_hash = true});
  // Key 3 signs for key 2's address: the key does not fit the miner, a refusal that comes earlier
  // than the signature result.
  const chain::Transaction foreign_key =
      make_share(config_, below_, {.key = 2, .parent_height = 10, .signer = 3});
  const chain::Transaction uncompressed =
      make_share(config_, below_, {.key = 3, .parent_height = 10, .uncompressed = true});
  const std::string bad = "pool share signature verification failed";
  struct Case {
    const char* name;
    std::vector<chain::Transaction> txs;
    std::string expected;
  };
  // Position in the block decides between shares, and the step order decides within one. In
  // {fresh, forged} the second share is both a duplicate and badly signed, and the signature is
  // what gets reported; with the pair of good duplicates placed first, the duplicate wins.
  const Case cases[] = {
      {"good shares, one with the uncompressed key", {solo, fresh, uncompressed}, ""},
      {"bad signature", {solo, forged}, bad},
      {"bad signature before a duplicate pair", {solo, forged_other, fresh, fresh}, bad},
      {"duplicate pair before a bad signature", {solo, fresh, fresh, forged_other},
       "duplicate pool share"},
      {"a duplicate with a bad signature meets the signature first", {solo, fresh, forged}, bad},
      {"a key refusal before a bad signature", {solo, foreign_key, forged},
       "pool share public key does not match miner address"},
      {"two bad signatures", {solo, forged_other, forged}, bad},
  };
  // One thread and four must give the same answers, so a result that depends on which signature
  // finishes first shows up here.
  for (unsigned threads : {1u, 4u}) {
    chain::set_signature_check_threads(threads);
    for (const Case& c : cases) {
      EXPECT_EQ(judge(c.txs), c.expected) << c.name << ", " << threads << " thread(s)";
    }
  }
  // The setting is not tied to this fixture, so it is put back for later tests. The loop uses
  // EXPECT, which carries on after a failure, so this line is still reached then.
  chain::set_signature_check_threads(0);
}

TEST_F(PoolBlockPayout, TwoSpellingsOfOneMinerAreTwoRows) {
  // The network counts shares by the address text as carried: a miner who also writes its
  // address with upper-case digits is paid twice, in two outputs to one script.
  const std::string plain = miner_of(3, config_);
  std::string loud = plain;
  // The first four characters stay as they are and just the letters a to f are raised. Key 3's
  // address needs at least one of them, or both spellings would be equal and there would be
  // nothing to compare.
  for (size_t i = 4; i < loud.size(); ++i) {
    if (loud[i] >= 'a' && loud[i] <= 'f') loud[i] = static_cast<char>(loud[i] - 'a' + 'A');
  }
  PplnsShareCounts counts{{plain, 1}, {loud, 1}};
  // Pool 0xBB takes no manager fee, so the two outputs expected below are the two spellings and no
  // manager row is among them.
  auto payout = compute_pplns_payouts(*registry_, pool_id_of(0xBB), 10, counts).value();
  auto outputs = pplns_payout_outputs(config_.network.address_prefix, payout).value();
  ASSERT_EQ(outputs.size(), 2u);
  // Both spellings decode to one payload and therefore one script. Merging rows by script would
  // change the payout the network expects.
  EXPECT_EQ(outputs[0].script_pubkey, outputs[1].script_pubkey);
}

}  // namespace
}  // namespace orv::protocols
