/*
 * Checks which mempool transactions a block template takes when names, VUK transfers or governance
 * are active. Each test mines a regtest chain until the miner has mature coins, signs candidates
 * that spend separate coins, and hands chain and candidates to assemble_block_template. The
 * protocol rules and template rules come from the environment, so they are installed before mining
 * and assembly. The name and transfer tests also pass the chosen transactions to the block rule,
 * to show that template and block validation agree.
 */
#include "mining/protocol_template_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "mining/block_template.h"
#include "protocols/ons/ons.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk/vuk_block_rules.h"
#include "template_fixture.h"
#include "util/environment.h"

namespace orv::mining {
namespace {

using testing::Coin;
using testing::chain_state_of;
using testing::mature_coins;
using testing::signed_spend;

// The miner receives the coinbases and signs the spends, so mature coins can be spent with this
// key. The owner is the recipient of names, transfers and plain spends, and the third key collects
// registration payments.
const test::TestKey& miner() { return test::fixed_key(1); }
const test::TestKey& owner() { return test::fixed_key(2); }
const test::TestKey& protocol() { return test::fixed_key(9); }

// Holds a chain on which names are active, with helpers to register a name, assemble a template
// and count the registrations in it.
class NameTemplateTest : public ::testing::Test {
 protected:
  NameTemplateTest() : config_(make_config()), builder_(config_) {
    builder_.pay_coinbase_to(miner());
    env_.emplace([](Environment& e) {
      e.protocol_rules = protocols::protocol_rules_provider();
      e.template_protocols = protocol_template_rules();
    });
  }
  // These settings and registration() have to agree: the protocol address is the key it pays, and
  // the marker output is worth the 1 atom it writes. Activation at height 1 makes names available
  // from the first block after genesis.
  static config::Config make_config() {
    config::Config c = test::regtest_test_config();
    c.network.address_prefix = "orv";
    c.ons.enabled = true;
    c.ons.activation_height = 1;
    c.ons.max_label_chars = 32;
    c.ons.marker_output_atoms = 1;
    c.ons.base_registration_atoms = 1'000;
    c.ons.price_coefficient_atoms = 10;
    c.ons.protocol_address = chain::address_to_string(protocol().address("orv"));
    c.ons.protocol_name = "ons";
    return c;
  }
  // `name` for the owner, paid in full to the protocol from `coin`, change to the miner.
  chain::Transaction registration(const Coin& coin, const std::string& name, uint64_t fee) {
    // The price comes from the protocol's own function, so registrations stay fully paid if the
    // price settings above change.
    const uint64_t price = *protocols::ons_registration_price(config_, name);
    const std::string marker =
        "ONS1|" + name + "|" + chain::address_to_string(owner().address("orv"));
    chain::Transaction tx;
    tx.version = 1;
    tx.inputs.push_back(chain::TxIn{coin.outpoint, {}, 0xFFFFFFFF});
    tx.outputs.push_back(chain::TxOut{price, protocol().p2pkh()});
    tx.outputs.push_back(chain::TxOut{1, chain::Bytes(marker.begin(), marker.end())});
    // The change is what remains after the price, the 1-atom marker and the fee. The subtraction
    // is unsigned, so the coin must be worth at least their sum.
    tx.outputs.push_back(
        chain::TxOut{coin.record.tx_out.value - price - 1 - fee, miner().p2pkh()});
    // Signing comes last, when all the outputs are in place.
    test::sign_input(tx, 0, miner(), coin.record.tx_out.script_pubkey);
    return tx;
  }
  // Reads config_ at the time of the call, so a test can switch on another protocol after mining
  // and have the template see it.
  Result<BlockTemplate> assemble(const chain::ChainState& chain) {
    return assemble_block_template(chain, config_, std::nullopt, false, std::nullopt);
  }
  // Counts decoded markers and not transactions, comparing the full name with its ".orv" ending.
  // It shows whether a name occurs twice as well as whether it is present.
  size_t count_of(const BlockTemplate& t, const std::string& name) {
    size_t n = 0;
    for (const chain::Transaction& tx : t.transactions)
      for (const auto& r : protocols::decode_ons_markers(tx.outputs, config_)) n += r.name == name;
    return n;
  }

  // Members are built in declaration order, and builder_ is constructed from config_, so config_
  // has to stay first. env_ is filled in the constructor body and, being last, is destroyed first.
  config::Config config_;
  test::ChainBuilder builder_;
  std::optional<ScopedEnvironment> env_;
};

// A template takes a name once, as the block rule would: the index of the tip, then the
// names taken earlier in the same template.
TEST_F(NameTemplateTest, TakesEachFreeNameOnceBesidePlainSpends) {
  ASSERT_TRUE(builder_.mine_empty_blocks(20, miner()).ok());
  std::vector<Coin> coins = mature_coins(builder_);
  // Mining this registration puts the name into the index of the tip, so the later attempt on it
  // meets a name already on the chain.
  builder_.add_transaction(registration(coins[0], "taken.orv", 10));
  ASSERT_TRUE(builder_.mine_block().ok());
  // The list is taken again because the registration spent the old coins[0] and a further block
  // has been mined.
  coins = mature_coins(builder_);
  ASSERT_GE(coins.size(), 6u);
  // Each candidate spends its own coin, so the second "alice.orv" cannot be dropped as a double
  // spend: the name is the only clash between the two.
  const std::vector<chain::Transaction> pool = {
      registration(coins[1], "alice.orv", 10), registration(coins[2], "alice.orv", 20),
      registration(coins[3], "bob.orv", 10),   registration(coins[4], "taken.orv", 10),
      signed_spend(coins[5], miner(), owner(), 10)};
  auto t = assemble(chain_state_of(builder_, pool));
  ASSERT_TRUE(t.ok()) << t.error().full_text();
  // One "alice.orv", "bob.orv" and the plain spend. The coinbase is not part of this list.
  EXPECT_EQ(t->transactions.size(), 3u);
  EXPECT_EQ(count_of(*t, "alice.orv"), 1u);
  EXPECT_EQ(count_of(*t, "bob.orv"), 1u);
  EXPECT_EQ(count_of(*t, "taken.orv"), 0u);
  EXPECT_NE(std::find(t->transactions.begin(), t->transactions.end(), pool[4]),
            t->transactions.end());
  EXPECT_TRUE(protocols::validate_block_ons_rules(t->transactions, builder_.blocks(),
                                                  builder_.next_height(), config_)
                  .ok());
}

// Every protocol carries its template rules: a height where governance is active too still
// assembles the names.
TEST_F(NameTemplateTest, AnotherActiveProtocolStillAssemblesTheNames) {
  ASSERT_TRUE(builder_.mine_empty_blocks(14, miner()).ok());
  const std::vector<Coin> coins = mature_coins(builder_);
  // Changed after the chain is mined, so that assembly is the step that meets two active protocols
  // at once.
  config_.verified_governance.enabled = true;
  config_.verified_governance.activation_height = 1;
  auto t = assemble(chain_state_of(builder_, {registration(coins[0], "alice.orv", 10)}));
  ASSERT_TRUE(t.ok()) << t.error().full_text();
  EXPECT_EQ(count_of(*t, "alice.orv"), 1u);
}

}  // namespace
}  // namespace orv::mining

namespace orv::mining {
namespace {

// Of two transfers that the tip's ledger funds only one at a time, a template takes the one
// its order meets first and leaves the other, as the block rule judges them in turn.
TEST(VukTemplateTest, TakesOnlyTransfersTheBlockRuleAccepts) {
  config::Config config = test::regtest_test_config();
  config.features.vuk_native_coin_enabled = true;
  config.vuk.enabled = true;
  config.vuk.activation_height = 1;
  config.vuk.marker_output_atoms = 1;
  // The miner's own address is the protocol address, and it holds the whole VUK supply used here,
  // so the miner can sign transfers of it.
  config.vuk.protocol_address = chain::address_to_string(
      chain::Address{config.network.address_prefix, miner().key_hash});
  ScopedEnvironment env([](Environment& e) {
    e.protocol_rules = protocols::protocol_rules_provider();
    e.template_protocols = protocol_template_rules();
  });
  test::ChainBuilder builder(config);
  builder.pay_coinbase_to(miner());
  ASSERT_TRUE(builder.mine_empty_blocks(12, miner()).ok());
  const std::vector<Coin> coins = mature_coins(builder);
  ASSERT_GE(coins.size(), 2u);
  const std::string to = chain::address_to_string(
      chain::Address{config.network.address_prefix, owner().key_hash});
  // Moves `units` from the miner's address to the owner's. Both transfers leave a fee of 10,000
  // atoms and spend different coins, so they compete for the VUK balance alone.
  const auto transfer = [&](const Coin& coin, const std::string& units) {
    const std::string marker =
        "VUK1|transfer|" + config.vuk.protocol_address + "|" + to + "|" + units + "|0|ORV";
    chain::Transaction tx;
    tx.version = 1;
    tx.inputs.push_back(chain::TxIn{coin.outpoint, {}, 0xFFFFFFFF});
    tx.outputs.push_back(chain::TxOut{1, chain::Bytes(marker.begin(), marker.end())});
    tx.outputs.push_back(chain::TxOut{coin.record.tx_out.value - 1 - 10'000, miner().p2pkh()});
    test::sign_input(tx, 0, miner(), coin.record.tx_out.script_pubkey);
    return tx;
  };
  // 104,999,995 VUK and 10 VUK of the 105,000,000 the miner's address holds.
  const std::vector<chain::Transaction> pool = {transfer(coins[0], "104999995000000000000000000"),
                                                transfer(coins[1], "10000000000000000000")};
  const chain::ChainState chain = chain_state_of(builder, pool);
  auto t = assemble_block_template(chain, config, std::nullopt, false, std::nullopt);
  ASSERT_TRUE(t.ok()) << t.error().full_text();
  // Together the two amounts come to 105,000,005 VUK, 5 more than the address holds. Either fits
  // by itself, but not both.
  ASSERT_EQ(t->transactions.size(), 1u);
  // Which of the two is taken is left open: the test requires one of them, not a particular one.
  EXPECT_NE(std::find(pool.begin(), pool.end(), t->transactions.front()), pool.end());
  auto tip = protocols::tip_protocol_state(chain, config);
  ASSERT_TRUE(tip.ok());
  // An empty transaction holds the coinbase's place at index 0, so the chosen transfer is at index
  // 1.
  std::vector<chain::Transaction> block = {chain::Transaction{}};
  block.push_back(t->transactions.front());
  EXPECT_TRUE(protocols::validate_block_vuk_rules(block, (*tip)->vuk, *chain.utxos,
                                                  builder.next_height(), config)
                  .ok());
  // Adds whichever transfer the template left out. Judged against the same tip ledger, the block
  // that passed a moment ago must now fail on the balance, which shows that the omission was
  // needed.
  block.push_back(pool[0] == block[1] ? pool[1] : pool[0]);
  EXPECT_EQ(protocols::validate_block_vuk_rules(block, (*tip)->vuk, *chain.utxos,
                                                builder.next_height(), config)
                .error()
                .full_text(),
            "insufficient VUK balance");
}

// Governance has its template rules: a template assembles where it is active and judges each
// action against the tip's spendable VUK (none on this chain), keeping the rest.
TEST_F(NameTemplateTest, GovernanceActionsAreJudgedAgainstTheTipsSpendableVuk) {
  ASSERT_TRUE(builder_.mine_empty_blocks(14, miner()).ok());
  const std::vector<Coin> coins = mature_coins(builder_);
  ASSERT_GE(coins.size(), 2u);
  // Replaces the whole group of settings, so the individual changes have to follow it.
  config_.verified_governance = config::default_verified_governance_settings();
  config_.verified_governance.enabled = true;
  config_.verified_governance.activation_height = 1;
  config_.verified_governance.min_lock_blocks = 1;
  const std::string voter = chain::address_to_string(miner().address("orv"));
  // The vote states an amount of 5, while the miner's address has no spendable VUK on this chain.
  const std::string marker = "VGOV1|vote|" + voter + "|budget|x|yes|5|0|100";
  chain::Transaction vote;
  vote.version = 1;
  vote.inputs.push_back(chain::TxIn{coins[0].outpoint, {}, 0xFFFFFFFF});
  vote.outputs.push_back(chain::TxOut{1, chain::Bytes(marker.begin(), marker.end())});
  vote.outputs.push_back(chain::TxOut{coins[0].record.tx_out.value - 1 - 10, miner().p2pkh()});
  test::sign_input(vote, 0, miner(), coins[0].record.tx_out.script_pubkey);
  // Pays the same fee of 10 as the vote and spends another coin, so neither the fee nor a shared
  // input can explain why one is kept and the other is not.
  const chain::Transaction spend = signed_spend(coins[1], miner(), owner(), 10);
  auto t = assemble(chain_state_of(builder_, {vote, spend}));
  ASSERT_TRUE(t.ok()) << t.error().full_text();
  // The refused vote is left out without failing the assembly, and the spend beside it is still
  // taken.
  EXPECT_EQ(std::find(t->transactions.begin(), t->transactions.end(), vote), t->transactions.end());
  EXPECT_NE(std::find(t->transactions.begin(), t->transactions.end(), spend), t->transactions.end());
}

}  // namespace
}  // namespace orv::mining
