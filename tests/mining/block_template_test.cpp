/*
 * Checks block templates assembled from a chain and its mempool: which transactions are taken,
 * what the coinbase may claim, and which version, time and byte budget apply. Typically a test
 * mines blocks with the builder, signs spends of mature coins, joins both in a ChainState and
 * assembles. Some go on to add a coinbase, search a nonce and connect the block through storage or
 * the builder. The configuration is changed in place, so a change must come before the call it is
 * meant for. Protocol rules and the wall clock come from a scoped environment, which must be
 * installed before assembly. Where selection depends on txid order, the tests compute that order
 * instead of assuming it.
 */
#include "mining/block_template.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>

#include "chain/difficulty.h"
#include "chain/epochs.h"
#include "chain/protocol_rules.h"
#include "chain/records_json.h"
#include "chain/script.h"
#include "chain/validation.h"
#include "mining/header_hasher.h"
#include "mempool/relay_policy.h"
#include "p2p/wire/wire_message.h"
#include "storage/block_connect.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/load_chain.h"
#include "template_fixture.h"
#include "util/clock.h"
#include "util/environment.h"
#include "util/text.h"

namespace orv::mining {
namespace {

using testing::Coin;
using testing::chain_state_of;
using testing::mature_coins;
using testing::output_of;
using testing::signed_spend;

// Receives the coinbases of the built chain, so its key signs the spends of mature coins.
const test::TestKey& miner() { return test::fixed_key(1); }
const test::TestKey& payee() { return test::fixed_key(2); }
// Fifty units of 100,000,000 atoms, or 5,000,000,000 atoms. Expected coinbase values are this plus
// the fees of the transactions taken.
constexpr uint64_t kSubsidy = 50 * 100'000'000ull;

// The prefix is the same one that make_config sets for the fixture.
chain::Address payout() { return payee().address("orv"); }

class TemplateTest : public ::testing::Test {
 protected:
  TemplateTest() : config_(make_config()), builder_(config_) {
    builder_.pay_coinbase_to(miner());
  }
  static config::Config make_config() {
    config::Config c = test::regtest_test_config();
    c.network.address_prefix = "orv";
    return c;
  }
  // Reads config_ at the time of the call and hands back the failure instead of asserting, so a
  // test can compare the error text.
  Result<BlockTemplate> assemble(const chain::ChainState& chain) {
    return assemble_block_template(chain, config_, chain::address_to_string(payout()), false,
                                   std::nullopt);
  }
  // Must stay declared before builder_: members are constructed in declaration order, and the
  // builder is constructed from this configuration.
  config::Config config_;
  test::ChainBuilder builder_;
};

TEST_F(TemplateTest, GenesisOnlyChainGivesHeightOneAndTheFullSubsidy) {
  const chain::ChainState chain = chain_state_of(builder_);
  auto t = assemble(chain);
  ASSERT_TRUE(t.ok()) << t.error().full_text();
  EXPECT_EQ(t->height, 1u);
  EXPECT_TRUE(t->transactions.empty());
  EXPECT_TRUE(t->melt_free);
  EXPECT_EQ(t->coinbase_value, kSubsidy);
  EXPECT_EQ(t->prev_block_hash, chain::block_header_hash(builder_.blocks()[0].header));
  EXPECT_EQ(t->bits, *chain::next_block_bits(config_, builder_.blocks(), 1, 1));
  EXPECT_EQ(t->version, config_.consensus.version);
  // A chain without any block.
  chain::ChainState empty;
  auto none = assemble(empty);
  ASSERT_TRUE(none.ok()) << none.error().full_text();
  EXPECT_EQ(none->height, 1u);
  // With no block to hash, the parent is the zero hash, while the height is still 1 and not 0.
  EXPECT_EQ(none->prev_block_hash, chain::Hash32{});
}

TEST(SoloCoinbase, HeightOneGoldenAndTheMoneyLimit) {
  auto cb = build_coinbase_transaction(1, 5000, payout(), 0);
  ASSERT_TRUE(cb.ok());
  ASSERT_EQ(cb->inputs.size(), 1u);
  EXPECT_TRUE(cb->inputs[0].previous_output.is_null());
  EXPECT_EQ(cb->inputs[0].sequence, 0xFFFFFFFFu);
  // Four bytes of height and eight of extra nonce, both little-endian, come before a fixed tail of
  // 17 bytes, which gives the 29 bytes checked below.
  EXPECT_EQ(hex_encode(cb->inputs[0].signature_script),
            "0100000000000000000000002f4f525620527572652076312e342e382f");
  EXPECT_EQ(cb->inputs[0].signature_script.size(), 29u);
  ASSERT_EQ(cb->outputs.size(), 1u);
  // The standard pay-to-public-key-hash script: fixed opcodes around the 20-byte hash of the
  // payee's key.
  EXPECT_EQ(hex_encode(cb->outputs[0].script_pubkey),
            "76a914" + hex_encode(payee().key_hash.data(), 20) + "88ac");
  EXPECT_EQ(cb->version, 1u);
  EXPECT_EQ(cb->locktime, 0u);

  auto extra = build_coinbase_transaction(0x01020304, 1, payout(), 0x1122334455667788ull);
  ASSERT_TRUE(extra.ok());
  // The first 24 hex digits are the 12 bytes of both numbers. Height 0x01020304 becomes 04030201
  // and the extra nonce becomes 8877665544332211, so distinct bytes expose a wrong byte order that
  // height 1 with nonce 0 could partly hide.
  EXPECT_EQ(hex_encode(extra->inputs[0].signature_script).substr(0, 24), "040302018877665544332211");

  // The limit is inclusive: 21,000,000 times 100,000,000 atoms is accepted and a single atom more
  // is refused.
  EXPECT_TRUE(build_coinbase_transaction(1, 2'100'000'000'000'000, payout(), 0).ok());
  auto over = build_coinbase_transaction(1, 2'100'000'000'000'001, payout(), 0);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().full_text(), "amount exceeds MAX_MONEY");
}

class TemplateCommitTest : public storage::testing::CommitTest {};

TEST_F(TemplateCommitTest, MinedTemplateValidatesAndConnectsThroughStorage) {
  builder_.pay_coinbase_to(miner());
  ASSERT_TRUE(builder_.mine_empty_blocks(14, miner()).ok());
  const std::vector<Coin> coins = mature_coins(builder_);
  ASSERT_GE(coins.size(), 3u);
  // The three fees differ, so the coinbase value shows which transactions were counted.
  const chain::Transaction a = signed_spend(coins[0], miner(), payee(), 1000);
  const chain::Transaction b = signed_spend(coins[1], miner(), payee(), 2500);
  // A child of `a`, kept only if `a` stands before it in txid order.
  const chain::Transaction child = signed_spend(output_of(a, 0), payee(), miner(), 700);
  chain::ChainState chain = chain_state_of(builder_, {a, b, child});
  // The chain is saved without the mempool. The block is later connected to the reloaded copy, not
  // to the state the template was made from, so it has to stand on its own.
  ASSERT_TRUE(storage::save_chain(config_, chain_state_of(builder_)).ok());
  auto loaded = storage::load_chain(config_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
  chain::ChainState committed = *loaded;

  // No payout address is passed here: the template is made without one, and the coinbase built
  // below names the payee.
  auto t = assemble_block_template(chain, config_, std::nullopt, false, std::nullopt);
  ASSERT_TRUE(t.ok()) << t.error().full_text();
  const bool child_after_parent = chain::compute_txid(a) < chain::compute_txid(child);
  EXPECT_EQ(t->transactions.size(), child_after_parent ? 3u : 2u);
  // Fees 1000 and 2500 make the 3500. The child's 700 may be claimed only when the child itself is
  // in the block.
  EXPECT_EQ(t->coinbase_value, kSubsidy + 3500 + (child_after_parent ? 700 : 0));

  auto cb = build_coinbase_transaction(t->height, t->coinbase_value, payout(), 0);
  ASSERT_TRUE(cb.ok());
  chain::Block block = build_candidate_block(*t, std::move(cb).value());
  EXPECT_EQ(block.header.nonce, 0u);
  // Covers the whole 32-bit nonce range. The result is an optional inside a Result, so both an
  // error and a search without a find must be ruled out before the double dereference.
  auto nonce = search_header_nonce(block.header, 0, uint64_t{1} << 32);
  ASSERT_TRUE(nonce.ok() && nonce->has_value());
  block.header.nonce = **nonce;

  // On success the state passed in is advanced in place, which is why the new block is looked for
  // in committed afterwards.
  auto accepted = storage::accept_block_and_save(config_, committed, block, storage::save_chain);
  ASSERT_TRUE(accepted.ok()) << accepted.error().full_text();
  EXPECT_EQ(committed.blocks->size(), builder_.blocks().size() + 1);
  EXPECT_EQ(committed.blocks->back(), block);
}

TEST_F(TemplateTest, BlockSpaceDoubleSpendsAndParentOrder) {
  ASSERT_TRUE(builder_.mine_empty_blocks(14, miner()).ok());
  const std::vector<Coin> coins = mature_coins(builder_);
  ASSERT_GE(coins.size(), 3u);
  const chain::Transaction a = signed_spend(coins[0], miner(), payee(), 1000);
  // Spends the same coin as a with another fee, so the two conflict but have different txids.
  const chain::Transaction a2 = signed_spend(coins[0], miner(), payee(), 2000);
  const chain::Transaction b = signed_spend(coins[1], miner(), payee(), 1000);
  const chain::Transaction c = signed_spend(coins[2], miner(), payee(), 1000);

  struct Case {
    uint64_t max_block_transactions;
    size_t expected;
  };
  // The limit counts the coinbase, so a limit of n leaves n - 1 places: 3 gives 2 transactions.
  // Limits 0 and 1 both give none, and at 100 the three candidates run out first.
  const Case limits[] = {{0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {100, 3}};
  for (const Case& c_ : limits) {
    config_.consensus.max_block_transactions = c_.max_block_transactions;
    auto t = assemble(chain_state_of(builder_, {a, b, c}));
    ASSERT_TRUE(t.ok()) << t.error().full_text();
    EXPECT_EQ(t->transactions.size(), c_.expected) << c_.max_block_transactions;
    EXPECT_EQ(t->coinbase_value, kSubsidy + 1000 * c_.expected);
  }
  // The last row of the table already leaves 100 here. Setting it again keeps the checks below
  // independent of the order of the rows.
  config_.consensus.max_block_transactions = 100;

  // Two spenders of one outpoint: the first in txid order is taken.
  auto t = assemble(chain_state_of(builder_, {a2, a}));
  ASSERT_TRUE(t.ok());
  ASSERT_EQ(t->transactions.size(), 1u);
  const bool a_first = chain::compute_txid(a) < chain::compute_txid(a2);
  // The fee does not decide: a2 pays 2000 against 1000, yet it is taken only if its txid is the
  // smaller one.
  EXPECT_EQ(t->transactions[0], a_first ? a : a2);

  // A child is taken exactly when its parent stands before it; variants cover both orders.
  bool seen_before = false, seen_after = false;
  // Each split changes the child and so its txid, while the parent stays the same. The loop ends
  // once both orders have occurred, after at most 39 tries.
  for (uint64_t split = 1; split < 40 && !(seen_before && seen_after); ++split) {
    const chain::Transaction child = signed_spend(output_of(a, 0), payee(), miner(), 10, split);
    const bool parent_first = chain::compute_txid(a) < chain::compute_txid(child);
    (parent_first ? seen_before : seen_after) = true;
    // The child is listed first on purpose, so the order of the mempool list cannot be what lets
    // it in.
    auto with_child = assemble(chain_state_of(builder_, {child, a}));
    ASSERT_TRUE(with_child.ok());
    EXPECT_EQ(with_child->transactions.size(), parent_first ? 2u : 1u);
    EXPECT_EQ(with_child->transactions[0], a);
  }
  // Fails if the variants produced only one order, since half of the rule would then have gone
  // untested.
  EXPECT_TRUE(seen_before && seen_after);

  // Invalid candidates (a bad signature) stay out and do not fail the template.
  chain::Transaction forged = b;
  // Changing an output after signing breaks the signature. Lowering the value by one merely raises
  // the fee, so the amounts stay valid and the signature is the reason for the refusal.
  forged.outputs[0].value -= 1;
  auto skipped = assemble(chain_state_of(builder_, {forged, c}));
  ASSERT_TRUE(skipped.ok());
  ASSERT_EQ(skipped->transactions.size(), 1u);
  EXPECT_EQ(skipped->transactions[0], c);
}

// A persisted mempool may hold what admission now refuses: the template leaves it out.
TEST_F(TemplateTest, TransactionsThatBreakTheRelayPolicyStayOut) {
  // Equal to the fee of the plain transaction, which must therefore pass at exactly the minimum.
  config_.mempool.min_relay_fee_atoms = 1000;
  ASSERT_TRUE(builder_.mine_empty_blocks(14, miner()).ok());
  const std::vector<Coin> coins = mature_coins(builder_);
  ASSERT_GE(coins.size(), 3u);
  const chain::Transaction plain = signed_spend(coins[0], miner(), payee(), 1000);
  // Pays the same fee as the plain one, so the fee cannot be what keeps it out.
  const chain::Transaction dust = signed_spend(coins[1], miner(), payee(), 1000, 999);
  chain::Transaction bulky;
  bulky.version = 1;
  bulky.inputs.push_back(chain::TxIn{coins[2].outpoint, {}, 0xFFFFFFFF});
  // The script is one byte over the policy's maximum, while the fee of 2000 is twice the minimum,
  // which leaves the size as the reason for refusal.
  bulky.outputs.push_back(chain::TxOut{coins[2].record.tx_out.value - 2000,
                                       chain::Bytes(mempool::policy_max_output_script_bytes(config_) + 1, 7)});
  // Signing comes last because the signature covers the outputs; any later change to them would
  // invalidate it.
  test::sign_input(bulky, 0, miner(), coins[2].record.tx_out.script_pubkey);

  auto t = assemble(chain_state_of(builder_, {dust, bulky, plain}));
  ASSERT_TRUE(t.ok()) << t.error().full_text();
  ASSERT_EQ(t->transactions.size(), 1u);
  EXPECT_EQ(t->transactions[0], plain);
  EXPECT_EQ(t->coinbase_value, kSubsidy + 1000);
}

// The frame of each message that carries blocks, line feed included.
uint64_t chain_message_bytes(std::span<const chain::Block> blocks) {
  // Starts at one for the line feed, which the encoder does not emit.
  uint64_t size = 1;
  // The pieces are only counted and never joined. The largest 32-bit number is passed because it
  // has the most decimal digits, so the frame is measured at its longest.
  const Status sent = p2p::encode_chain_message_to(4294967295u, blocks, [&](std::string_view piece) {
    size += piece.size();
    return Status{};
  });
  EXPECT_TRUE(sent.ok());
  return size;
}
uint64_t submit_block_message_bytes(const chain::Block& block) {
  // The largest id again gives the longest frame, and the added byte is the line feed.
  return p2p::encode_wire_message(p2p::msg::SubmitBlock{UINT64_MAX, block}).size() + 1;
}

// Templates mined one after another from a mempool of large transactions: every block goes
// alone in a submit_block message, and every run of max_blocks_per_message blocks in one chain
// message, within max_message_bytes; without the budget two blocks would already overflow.
TEST_F(TemplateTest, MinedTemplatesFitEveryMessageThatCarriesThem) {
  // These limits must be set before the first template, since the byte budget is derived from
  // them. Three blocks have to share 98,304 bytes.
  config_.p2p.max_message_bytes = 96 * 1024;
  config_.p2p.max_blocks_per_message = 3;
  ASSERT_TRUE(builder_.mine_empty_blocks(40, miner()).ok());
  std::vector<chain::Transaction> pool;
  for (const Coin& coin : mature_coins(builder_)) {
    chain::Transaction tx;
    tx.version = 1;
    tx.inputs.push_back(chain::TxIn{coin.outpoint, {}, 0xFFFFFFFF});
    // 3000 bytes of value 200 weigh 12 kB in the block's JSON.
    tx.outputs.push_back(chain::TxOut{1000, chain::Bytes(3000, 200)});
    // The outputs give up 3000 atoms here and take 1000 above, which leaves a fee of 2000.
    tx.outputs.push_back(chain::TxOut{coin.record.tx_out.value - 3000, payee().p2pkh()});
    test::sign_input(tx, 0, miner(), coin.record.tx_out.script_pubkey);
    pool.push_back(tx);
  }
  ASSERT_GE(pool.size(), 25u);
  uint64_t pool_bytes = 0;
  for (const chain::Transaction& tx : pool) pool_bytes += chain::compact_json_size(tx);
  // A precondition of the test: a pool that fitted two messages would not show that the budget
  // splits it over several blocks.
  ASSERT_GT(pool_bytes, 2 * config_.p2p.max_message_bytes);

  const size_t first_mined = builder_.blocks().size();
  while (!pool.empty()) {
    const chain::ChainState chain = chain_state_of(builder_, pool);
    auto t = assemble(chain);
    ASSERT_TRUE(t.ok()) << t.error().full_text();
    // The pool's transactions are built to one pattern, so the size of the first one stands for
    // each of those taken.
    EXPECT_LE(t->transactions.size() * chain::compact_json_size(pool[0]),
              block_template_byte_budget(chain, config_));
    auto cb = build_coinbase_transaction(t->height, t->coinbase_value, payout(), 0);
    ASSERT_TRUE(cb.ok());
    chain::Block block = build_candidate_block(*t, std::move(cb).value());
    auto nonce = search_header_nonce(block.header, 0, uint64_t{1} << 32);
    ASSERT_TRUE(nonce.ok() && nonce->has_value());
    block.header.nonce = **nonce;
    // The block has to join the chain before the next round, so that the next template builds on
    // it and its size counts against that template's budget.
    ASSERT_TRUE(builder_.append(block).ok());
    for (const chain::Transaction& taken : t->transactions) {
      // What was mined must leave the pool, or the loop would not end and later rounds would offer
      // inputs already spent. The erase relies on each taken transaction having come from this
      // pool.
      pool.erase(std::find(pool.begin(), pool.end(), taken));
    }
    // A template that takes nothing still yields a block, so the pool would never empty. The cap
    // of 40 blocks turns that into a failure instead of an endless loop.
    ASSERT_LT(builder_.blocks().size(), first_mined + 40) << "templates stopped taking the mempool";
  }

  const std::vector<chain::Block>& blocks = builder_.blocks();
  uint64_t mined_bytes = 0;
  for (size_t h = first_mined; h < blocks.size(); ++h) {
    mined_bytes += chain::compact_json_size(blocks[h]);
    EXPECT_LE(submit_block_message_bytes(blocks[h]), config_.p2p.max_message_bytes) << h;
    // The first block of the run of three that ends at h, cut off at genesis. For h = 41 the run
    // is 39 to 41, so the first runs also include empty blocks mined earlier.
    const size_t from = h + 1 >= 3 ? h + 1 - 3 : 0;
    EXPECT_LE(chain_message_bytes(std::span(blocks).subspan(from, h + 1 - from)),
              config_.p2p.max_message_bytes)
        << h;
  }
  // Guards against passing with nearly empty blocks: the mined blocks together must be too large
  // for two messages.
  EXPECT_GT(mined_bytes, 2 * config_.p2p.max_message_bytes);
}

// Only the messages that can still be sent bound the new block: a run of blocks that already
// overflows one message leaves the budget to the blocks above it.
TEST_F(TemplateTest, TheByteBudgetCountsTheBlocksBelowThatStillFitOneMessage) {
  config_.p2p.max_message_bytes = 64 * 1024;
  ASSERT_TRUE(builder_.mine_empty_blocks(3, miner()).ok());
  const chain::ChainState small = chain_state_of(builder_);
  // The extra byte is the separator that each further block adds to a message's list.
  const uint64_t tip_bytes = chain::compact_json_size(builder_.blocks().back()) + 1;

  config_.p2p.max_blocks_per_message = 1;
  // With one block per message nothing below the new block counts, so this is the full budget that
  // the later cases are compared with.
  const uint64_t alone = block_template_byte_budget(small, config_);
  EXPECT_GT(alone, 50'000u);
  EXPECT_LT(alone, config_.p2p.max_message_bytes - 1024);  // the envelope and the coinbase
  config_.p2p.max_blocks_per_message = 2;
  // The tip now shares a message with the new block, so the budget shrinks by exactly the tip's
  // bytes.
  EXPECT_EQ(block_template_byte_budget(small, config_), alone - tip_bytes);
  config_.p2p.max_blocks_per_message = 500;  // every block of the chain counts
  uint64_t all = 0;
  for (const chain::Block& b : builder_.blocks()) all += chain::compact_json_size(b) + 1;
  EXPECT_EQ(block_template_byte_budget(small, config_), alone - all);

  // A tip that no message can carry leaves the budget as if the chain were empty.
  chain::Block huge = builder_.blocks().back();
  // Each byte of value 255 takes about four characters in JSON, so 40,000 of them need some
  // 160,000, far more than the limit of 65,536.
  huge.transactions.edit()[0].inputs[0].signature_script = chain::Bytes(40'000, 255);
  chain::ChainState with_huge = small;
  // The vector is copied before it is changed, because the copied state still shares its blocks
  // with small, which is used again below.
  auto blocks = std::make_shared<std::vector<chain::Block>>(*small.blocks);
  blocks->back() = huge;
  with_huge.blocks = blocks;
  // The limit is still 500 blocks. Messages carry consecutive blocks, so one that reached below
  // the new block would have to include the huge tip; as none can, no lower block counts either.
  EXPECT_EQ(block_template_byte_budget(with_huge, config_), alone);

  config_.p2p.max_message_bytes = 4096;  // no more than the envelope's margin
  // The budget stops at zero instead of wrapping around as an unsigned subtraction would.
  EXPECT_EQ(block_template_byte_budget(small, config_), 0u);
}

// Burns the value of every output whose script is "MELT"; every other rule as inactive.
class MeltRules final : public chain::ProtocolRules {
 public:
  // Reports a flat 5000 atoms for each matching output, whatever value that output holds; the one
  // used below holds a single atom.
  Result<uint64_t> check_infusion_marker_rule(const config::Config&, std::span<const chain::TxOut> outs,
                                              uint32_t) const override {
    uint64_t burnt = 0;
    for (const chain::TxOut& o : outs) {
      if (o.script_pubkey == chain::Bytes{'M', 'E', 'L', 'T'}) burnt += 5000;
    }
    return burnt;
  }
  // A zero fee means that this rule claims nothing from the transaction.
  Result<uint64_t> ons_miner_split_fee(const config::Config&, std::span<const chain::TxOut>,
                                       uint32_t) const override { return uint64_t{0}; }
  Result<uint64_t> check_library_fees(const config::Config&, std::span<const chain::TxOut>,
                                      uint32_t) const override { return uint64_t{0}; }
  Result<uint64_t> vuk_swap_protocol_fee(const config::Config&, std::span<const chain::TxOut>,
                                         uint32_t) const override { return uint64_t{0}; }
  // An empty Status is success, so this and the other block checks below accept whatever they are
  // given.
  Status validate_block_ons_rules(std::span<const chain::Transaction>, const chain::ProtocolStateBase&,
                                  uint32_t, const config::Config&) const override { return {}; }
  Status validate_block_vuk_rules(std::span<const chain::Transaction>, std::span<const chain::Block>,
                                  const chain::ProtocolStateBase&,
                                  const chain::UtxoSet&, uint32_t,
                                  const config::Config&) const override { return {}; }
  Status validate_block_vuk_sale_rules(std::span<const chain::Transaction>,
                                       const chain::ProtocolStateBase&, const chain::UtxoSet&,
                                       uint32_t, const config::Config&) const override { return {}; }
  Status validate_block_pool_rules(std::span<const chain::Transaction>, std::span<const chain::Block>,
                                   const chain::ProtocolStateBase&,
                                   const chain::UtxoSet&, uint32_t,
                                   const config::Config&) const override { return {}; }
  Status validate_block_library_rules(const chain::Block&, const chain::ProtocolStateBase&,
                                      const chain::UtxoSet&, uint32_t,
                                      const config::Config&) const override { return {}; }
  Status validate_block_governance_rules(std::span<const chain::Transaction>,
                                         const chain::ProtocolStateBase&, const chain::UtxoSet&,
                                         uint32_t, const config::Config&) const override {
    return {};
  }
};

TEST_F(TemplateTest, MeltClearsMeltFreeAndItsBurnIsNoMinerFee) {
  ASSERT_TRUE(builder_.mine_empty_blocks(14, miner()).ok());
  const std::vector<Coin> coins = mature_coins(builder_);
  chain::Transaction melt;
  melt.version = 1;
  melt.inputs.push_back(chain::TxIn{coins[0].outpoint, {}, 0xFFFFFFFF});
  melt.outputs.push_back(chain::TxOut{1, chain::Bytes{'M', 'E', 'L', 'T'}});
  // One atom goes to the marker output and 8000 are held back as the fee, which covers the burn of
  // 5000 and leaves 3000 for the miner.
  melt.outputs.push_back(chain::TxOut{coins[0].record.tx_out.value - 1 - 8000, payee().p2pkh()});
  test::sign_input(melt, 0, miner(), coins[0].record.tx_out.script_pubkey);
  // Fee 100 cannot cover a burn of 5000: passed over.
  chain::Transaction short_melt = melt;
  // Raising the output by 7900 cuts the fee from 8000 to 100. This relies on both coins having the
  // same value, since the output was computed from the first one.
  short_melt.outputs[1].value += 7900;
  // Spends another coin, so that a conflict with the first melt cannot be the reason it is left
  // out. The copied signature belongs to the other input and has to be made anew.
  short_melt.inputs[0].previous_output = coins[1].outpoint;
  short_melt.inputs[0].signature_script.clear();
  test::sign_input(short_melt, 0, miner(), coins[1].record.tx_out.script_pubkey);

  // Installed after the chain was mined and removed right after the assembly, so that only the
  // template sees these rules.
  std::optional<ScopedEnvironment> env(
      std::in_place, [](Environment& e) { e.protocol_rules = std::make_shared<MeltRules>(); });
  auto t = assemble(chain_state_of(builder_, {melt, short_melt}));
  env.reset();
  ASSERT_TRUE(t.ok()) << t.error().full_text();
  ASSERT_EQ(t->transactions.size(), 1u);
  EXPECT_EQ(t->transactions[0], melt);
  EXPECT_FALSE(t->melt_free);
  EXPECT_EQ(t->coinbase_value, kSubsidy + 8000 - 5000);  // fee 8000, of it 5000 burnt
}

TEST_F(TemplateTest, ActiveProtocolWithoutItsRulesFailsRatherThanGuess) {
  ASSERT_TRUE(builder_.mine_empty_blocks(14, miner()).ok());
  const chain::Transaction a = signed_spend(mature_coins(builder_)[0], miner(), payee(), 10);
  config_.library.enabled = true;
  // Activation at height 1 makes the protocol active at the template's height of 15, which follows
  // genesis and 14 mined blocks. It is switched on after mining, so the builder's blocks are not
  // subject to it.
  config_.library.activation_height = 1;
  auto t = assemble(chain_state_of(builder_, {a}));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().full_text(),
            "Library is active at block #15 but its template rules are not installed");
  // Without candidates no protocol state is needed.
  EXPECT_TRUE(assemble(chain_state_of(builder_)).ok());
}

// A mainnet-named chain of placeholder blocks (no proof of work): the version epochs and the
// HF133 clock rule at the template level.
class MainnetTemplateTest : public ::testing::Test {
 protected:
  // Takes the test configuration but names the network mainnet, since the epochs and the clock
  // rule are tested under that name. The base version is 1, so a 2 or 3 in a template has to come
  // from an epoch.
  void SetUp() override {
    config_ = test::regtest_test_config();
    config_.network.name = "mainnet";
    config_.consensus.version = 1;
    clock_ = std::make_shared<ManualClock>();
    // The environment shares the clock object, so a test can move the time later through clock_
    // without installing it again.
    env_.emplace([this](Environment& e) { e.wall_clock = clock_; });
  }
  void TearDown() override { env_.reset(); }

  // `count` blocks, times spaced by the target spacing and ending at `last_time`.
  chain::ChainState chain_of(size_t count, uint32_t last_time) {
    chain::ChainState chain;
    chain.network = "mainnet";
    auto& blocks = chain.mutable_blocks();
    blocks.resize(count);
    const uint32_t spacing = config_.consensus.target_spacing_secs;
    for (size_t i = 0; i < count; ++i) {
      blocks[i].header.bits = 0x1d00ffff;
      // The last index yields last_time itself and each earlier one lies a spacing further back,
      // so times rise evenly with height.
      blocks[i].header.time = last_time - static_cast<uint32_t>(count - 1 - i) * spacing;
    }
    return chain;
  }
  Result<BlockTemplate> assemble(const chain::ChainState& chain) {
    return assemble_block_template(chain, config_, std::nullopt, false, std::nullopt);
  }

  config::Config config_;
  std::shared_ptr<ManualClock> clock_;
  std::optional<ScopedEnvironment> env_;
};

TEST_F(MainnetTemplateTest, VersionEpochs) {
  clock_->set_unix_secs(1'800'000'000);
  struct Case {
    size_t blocks;  // the template height
    uint32_t version;
  };
  // Blocks are counted from height 0, so a chain of 23999 blocks asks for a template at height
  // 23999. The pairs sit on either side of each change of version.
  const Case cases[] = {{23999, 1}, {24000, 2}, {99999, 2}, {100000, 3}};
  for (const Case& c : cases) {
    auto t = assemble(chain_of(c.blocks, 1'799'990'000));
    ASSERT_TRUE(t.ok()) << c.blocks << ": " << t.error().full_text();
    EXPECT_EQ(t->height, c.blocks);
    EXPECT_EQ(t->version, c.version) << c.blocks;
  }
}

TEST_F(MainnetTemplateTest, MedianTimeRuleFromHeight100000) {
  const uint32_t now = 1'800'000'000;
  clock_->set_unix_secs(now);
  const uint32_t future = config_.consensus.max_future_time_secs;
  // With evenly spaced times the median of the last 11 lies 5 spacings before the last.
  const uint32_t to_median = 5 * config_.consensus.target_spacing_secs;
  struct Case {
    int64_t median_minus_now;
    const char* error;
    int64_t time_minus_now;
  };
  // The time is the later of the clock and the median plus one, as long as it is at most the clock
  // plus the allowed future. A median level with the clock gives now + 1, a median of future - 1
  // gives exactly the limit, and one second more leaves no valid time.
  const Case cases[] = {
      {-100, nullptr, 0},
      {0, nullptr, 1},
      {static_cast<int64_t>(future) - 1, nullptr, static_cast<int64_t>(future)},
      {future, "HF133 candidate clock is behind the valid timestamp window", 0},
  };
  for (const Case& c : cases) {
    // Chooses the last block's time so that the median lands at the wanted distance from the
    // clock.
    const uint32_t last = static_cast<uint32_t>(now + c.median_minus_now + to_median);
    const chain::ChainState chain = chain_of(100000, last);
    // Checks the arithmetic of the setup first, so that a wrong median is not mistaken for a fault
    // of the template.
    ASSERT_EQ(*chain::median_time_past(*chain.blocks, 100000),
              static_cast<uint32_t>(now + c.median_minus_now));
    auto t = assemble(chain);
    if (c.error) {
      ASSERT_FALSE(t.ok());
      EXPECT_EQ(t.error().full_text(), c.error);
    } else {
      ASSERT_TRUE(t.ok()) << t.error().full_text();
      EXPECT_EQ(t->time, static_cast<uint32_t>(now + c.time_minus_now)) << c.median_minus_now;
    }
  }
  // Below the rule height the time is the clock's, whatever the median.
  auto before = assemble(chain_of(99999, now + 5000));
  ASSERT_TRUE(before.ok()) << before.error().full_text();
  EXPECT_EQ(before->time, now);
}

}  // namespace
}  // namespace orv::mining
