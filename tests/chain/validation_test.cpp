/*
 * Tests the replay of a whole chain from genesis, the contextual check of a single block and the
 * connecting of a block to its parents, mostly by comparing exact error texts. Many of the tests
 * share one 60-block chain that is built once and handed out as const; they copy its blocks or its
 * coin set, change one thing and replay. The replay takes the stored coin set as well as the
 * blocks, so a case can fail on a block rule or on the final comparison of sets. The clock, the
 * protocol rules and the cancel token reach the code under test through scoped objects, which must
 * stay alive until the call returns.
 */
#include "chain/validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "chain/difficulty.h"
#include "chain/epochs.h"
#include "chain/genesis.h"
#include "records/hashing.h"
#include "config/config.h"
#include "config/load_config.h"
#include "protocols/protocol_rules_provider.h"
#include "support/chain_builder.h"
#include "util/clock.h"
#include "util/environment.h"
#include "util/operation_context.h"

namespace orv::chain {
namespace {

using test::ChainBuilder;
using test::fixed_key;

// 60 blocks: coinbases to key 1 until they mature, then spends between keys 1..4 in most
// blocks, some with fees, one spending an output created earlier in its own block.
const ChainBuilder& fixture_chain() {
  // Built on first use and never deleted, so no destructor runs at exit and later tests reuse the
  // same object. The lambda returns a pointer, which is why it uses EXPECT: the ASSERT macros need
  // a function that returns void.
  static const ChainBuilder* const builder = []() -> ChainBuilder* {
    auto* b = new ChainBuilder(test::regtest_test_config());
    const auto& k1 = fixed_key(1);
    const auto& k2 = fixed_key(2);
    const auto& k3 = fixed_key(3);
    const auto& k4 = fixed_key(4);
    EXPECT_TRUE(b->mine_empty_blocks(12, k1).ok());
    // Genesis has height 0 and the empty blocks take 1 to 12, so i = 0 builds block 13 and i = 46
    // builds block 59, the tip.
    for (int i = 0; b->next_height() < 60; ++i) {
      b->pay_coinbase_to(i % 2 ? k2 : k1);
      EXPECT_TRUE(b->add_spend(k1, k2, 3'0000'0000, 1000).ok());
      // The empty blocks paid key 1 alone, so key 2 gets its first coin from the spend in block 13
      // and starts paying others one block later.
      if (i > 0) {
        EXPECT_TRUE(b->add_payments(k2, {{&k3, 1'0000'0000}, {&k4, 5000}}, 250).ok());
      }
      // With i = 5 this is block 18. The order of adding matters here: the spending transaction
      // has to stand behind the one whose output it takes.
      if (i == 5) {
        // k3 spends what k2 paid it in this same block.
        auto paid = b->add_spend(k2, k3, 7000, 0);
        EXPECT_TRUE(paid.ok());
        Transaction chained;
        chained.version = 1;
        // Output 0 of the payment above holds the 7000 atoms for k3. Paying on 6000 of them leaves
        // a fee of 1000.
        chained.inputs.push_back({OutPoint{compute_txid(*paid), 0}, {}, 0xFFFFFFFF});
        chained.outputs.push_back({6000, k4.p2pkh()});
        // The script passed here is that of the output being spent, hence k3's and not k4's.
        // Signing comes after the inputs and outputs are filled in.
        test::sign_input(chained, 0, k3, k3.p2pkh());
        b->add_transaction(chained);
      }
      EXPECT_TRUE(b->mine_block().ok());
    }
    return b;
  }();
  return *builder;
}

// Flattens the result to a string, with "ok" for success, so that one EXPECT_EQ covers both
// outcomes and prints the real error when they differ.
std::string replay_error(const std::vector<Block>& blocks, const UtxoSet& utxos,
                         const config::Config& config) {
  Status s = validate_chain_from_genesis(blocks, utxos, config, unix_time_now());
  return s.ok() ? "ok" : s.error().full_text();
}

TEST(ValidateChainFromGenesis, FixtureChainWithSpendsReplays) {
  const auto& b = fixture_chain();
  // Other tests rely on this size: 59 as the tip height, and activation heights of 30 and 1000 as
  // reached and not reached.
  ASSERT_EQ(b.blocks().size(), 60u);
  EXPECT_EQ(replay_error(b.blocks(), b.utxos(), b.config()), "ok");
}

// Each case changes the tip block of the fixture (it holds spends and fees) and expects its
// own text from the replay.
struct TipMutation {
  const char* name;
  // Gets a private copy of the tip to edit in place. The config is there for cases that derive
  // their value from a consensus limit.
  std::function<void(Block&, const config::Config&)> mutate;
  std::string expected;
};

// A transaction of key 2 spending the first output of `blk`'s first transaction after the
// coinbase, paying `value` to key 4.
Transaction spend_of_first_payment(const Block& blk, uint64_t value) {
  Transaction spend;
  spend.version = 1;
  spend.inputs.push_back({OutPoint{compute_txid(blk.transactions[1]), 0}, {}, 0xFFFFFFFF});
  spend.outputs.push_back({value, fixed_key(4).p2pkh()});
  test::sign_input(spend, 0, fixed_key(2), fixed_key(2).p2pkh());
  return spend;
}

TEST(ValidateChainFromGenesis, EveryMutationOfTheTipFailsWithItsOwnText) {
  const auto& b = fixture_chain();
  const uint32_t tip = static_cast<uint32_t>(b.blocks().size() - 1);
  // The cases index transactions[1] and add or remove entries around it, so the tip needs its
  // coinbase and at least two spends.
  ASSERT_GE(b.blocks().back().transactions.size(), 3u);
  // Taken from the untouched tip, since the double-spend case must name the coin that the first
  // spend has already used up.
  const OutPoint tip_spent = b.blocks().back().transactions[1].inputs[0].previous_output;

  // A case that edits the transactions ends with reseal_block, so that the replay gets past the
  // merkle root and reaches the rule under test. The bits, merkle root and version cases leave the
  // nonce as it was, so their hash may miss the target too; the text expected is still that of the
  // changed field.
  const std::vector<TipMutation> cases = {
      {"prev hash",
       [](Block& blk, auto&) {
         // Flipping a bit guarantees a different hash. Mining again keeps the proof of work valid,
         // so only the link to the parent is wrong.
         blk.header.prev_block_hash[0] ^= 1;
         test::mine_header(blk.header);
       },
       "bad prev hash"},
      {"bits", [](Block& blk, auto&) { blk.header.bits = 0x207ffffe; },
       "bad bits: expected 0x207fffff, got 0x207ffffe"},
      {"merkle root", [](Block& blk, auto&) { blk.header.merkle_root[5] ^= 0x80; },
       "merkle mismatch"},
      {"proof of work",
       [](Block& blk, auto&) {
         auto target = compact_to_target_bytes(blk.header.bits).value();
         // Searches for a nonce that fails. The target of 0x207fffff lets about half of all hashes
         // through, so a few steps are enough.
         do ++blk.header.nonce;
         while (hash_meets_target(block_header_hash(blk.header), target));
       },
       "insufficient PoW"},
      {"future time",
       [](Block& blk, const config::Config& c) {
         // One second past the present plus the allowance, the smallest step over the limit.
         blk.header.time = static_cast<uint32_t>(wall_clock()->now_unix_secs()) +
                           c.consensus.max_future_time_secs + 1;
         test::mine_header(blk.header);
       },
       "future timestamp"},
      {"second coinbase",
       [](Block& blk, auto&) {
         Transaction extra = blk.transactions.front();
         // The extra byte changes the txid. A plain copy of the coinbase would also be a duplicate
         // transaction, and the case could not tell the two rules apart.
         extra.inputs[0].signature_script.push_back(0x42);
         blk.transactions.insert(blk.transactions.begin() + 1, extra);
         test::reseal_block(blk);
       },
       "extra coinbase"},
      {"duplicate txid",
       [](Block& blk, auto&) {
         blk.transactions.push_back(blk.transactions[1]);
         test::reseal_block(blk);
       },
       "duplicate txid"},
      {"missing coinbase",
       [](Block& blk, auto&) {
         blk.transactions.erase(blk.transactions.begin());
         test::reseal_block(blk);
       },
       "missing coinbase"},
      {"coinbase overclaim by one atom",
       [](Block& blk, auto&) {
         // The untouched tip replays, so a refusal at one atom more shows that the builder already
         // claims the full amount allowed.
         blk.transactions.edit()[0].outputs[0].value += 1;
         test::reseal_block(blk);
       },
       "coinbase overclaim"},
      {"version",
       [](Block& blk, auto&) { blk.header.version = 2; },
       "bad block version for Protocol Epoch 1 at #" + std::to_string(tip) +
           ": expected 1, got 2"},
      {"double spend inside the block",
       [](Block& blk, auto&) {
         // The copy keeps the signature made for the old locktime. That does not show in the
         // result, because the missing coin is reported instead.
         Transaction again = blk.transactions[1];
         again.locktime = 7;  // another txid, the same inputs
         blk.transactions.push_back(again);
         test::reseal_block(blk);
       },
       "missing UTXO " + hash32_to_hex(tip_spent.txid) + ":" + std::to_string(tip_spent.vout)},
      {"empty block",
       [](Block& blk, auto&) {
         blk.transactions.clear();
         test::reseal_block(blk);
       },
       "empty block"},
      // Either spend alone passes; only the set differs from the stored one.
      {"a coin the block created spent by one of its transactions",
       [](Block& blk, auto&) {
         // The block rules accept this: the unclaimed remainder goes to fees, and a coinbase may
         // take less than it is allowed. The replayed set then lacks key 2's coin and holds key
         // 4's new one, which the stored set does not.
         blk.transactions.push_back(spend_of_first_payment(blk, 5000));
         test::reseal_block(blk);
       },
       "UTXO mismatch after replay"},
      {"a coin the block created spent by two of its transactions",
       [](Block& blk, auto&) {
         // The 5000 spend takes the coin and the 4000 spend finds it gone. The two amounts keep
         // the txids apart, so the duplicate check stays out of it.
         for (uint64_t value : {5000, 4000}) {
           blk.transactions.push_back(spend_of_first_payment(blk, value));
         }
         test::reseal_block(blk);
       },
       "missing UTXO " + hash32_to_hex(compute_txid(b.blocks().back().transactions[1])) + ":0"},
      {"a coin the block created spent by a transaction before it",
       [](Block& blk, auto&) {
         // The spend is built before the insertion, while index 1 still holds the payment.
         // Afterwards it stands in front of that payment, so the coin does not exist yet when it
         // is looked up.
         blk.transactions.insert(blk.transactions.begin() + 1, spend_of_first_payment(blk, 5000));
         test::reseal_block(blk);
       },
       "missing UTXO " + hash32_to_hex(compute_txid(b.blocks().back().transactions[1])) + ":0"},
  };
  // The spends above take the tip's first payment, to key 2.
  ASSERT_EQ(b.blocks().back().transactions[1].outputs[0].script_pubkey, fixed_key(2).p2pkh());
  for (const auto& c : cases) {
    // A fresh copy for each case keeps a mutation from reaching the next case or the shared
    // fixture.
    std::vector<Block> blocks = b.blocks();
    c.mutate(blocks.back(), b.config());
    EXPECT_EQ(replay_error(blocks, b.utxos(), b.config()), c.expected) << c.name;
  }
}

TEST(ValidateChainFromGenesis, GenesisAndStoredSetMustMatch) {
  const auto& b = fixture_chain();
  std::vector<Block> blocks = b.blocks();
  blocks[0].header.nonce += 1;
  EXPECT_EQ(replay_error(blocks, b.utxos(), b.config()), "genesis mismatch");
  EXPECT_EQ(replay_error({}, {}, b.config()), "genesis mismatch");
  // Genesis alone matches an empty stored set, so its outputs are not counted as spendable coins.
  EXPECT_EQ(replay_error({b.blocks()[0]}, {}, b.config()), "ok");

  // Four stored sets, each one step away from the true one: a coin too many, a wrong height, a
  // flipped coinbase flag and a coin too few. Together they show that the comparison looks in both
  // directions and inside the entries, not just at the outpoints.
  auto some = b.utxos().begin();
  UtxoSet extra = b.utxos();
  extra.emplace(OutPoint{Hash32{}, 7}, some->second);
  UtxoSet other_height = b.utxos();
  other_height.begin()->second.height += 1;
  UtxoSet other_flag = b.utxos();
  other_flag.begin()->second.is_coinbase = !other_flag.begin()->second.is_coinbase;
  UtxoSet missing = b.utxos();
  missing.erase(missing.begin());
  for (const UtxoSet* stored : {&extra, &other_height, &other_flag, &missing}) {
    EXPECT_EQ(replay_error(b.blocks(), *stored, b.config()), "UTXO mismatch after replay");
  }
  EXPECT_EQ(replay_error({b.blocks()[0]}, b.utxos(), b.config()), "UTXO mismatch after replay");
}

TEST(ValidateChainFromGenesis, CancelledOperationStopsTheReplay) {
  const auto& b = fixture_chain();
  CancelToken token;
  // Set before the replay starts. The replay is given no token as an argument; it finds this one
  // through the operation context that `scope` installs.
  token.set();
  OperationScope scope(OperationContext{std::nullopt, token, std::nullopt});
  EXPECT_EQ(replay_error(b.blocks(), b.utxos(), b.config()), "mining operation cancelled");
}

TEST(CheckBlockContextual, LeavesTheGivenSetAndGivesTheTxids) {
  const auto& b = fixture_chain();
  const auto& blocks = b.blocks();
  const size_t h = blocks.size() - 1;
  // The UTXO set before the tip: replay the prefix into a fresh set.
  UtxoSet before;
  // Starts at 1 because genesis adds no coins. For block i the span holds blocks 0 to i - 1, its
  // full ancestry, and each call applies the block to `before`. It stops at 58, leaving the tip
  // unconnected.
  for (size_t i = 1; i < h; ++i) {
    ASSERT_TRUE(validate_and_connect_block(std::span(blocks).first(i), blocks[i], before,
                                           b.config(), unix_time_now())
                    .ok());
  }
  // Connecting a block changes the set it is given, whereas this check must only read it; the copy
  // is what proves that.
  const UtxoSet copy = before;
  auto txids = check_block_contextual(blocks[h], before, block_header_hash(blocks[h - 1].header),
                                      static_cast<uint32_t>(h), 0x207fffff, b.config(),
                                      unix_time_now());
  ASSERT_TRUE(txids.ok()) << txids.error().full_text();
  EXPECT_EQ(before, copy);
  ASSERT_EQ(txids->size(), blocks[h].transactions.size());
  // The returned txids include the coinbase, as the equal sizes above require.
  for (const auto& tx : blocks[h].transactions) EXPECT_TRUE(txids->contains(compute_txid(tx)));
}

TEST(CheckBlockContextual, TransactionLimitAndFutureTimeBoundary) {
  ChainBuilder b(test::regtest_test_config());
  ASSERT_TRUE(b.mine_empty_blocks(11, fixed_key(1)).ok());
  ASSERT_TRUE(b.add_spend(fixed_key(1), fixed_key(2), 1000).ok());
  // The block is assembled but not mined into the chain, so b.utxos(), the last header and
  // next_height() still describe the state just before it.
  Block block = b.assemble().value();
  const Hash32 prev = block_header_hash(b.blocks().back().header);
  const uint32_t h = b.next_height();

  auto check = [&](const Block& blk, const config::Config& c, uint32_t now) {
    auto r = check_block_contextual(blk, b.utxos(), prev, h, 0x207fffff, c, now);
    return r.ok() ? std::string("ok") : r.error().full_text();
  };
  config::Config one_tx = b.config();
  // The block holds a coinbase and one spend, two transactions against a limit of one. The
  // coinbase counts.
  one_tx.consensus.max_block_transactions = 1;
  EXPECT_EQ(check(block, one_tx, unix_time_now()), "too many block transactions");

  // The present is the caller's: the check reads no clock of its own.
  const uint32_t max_future = b.config().consensus.max_future_time_secs;
  // The latest allowed time is now + max_future. With now = time - max_future that is exactly the
  // block's time, which passes; with now one second earlier the limit falls one second short.
  EXPECT_EQ(check(block, b.config(), block.header.time - max_future), "ok");
  EXPECT_EQ(check(block, b.config(), block.header.time - max_future - 1), "future timestamp");
  {
    auto stopped = std::make_shared<ManualClock>();
    // Swaps the wall clock for another one. An answer that stays "ok" shows that only the `now`
    // argument counts.
    ScopedEnvironment env([&](Environment& e) { e.wall_clock = stopped; });
    EXPECT_EQ(check(block, b.config(), block.header.time - max_future), "ok");
  }
  // The limit saturates instead of wrapping, at 1970 (what a clock before it reads as) and at
  // the largest u32 second (what a clock past 2106 reads as).
  config::Config far = b.config();
  far.consensus.max_future_time_secs = std::numeric_limits<uint32_t>::max();
  EXPECT_EQ(check(block, far, 0), "ok");
  EXPECT_EQ(check(block, far, std::numeric_limits<uint32_t>::max()), "ok");
  Block late = block;
  // This is the block that exposes wrapping. In 32 bits 4294967295 + 4294967295 wraps to
  // 4294967294, one less than this header's time, and the block would be refused. The ordinary
  // block above lies below both limits and could not tell.
  late.header.time = std::numeric_limits<uint32_t>::max();
  EXPECT_EQ(check(late, far, std::numeric_limits<uint32_t>::max()), "ok");
}

// A provider that answers like the inactive one except where a test says otherwise.
class ScriptedRules : public ProtocolRules {
 public:
  // Given as the answer for any outputs and any height, so a non-zero value applies to every
  // transaction that is asked about.
  uint64_t burn = 0, ons_fee = 0, library_fee = 0, swap_fee = 0;
  std::string failing_block_rule;
  std::string also_failing;  // a second rule refusing the same block

  Result<uint64_t> check_infusion_marker_rule(const config::Config&, std::span<const TxOut>,
                                              uint32_t) const override { return burn; }
  Result<uint64_t> ons_miner_split_fee(const config::Config&, std::span<const TxOut>,
                                       uint32_t) const override { return ons_fee; }
  Result<uint64_t> check_library_fees(const config::Config&, std::span<const TxOut>,
                                      uint32_t) const override { return library_fee; }
  Result<uint64_t> vuk_swap_protocol_fee(const config::Config&, std::span<const TxOut>,
                                         uint32_t) const override { return swap_fee; }
  // The block rules below all answer through this function, each under its own fixed name. The two
  // fields are treated alike, so which of them holds a name has no effect on the order of errors.
  Status rule(const char* name) const {
    if (failing_block_rule == name || also_failing == name) {
      return Error(std::string(name) + " refused");
    }
    return {};
  }
  Status validate_block_ons_rules(std::span<const Transaction>, const ProtocolStateBase&, uint32_t,
                                  const config::Config&) const override { return rule("ons"); }
  Status validate_block_vuk_rules(std::span<const Transaction>, std::span<const Block>,
                                  const ProtocolStateBase&,
                                  const UtxoSet&, uint32_t,
                                  const config::Config&) const override { return rule("vuk"); }
  Status validate_block_vuk_sale_rules(std::span<const Transaction>, const ProtocolStateBase&,
                                       const UtxoSet&, uint32_t,
                                       const config::Config&) const override {
    return rule("sale");
  }
  Status validate_block_pool_rules(std::span<const Transaction>, std::span<const Block>,
                                   const ProtocolStateBase&,
                                   const UtxoSet&, uint32_t,
                                   const config::Config&) const override { return rule("pool"); }
  Status validate_block_library_rules(const Block&, const ProtocolStateBase&, const UtxoSet&,
                                      uint32_t, const config::Config&) const override {
    return rule("library");
  }
  Status validate_block_governance_rules(std::span<const Transaction>, const ProtocolStateBase&,
                                         const UtxoSet&, uint32_t,
                                         const config::Config&) const override {
    return rule("governance");
  }
};

TEST(ValidateChainFromGenesis, ProtocolRulesDecideThroughTheInstalledProvider) {
  const auto& b = fixture_chain();
  // The tip's spends pay 1000 and 250 atoms of fee.
  struct Case {
    std::function<void(ScriptedRules&)> set;
    std::string expected;
  };
  // Adding 1 to this wraps to 0 in 64 bits, a required fee that any transaction would meet; hence
  // the overflow case expects an error of its own.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The numbers sit one atom over the 1000-atom fee. The extra fees are added up: 600 + 401 =
  // 1001. A burn is taken off what the miner gets: 1000 - 400 = 600, one less than the 601
  // required.
  const std::vector<Case> cases = {
      {[](ScriptedRules&) {}, "ok"},
      {[](ScriptedRules& r) { r.burn = 1001; },
       "ORV melt burn exceeds transaction input-output delta"},
      {[](ScriptedRules& r) { r.ons_fee = 600; r.library_fee = 401; },
       "miner fee underpayment: required 1001 atoms as block fee, got 1000"},
      {[](ScriptedRules& r) { r.burn = 400; r.swap_fee = 601; },
       "miner fee underpayment: required 601 atoms as block fee, got 600"},
      {[=](ScriptedRules& r) { r.library_fee = max; r.swap_fee = 1; }, "extra miner fee overflow"},
      {[](ScriptedRules& r) { r.failing_block_rule = "pool"; }, "pool refused"},
      {[](ScriptedRules& r) { r.failing_block_rule = "governance"; }, "governance refused"},
  };
  for (const auto& c : cases) {
    auto rules = std::make_shared<ScriptedRules>();
    c.set(*rules);
    // Lives for one iteration, so no case sees the provider of the one before.
    ScopedEnvironment env([&](Environment& e) { e.protocol_rules = rules; });
    EXPECT_EQ(replay_error(b.blocks(), b.utxos(), b.config()), c.expected);
  }
}

// A block that two rules refuse gets the error of the one that comes first, in the network's
// order, from the replay from genesis and from the check block connection makes.
TEST(ValidateChainFromGenesis, OfTwoRefusingBlockRulesTheEarlierOnesErrorIsTheBlocks) {
  const auto& b = fixture_chain();
  // Must match the order in which validation calls the rules. A changed call order fails the pairs
  // it swaps, and such a change would alter which error a block gets.
  const std::vector<std::string> order = {"ons", "vuk", "sale", "pool", "library", "governance"};
  auto genesis = new_chain_from_genesis(b.config());
  ASSERT_TRUE(genesis.ok());
  for (size_t earlier = 0; earlier < order.size(); ++earlier) {
    // Six rules give 5 + 4 + 3 + 2 + 1 = 15 pairs, each tested with both rules refusing.
    for (size_t later = earlier + 1; later < order.size(); ++later) {
      auto rules = std::make_shared<ScriptedRules>();
      rules->failing_block_rule = order[later];
      rules->also_failing = order[earlier];
      ScopedEnvironment env([&](Environment& e) { e.protocol_rules = rules; });
      const std::string expected = order[earlier] + " refused";
      EXPECT_EQ(replay_error(b.blocks(), b.utxos(), b.config()), expected) << order[later];
      // The rules refuse every block: the first above genesis, as block connection checks it.
      UtxoSet utxos = *genesis->utxos;
      auto connected = validate_and_connect_block(std::span(b.blocks()).first(1), b.blocks()[1],
                                                  utxos, b.config(), *rules, unix_time_now());
      ASSERT_FALSE(connected.ok());
      EXPECT_EQ(connected.error().full_text(), expected) << order[later];
    }
  }
}

TEST(InactiveProtocolRules, PassWhileNothingIsActiveAndRefuseOnceSomethingIs) {
  const auto& b = fixture_chain();
  config::Config later = b.config();
  // A protocol counts as active only when it is enabled and its height is reached. Each of the two
  // protocols here meets one of these conditions.
  later.library.enabled = true;
  later.library.activation_height = 1000;  // scheduled, not reached
  later.ons.activation_height = 1;         // reached, but disabled
  EXPECT_EQ(replay_error(b.blocks(), b.utxos(), later), "ok");

  config::Config active = later;
  // Height 30 lies inside the 60 blocks. Blocks 1 to 29 still pass and the error names #30, so the
  // activation height itself is already active.
  active.library.activation_height = 30;
  EXPECT_EQ(replay_error(b.blocks(), b.utxos(), active),
            "Library is active at block #30 but its block rules are not installed");
}

// The shipped regtest file is what a new user mines with: its chain must grow past genesis
// under the protocol rules the daemon installs, since it switches protocols on at block 1.
TEST(ValidateChainFromGenesis, ShippedRegtestConfigurationAcceptsMinedBlocks) {
  auto shipped = config::load_config(std::string(ORV_SOURCE_DIR) + "/config/regtest.toml");
  ASSERT_TRUE(shipped.ok()) << shipped.error().full_text();
  // Stays in place through both the mining and the replay, so the chain is judged by the same
  // rules throughout.
  ScopedEnvironment env(
      [](Environment& e) { e.protocol_rules = protocols::protocol_rules_provider(); });
  ChainBuilder b(*shipped);
  ASSERT_TRUE(b.mine_empty_blocks(3, fixed_key(1)).ok());
  EXPECT_EQ(replay_error(b.blocks(), b.utxos(), *shipped), "ok");
}

TEST(ValidateAndConnectBlock, MainnetMedianTimeRuleFromHeight100000) {
  config::Config mainnet = test::regtest_test_config();
  mainnet.network.name = "mainnet";
  // Indices 0 to kAsertActivationHeight - 1, so the block under test lands exactly on the
  // activation height. The headers carry just bits and time and are not linked by hash, which is
  // enough because the median rule is decided first.
  std::vector<Block> prefix(kAsertActivationHeight);
  uint32_t time = 1'700'000'000;
  for (auto& blk : prefix) {
    blk.header.bits = kAsertPowLimitBits;
    blk.header.time = (time += 60);
  }
  // The median of the last 11 times is the 6th from the end.
  const uint32_t mtp = prefix[prefix.size() - 6].header.time;
  Block block;
  block.header.version = 3;
  auto run = [&](uint32_t t) {
    block.header.time = t;
    UtxoSet utxos;
    auto r = validate_and_connect_block(prefix, block, utxos, mainnet, unix_time_now());
    return r.ok() ? std::string("ok") : r.error().full_text();
  };
  const std::string kText =
      "HF133 timestamp must be greater than the median of the previous 11 blocks";
  EXPECT_EQ(run(mtp), kText);
  EXPECT_EQ(run(mtp - 1), kText);
  // One second later the rule passes and the block checks take over.
  EXPECT_EQ(run(mtp + 1), "empty block");
}

TEST(ChainMutex, PoisonedErrorText) {
  PoisonMutex mutex("chain");
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.ok());
    guard->poison();
    // The guard is moved into the error function; the call at the end makes the same text without
    // one.
    EXPECT_EQ(chain_mutex_poisoned_error(std::move(guard).value()).full_text(),
              "chain mutex poisoned");
  }
  // The poison stays with the mutex after the guard is gone, so a later lock() reports failure.
  EXPECT_FALSE(mutex.lock().ok());
  EXPECT_EQ(chain_mutex_poisoned_error().full_text(), "chain mutex poisoned");
}

}  // namespace
}  // namespace orv::chain
