/*
 * Checks that an ONS registration is built as a transaction the chain accepts, and that name
 * lookups read the same registrations back. A test puts coins into a snapshot at a fixed tip,
 * builds through the fixture, and compares outputs, fee or error text. Building and pricing read
 * config_ at the call, so a change to it must come before the build it is meant to affect. The
 * last test uses a mined chain instead, so that the built transaction passes the block rule and is
 * then resolved.
 */
#include "builders/ons_builders.h"

#include <gtest/gtest.h>

#include "chain/script.h"
#include "mining/template_fixture.h"
#include "records/amount.h"
#include "wallet/coin_fixture.h"

namespace orv::builders {
namespace {

using wallet::testing::Snapshot;
using wallet::testing::wallet_of;

const test::TestKey& owner() { return test::fixed_key(1); }
const test::TestKey& protocol_key() { return test::fixed_key(3); }
const test::TestKey& target_key() { return test::fixed_key(4); }

// Tip of the snapshots. A built transaction is judged for block 31, past the activation height 10
// and below the split height 1,000 set in the fixture.
constexpr uint32_t kTip = 30;

class OnsBuilderTest : public ::testing::Test {
 protected:
  OnsBuilderTest() {
    config_ = test::regtest_test_config();
    config_.network.address_prefix = "orv";
    config_.ons.enabled = true;
    config_.ons.activation_height = 10;
    config_.ons.miner_split_activation_height = 1'000;
    config_.ons.max_label_chars = 32;
    config_.ons.marker_output_atoms = 1;
    config_.ons.base_registration_atoms = 1;
    config_.ons.price_coefficient_atoms = 1'000;  // "alice": 1 + 1,000 x 28 x 28
    config_.ons.protocol_address = chain::address_to_string(protocol_key().address("orv"));
    config_.ons.protocol_name = "ons";
  }
  // The price under config_ as it stands at the call. The result is dereferenced at once, so the
  // name must be one that can be priced.
  uint64_t price(const char* name) { return *protocols::ons_registration_price(config_, name); }
  // A default_index of 0 makes the single key the default, which receives change; with
  // std::nullopt a build that leaves change fails.
  Result<chain::Transaction> build(Snapshot& snap, const char* name, uint64_t fee,
                                   std::optional<uint64_t> default_index = 0) {
    return build_ons_registration_transaction(wallet_of({&owner()}, default_index), snap.chain(),
                                              config_, name, target_key().address("orv"), fee);
  }
  config::Config config_;
};

TEST_F(OnsBuilderTest, PaysTheShareWritesTheMarkerAndLeavesTheRestAsFee) {
  Snapshot snap(kTip);
  snap.add_coin(owner(), 10'000'000);
  auto tx = build(snap, "  ALICE.orv. ", 500);
  ASSERT_TRUE(tx.ok()) << tx.error().full_text();
  ASSERT_EQ(tx->outputs.size(), 3u);
  EXPECT_EQ(tx->outputs[0].value, price("alice"));  // the full price before the split height
  EXPECT_EQ(tx->outputs[0].script_pubkey, protocol_key().p2pkh());
  const std::string marker(tx->outputs[1].script_pubkey.begin(), tx->outputs[1].script_pubkey.end());
  EXPECT_EQ(marker, "ONS1|alice.orv|" + chain::address_to_string(target_key().address("orv")));
  EXPECT_EQ(tx->outputs[1].value, 1u);
  // The coin of 10,000,000 pays 784,001 for the name, 1 for the marker and 9,215,498 as change,
  // which leaves the requested 500.
  EXPECT_EQ(*chain::verify_transaction_inputs(*tx, *snap.chain().utxos, kTip + 1, config_), 500u);

  // The split applies from its own height on, and the next block is 31, so it is in force. Half of
  // 784,001 rounds down to 392,000 for the protocol; the other 392,001 gets no output and raises
  // the fee to 392,501.
  config_.ons.miner_split_activation_height = kTip + 1;
  tx = build(snap, "alice", 500);
  ASSERT_TRUE(tx.ok()) << tx.error().full_text();
  EXPECT_EQ(tx->outputs[0].value, price("alice") / 2);
  EXPECT_EQ(*chain::verify_transaction_inputs(*tx, *snap.chain().utxos, kTip + 1, config_),
            500u + price("alice") - price("alice") / 2);
}

TEST_F(OnsBuilderTest, CoinsExactlyEnoughNeedNoChangeAndNoDefaultKey) {
  Snapshot snap(kTip);
  const uint32_t maturity = config_.consensus.coinbase_maturity;
  // One confirmation short of maturity, and just mature.
  snap.add_coin(owner(), price("alice") + 1 + 7, kTip - (maturity - 1), /*coinbase=*/true);
  // Both coins hold 784,009 = 784,001 + 1 + 7, so their value cannot decide which is taken; only
  // their age differs.
  const chain::OutPoint mature =
      snap.add_coin(owner(), price("alice") + 1 + 7, kTip - maturity, /*coinbase=*/true);
  auto tx = build(snap, "alice", 7, std::nullopt);
  ASSERT_TRUE(tx.ok()) << tx.error().full_text();
  EXPECT_EQ(tx->outputs.size(), 2u);
  ASSERT_EQ(tx->inputs.size(), 1u);
  EXPECT_EQ(tx->inputs[0].previous_output, mature);

  Snapshot more(kTip);
  // 784,101 leaves 92 atoms over, which need a default key to go to: they are not silently added
  // to the fee.
  more.add_coin(owner(), price("alice") + 100);
  EXPECT_EQ(build(more, "alice", 7, std::nullopt).error().message(), "wallet empty");
}

TEST_F(OnsBuilderTest, RefusesInItsOrder) {
  Snapshot snap(kTip);
  snap.add_coin(owner(), 100);
  // The wallet holds 100 atoms and "alice" costs 784,001, so a case that names another error also
  // shows that its check precedes the balance check. The activation case is one block early: it
  // opens at 32 and the next block is 31.
  struct Case {
    const char* what;
    std::function<void(config::Config&)> change;
    const char* name;
    const char* error;
  } cases[] = {
      {"disabled", [](config::Config& c) { c.ons.enabled = false; }, "alice",
       "ONS is disabled on this network"},
      {"not yet active", [](config::Config& c) { c.ons.activation_height = kTip + 2; }, "alice",
       "ONS activates at block #32"},
      {"reserved", [](config::Config&) {}, "ONS.orv", "ONS name already registered"},
      {"bad character", [](config::Config&) {}, "a-b", "ONS accepts only latin letters a-z and digits 0-9"},
      {"poor", [](config::Config&) {}, "alice", "insufficient spendable balance for ONS registration"},
      {"price overflow", [](config::Config& c) { c.ons.base_registration_atoms = UINT64_MAX; },
       "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", "ONS price overflow"},
  };
  for (const Case& c : cases) {
    // build() reads config_ itself, so the change is made there and undone before the next case;
    // otherwise the disabled case would hide those after it.
    config::Config saved = config_;
    c.change(config_);
    auto tx = build(snap, c.name, 0);
    ASSERT_FALSE(tx.ok()) << c.what;
    EXPECT_EQ(tx.error().message(), c.error) << c.what;
    config_ = saved;
  }
  auto tx = build_ons_registration_transaction(wallet_of({&owner()}), snap.chain(), config_,
                                               "alice", target_key().address("tst"), 0);
  EXPECT_EQ(tx.error().message(), "ONS target address network mismatch");
}

TEST_F(OnsBuilderTest, ResolvesRegisteredNamesOnly) {
  Snapshot snap(kTip);
  auto none = resolve_ons_name(config_, snap.chain(), "Nobody.ORV");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // Nothing in this test registers "ons"; the reserved name resolves all the same, to the
  // configured protocol address.
  auto reserved = resolve_ons_name(config_, snap.chain(), "ons");
  ASSERT_TRUE(reserved.ok() && reserved->has_value());
  EXPECT_EQ((*reserved)->owner, config_.ons.protocol_address);
  EXPECT_EQ(resolve_ons_name(config_, snap.chain(), "bad name").error().message(),
            "ONS accepts only latin letters a-z and digits 0-9");
}

// What the builder returns is what a block may carry; once mined, the name has its owner
// and cannot be built again.
TEST_F(OnsBuilderTest, ABuiltRegistrationPassesTheBlockRuleAndThenOwnsTheName) {
  test::ChainBuilder chain(config_);
  chain.pay_coinbase_to(owner());
  ASSERT_TRUE(chain.mine_empty_blocks(kTip, owner()).ok());
  const wallet::WalletFile wallet = wallet_of({&owner()});
  auto tx = build_ons_registration_transaction(wallet, test::in_memory_chain(chain), config_,
                                               "Alice", target_key().address("orv"), 300);
  ASSERT_TRUE(tx.ok()) << tx.error().full_text();
  chain.add_transaction(*tx);
  auto block = chain.assemble();
  ASSERT_TRUE(block.ok());
  // Run before the append: afterwards chain.blocks() would already hold this registration and the
  // name would count as taken.
  const Status rule = protocols::validate_block_ons_rules(block->transactions, chain.blocks(),
                                                          chain.next_height(), config_);
  ASSERT_TRUE(rule.ok()) << rule.error().full_text();
  ASSERT_TRUE(chain.append(*block).ok());

  const chain::ChainState mined = test::in_memory_chain(chain);
  auto record = resolve_ons_name(config_, mined, "ALICE.orv");
  ASSERT_TRUE(record.ok() && record->has_value());
  // Height 31 is below the split height, and the record holds the full price of 784,001.
  EXPECT_EQ(**record, (protocols::OnsRecord{"alice.orv",
                                            chain::address_to_string(target_key().address("orv")),
                                            config_.ons.protocol_address, chain::compute_txid(*tx),
                                            price("alice"), kTip + 1}));
  auto index = tip_ons_index(config_, mined);
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->size(), 2u);  // with the reserved ons.orv
  EXPECT_EQ(build_ons_registration_transaction(wallet, mined, config_, "alice",
                                               owner().address("orv"), 300)
                .error()
                .message(),
            "ONS name already registered");
}

}  // namespace
}  // namespace orv::builders
