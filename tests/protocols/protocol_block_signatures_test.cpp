// Which error a block gets when a protocol rule refuses one of its transactions and an input
// signature of it is bad as well. The protocol rules take the results of the block's own input
// checks instead of verifying again, and those checks settle on the signature batch: a bad
// signature anywhere in the block is its answer, before any protocol refusal, whether the
// block is connected on its own or replayed with other blocks in flight, at one thread or
// several. A rule called on its own still verifies every input itself.

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "chain/script.h"
#include "chain/signature_check_queue.h"
#include "chain/test_keys.h"
#include "chain/validation.h"
#include "protocols/governance/governance_rules.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/protocol_state.h"
#include "protocols/vuk/vuk_block_rules.h"
#include "protocols/vuk_sale_config.h"
#include "replayed_block_rules.h"
#include "records/address.h"
#include "support/chain_builder.h"
#include "util/clock.h"
#include "util/environment.h"
#include "util/text.h"

namespace orv::protocols {
namespace {

using testing::kVuk;

constexpr uint64_t kFee = 10'000;
constexpr uint8_t kStranger = 2;  // holds ORV, no VUK
constexpr uint8_t kSpender = 3;   // plain spends

chain::Bytes bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

std::string text_of(const Status& status) { return status.ok() ? "" : status.error().full_text(); }
template <typename T>
std::string text_of(const Result<T>& result) {
  return result.ok() ? "" : result.error().full_text();
}

config::Config signatures_config() {
  config::Config c = testing::sale_config();
  c.verified_governance = config::default_verified_governance_settings();
  c.verified_governance.enabled = true;
  c.verified_governance.activation_height = 1;
  c.verified_governance.marker_output_atoms = 1;
  c.verified_governance.min_lock_blocks = 3;
  return c;
}

std::string address_of(uint8_t key, const config::Config& c) {
  return chain::address_to_string(orv::test::fixed_key(key).address(c.network.address_prefix));
}

struct Coin {
  chain::OutPoint outpoint;
  uint64_t value = 0;
};

// A signed spend of `coin` carrying `outputs`, `kFee` to the miner and the change back.
chain::Transaction spend(uint8_t key, const Coin& coin, std::vector<chain::TxOut> outputs) {
  return orv::test::signed_spend(orv::test::fixed_key(key), coin.outpoint, coin.value,
                                 std::move(outputs), kFee);
}

// The same transaction with one bit of its input's DER signature flipped: the layout and
// the key hash still pass, the ECDSA check does not.
chain::Transaction with_bad_signature(chain::Transaction tx) {
  chain::Bytes& script = tx.inputs[0].signature_script;
  script[script.size() - 3] ^= 0x01;
  return tx;
}

// The texts of the refusals below and of a bad signature.
const std::string vuk_refusal = "insufficient VUK balance";
const std::string governance_refusal =
    "insufficient unlocked VUK for verified governance lock: required 1000000000000000000, "
    "available 0";
const std::string bad = "signature verification failed";

class ProtocolBlockSignatures : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base_.mine_empty_blocks(3, orv::test::fixed_key(1)).ok());
    auto fan = base_.add_payments(orv::test::fixed_key(1),
                                  {{&orv::test::fixed_key(kStranger), 50'000'000},
                                   {&orv::test::fixed_key(kSpender), 50'000'000}});
    ASSERT_TRUE(fan.ok()) << fan.error().full_text();
    const chain::Hash32 id = chain::compute_txid(*fan);
    stranger_coin_ = Coin{chain::OutPoint{id, 0}, 50'000'000};
    spender_coin_ = Coin{chain::OutPoint{id, 1}, 50'000'000};
    ASSERT_TRUE(base_.mine_block().ok());
  }

  void TearDown() override { chain::set_signature_check_threads(0); }

  // The stranger's protocol action, refused by its rule.
  chain::Transaction vuk_overdraft() const {
    return spend(kStranger, stranger_coin_,
                 {chain::TxOut{1, bytes_of("VUK1|transfer|" + address_of(kStranger, config_) +
                                                      "|" + address_of(kSpender, config_) + "|" +
                                                      u128_to_string(kVuk) + "|0|ORV")}});
  }
  chain::Transaction governance_lock_without_vuk() const {
    const uint32_t h = base_.next_height();
    return spend(kStranger, stranger_coin_,
                 {chain::TxOut{1, bytes_of("VGOV1|vote|" + address_of(kStranger, config_) +
                                                      "|budget|p1|yes|" + u128_to_string(kVuk) +
                                                      "|1|" + std::to_string(h + 3))}});
  }
  chain::Transaction plain_spend() const { return spend(kSpender, spender_coin_, {}); }

  chain::Block block_of(const std::vector<chain::Transaction>& txs) const {
    orv::test::ChainBuilder b = base_;
    for (const chain::Transaction& tx : txs) b.add_transaction(tx);
    return b.assemble().value();
  }

  // The block's error as the node connects it on its own, and as a replay of the whole chain
  // ending with it gives it.
  std::pair<std::string, std::string> verdicts(const chain::Block& block) const {
    ScopedEnvironment env([](Environment& e) { e.protocol_rules = protocol_rules_provider(); });
    chain::UtxoSet utxos = base_.utxos();
    const std::string connected = text_of(
        chain::validate_and_connect_block(base_.blocks(), block, utxos, config_, unix_time_now()));
    std::vector<chain::Block> extended = base_.blocks();
    extended.push_back(block);
    const std::string replayed = text_of(
        chain::validate_chain_from_genesis(extended, base_.utxos(), config_, unix_time_now()));
    return {connected, replayed};
  }

  config::Config config_ = signatures_config();
  orv::test::ChainBuilder base_{config_};
  Coin stranger_coin_;
  Coin spender_coin_;
};

TEST_F(ProtocolBlockSignatures, BadSignatureDecidesOverEveryProtocolRefusal) {
  struct Case {
    const char* name;
    std::vector<chain::Transaction> txs;
    std::string expected;
  };
  const Case cases[] = {
      {"VUK refusal alone", {plain_spend(), vuk_overdraft()}, vuk_refusal},
      {"VUK refusal, then a bad signature",
       {vuk_overdraft(), with_bad_signature(plain_spend())},
       bad},
      {"bad signature, then a VUK refusal",
       {with_bad_signature(plain_spend()), vuk_overdraft()},
       bad},
      {"VUK refusal with its own signature bad", {with_bad_signature(vuk_overdraft())}, bad},
      {"governance refusal alone", {governance_lock_without_vuk(), plain_spend()},
       governance_refusal},
      {"governance refusal, then a bad signature",
       {governance_lock_without_vuk(), with_bad_signature(plain_spend())},
       bad},
      {"governance refusal with its own signature bad",
       {plain_spend(), with_bad_signature(governance_lock_without_vuk())},
       bad},
  };
  for (unsigned threads : {1u, 4u}) {
    chain::set_signature_check_threads(threads);
    for (const Case& c : cases) {
      const chain::Block block = block_of(c.txs);
      const auto [connected, replayed] = verdicts(block);
      EXPECT_EQ(connected, c.expected) << c.name << ", " << threads << " thread(s)";
      EXPECT_EQ(replayed, c.expected) << c.name << ", " << threads << " thread(s), replayed";
    }
  }
}

TEST_F(ProtocolBlockSignatures, ProtocolRefusalsAreTheReplayedRulesOwn) {
  for (const chain::Transaction& action : {vuk_overdraft(), governance_lock_without_vuk()}) {
    const chain::Block block = block_of({plain_spend(), action});
    const std::string reference = text_of(testing::replayed_protocol_block_rules(
        block, base_.blocks(), base_.utxos(), base_.next_height(), config_));
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(verdicts(block).first, reference);
  }
}

TEST_F(ProtocolBlockSignatures, RulesCalledOnTheirOwnStillVerifyInputs) {
  ScopedEnvironment env([](Environment& e) { e.protocol_rules = protocol_rules_provider(); });
  const uint32_t h = base_.next_height();
  auto state = initial_protocol_state(config_);
  ASSERT_TRUE(state.ok());
  for (size_t i = 0; i < base_.blocks().size(); ++i) {
    ASSERT_TRUE(apply_protocol_block(*state, base_.blocks()[i],
                                     std::span(base_.blocks()).first(i),
                                     static_cast<uint32_t>(i), config_)
                    .ok());
  }
  // A transfer the stranger may not make, behind a bad signature of an earlier spend: the
  // rule meets the signature first.
  const chain::Block block = block_of({with_bad_signature(plain_spend()), vuk_overdraft()});
  EXPECT_EQ(text_of(validate_block_vuk_rules(block.transactions, state->vuk, base_.utxos(), h,
                                             config_)),
            "signature verification failed");
  EXPECT_EQ(text_of(validate_protocol_block(*state, block, base_.blocks(), base_.utxos(), h,
                                            config_)),
            "signature verification failed");
  const chain::Block governance =
      block_of({with_bad_signature(plain_spend()), governance_lock_without_vuk()});
  EXPECT_EQ(text_of(validate_block_governance_against(*state, governance.transactions,
                                                      base_.utxos(), h, config_)),
            "signature verification failed");
}

// A replay judges a block's protocol part while it checks the blocks after it; its answer is
// still the first failure block after block: a refusal decides over anything wrong in a later
// block, and a bad signature over a refusal in a later one.
TEST_F(ProtocolBlockSignatures, AReplaysFirstFailingBlockDecidesWhateverFollows) {
  // One block of these transactions each; nullopt: an empty block whose prev hash is wrong.
  using Blocks = std::vector<std::optional<std::vector<chain::Transaction>>>;
  const std::vector<chain::Transaction> empty;
  Blocks refusal_behind_empty = {std::vector{vuk_overdraft()}};
  for (int i = 0; i < 40; ++i) refusal_behind_empty.push_back(empty);
  refusal_behind_empty.push_back(std::vector{with_bad_signature(plain_spend())});
  Blocks bad_signature_behind_empty = {std::vector{with_bad_signature(plain_spend())}};
  for (int i = 0; i < 40; ++i) bad_signature_behind_empty.push_back(empty);
  bad_signature_behind_empty.push_back(std::vector{vuk_overdraft()});
  struct Case {
    const char* name;
    Blocks blocks;
    std::string expected;
  };
  const Case cases[] = {
      {"refusal, then a bad signature",
       {std::vector{vuk_overdraft()}, std::vector{with_bad_signature(plain_spend())}},
       vuk_refusal},
      {"bad signature, then a refusal",
       {std::vector{with_bad_signature(plain_spend())}, std::vector{vuk_overdraft()}},
       bad},
      {"refusal, then a block on the wrong parent", {std::vector{vuk_overdraft()}, std::nullopt},
       vuk_refusal},
      {"a good block, a refusal, then a block on the wrong parent",
       {std::vector{plain_spend()}, std::vector{vuk_overdraft()}, std::nullopt},
       vuk_refusal},
      {"refusal, a good block, then a block on the wrong parent",
       {std::vector{governance_lock_without_vuk()}, std::vector{plain_spend()}, std::nullopt},
       governance_refusal},
      {"refusal, 40 empty blocks, a bad signature", refusal_behind_empty, vuk_refusal},
      {"bad signature, 40 empty blocks, a refusal", bad_signature_behind_empty, bad},
  };
  ScopedEnvironment env([](Environment& e) { e.protocol_rules = protocol_rules_provider(); });
  for (unsigned threads : {1u, 4u}) {
    chain::set_signature_check_threads(threads);
    for (const Case& c : cases) {
      orv::test::ChainBuilder b = base_;
      for (const auto& txs : c.blocks) {
        if (!txs) {
          chain::Block orphan = b.assemble().value();
          orphan.header.prev_block_hash = chain::Hash32{};
          ASSERT_TRUE(b.append(std::move(orphan)).ok());
          continue;
        }
        for (const chain::Transaction& tx : *txs) b.add_transaction(tx);
        ASSERT_TRUE(b.mine_block().ok()) << c.name;
      }
      // Block after block, each connected on its own.
      std::string sequential;
      chain::UtxoSet utxos = base_.utxos();
      for (size_t h = base_.blocks().size(); h < b.blocks().size() && sequential.empty(); ++h) {
        sequential = text_of(chain::validate_and_connect_block(
            std::span(b.blocks()).first(h), b.blocks()[h], utxos, config_, unix_time_now()));
      }
      EXPECT_EQ(sequential, c.expected) << c.name << ", connected";
      EXPECT_EQ(text_of(chain::validate_chain_from_genesis(b.blocks(), b.utxos(), config_,
                                                           unix_time_now())),
                c.expected)
          << c.name << ", " << threads << " thread(s)";
      // The stored coins disagree too, which a replay only finds after every block.
      EXPECT_EQ(text_of(chain::validate_chain_from_genesis(b.blocks(), base_.utxos(), config_,
                                                           unix_time_now())),
                c.expected)
          << c.name << ", " << threads << " thread(s), other coins";
    }
  }
}

TEST_F(ProtocolBlockSignatures, AReplayThatPassesCarriesTheStateBlockByBlockConnectionBuilds) {
  ScopedEnvironment env([](Environment& e) { e.protocol_rules = protocol_rules_provider(); });
  orv::test::ChainBuilder b = base_;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(b.mine_block().ok());
  b.add_transaction(plain_spend());
  ASSERT_TRUE(b.mine_block().ok());
  auto expected = chain::replay_protocol_state(*protocol_rules_provider(), b.blocks(), config_);
  ASSERT_TRUE(expected.ok());
  for (unsigned threads : {1u, 4u}) {
    chain::set_signature_check_threads(threads);
    chain::ChainReplay replay(config_, unix_time_now(), b.utxos().size());
    for (size_t n = 1; n <= b.blocks().size(); ++n) {
      ASSERT_TRUE(replay.add(std::span(b.blocks()).first(n))) << n;
    }
    ASSERT_TRUE(replay.finish(b.blocks(), b.utxos()).ok());
    const auto state = replay.take_protocol_state();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(dynamic_cast<const ProtocolState&>(*state),
              dynamic_cast<const ProtocolState&>(**expected))
        << threads << " thread(s)";
  }
}

}  // namespace
}  // namespace orv::protocols
