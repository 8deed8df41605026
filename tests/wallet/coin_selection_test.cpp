/*
 * Checks how the wallet picks coins, sums balances, builds payments with change, and screens pool
 * transactions before submission. Each test makes a wallet and a chain snapshot, calls one step
 * and compares amounts or the exact error text. Selection depends on the tip height, the mempool
 * and the order of the wallet keys, so those are what the cases vary. Built transactions are also
 * run through the chain's own input check at the height after the tip, which ties the wallet's
 * sums to the consensus side.
 */
#include "wallet/coin_selection.h"

#include <gtest/gtest.h>

#include "chain/script.h"
#include "coin_fixture.h"
#include "records/amount.h"

namespace orv::wallet {
namespace {

using testing::Snapshot;
using testing::wallet_key_for;
using testing::wallet_of;

const test::TestKey& key_a() { return test::fixed_key(1); }
const test::TestKey& key_b() { return test::fixed_key(2); }

// A table below passes data() of this view as a C string, which works only because it spans a
// whole literal with its terminator.
constexpr std::string_view kInsufficient =
    "insufficient spendable balance; wait for pending txs to confirm or lower the amount";

TEST(SelectSpendableCoins, CoinbaseMaturityByTipHeight) {
  struct Case {
    uint32_t tip;
    bool empty_chain;
    bool taken;
  };
  // A coinbase at height 10 with maturity 100.
  const Case cases[] = {{109, false, false}, {110, false, true}, {500, false, true},
                        {0, true, false}, {5, false, false}};
  WalletFile wallet = wallet_of({&key_a()});
  for (const Case& c : cases) {
    Snapshot snap(c.tip, c.empty_chain);
    snap.add_coin(key_a(), 5000, 10, true);
    // The arguments after the chain are the maturity, the target amount and an optional script
    // that the coins must pay to.
    auto sel = select_spendable_coins(wallet.keys, snap.chain(), 100, 1, std::nullopt);
    EXPECT_EQ(sel.ok(), c.taken) << c.tip;
    if (!sel.ok()) {
      EXPECT_EQ(sel.error().full_text(), kInsufficient);
    }
  }
}

TEST(SelectSpendableCoins, SkipsMempoolSpendsForeignCoinsAndStopsAtTarget) {
  WalletFile wallet = wallet_of({&key_a()});
  Snapshot snap(50);
  // The coins that must be skipped are each large enough to meet the target alone, so taking one
  // by mistake would change both the count and the total.
  const chain::OutPoint spent = snap.add_coin(key_a(), 1'000'000);
  snap.spend_in_mempool(spent);
  snap.add_coin(key_b(), 1'000'000);                                // not ours
  snap.add_script_coin(chain::Bytes{0x51}, 1'000'000);              // not spendable
  for (int i = 0; i < 5; ++i) snap.add_coin(key_a(), 100);

  auto sel = select_spendable_coins(wallet.keys, snap.chain(), 10, 250, std::nullopt);
  ASSERT_TRUE(sel.ok()) << sel.error().full_text();
  // Two coins give 200, short of 250; the third gives 300 and ends the search with two coins left
  // over.
  EXPECT_EQ(sel->coins.size(), 3u);
  EXPECT_EQ(sel->total, 300u);
  for (const SelectedCoin& coin : sel->coins) {
    EXPECT_NE(coin.outpoint, spent);
    EXPECT_EQ(coin.key_index, 0u);
    EXPECT_EQ(coin.script_pubkey, key_a().p2pkh());
  }
  // A target of 0 takes the first qualifying coin.
  auto zero = select_spendable_coins(wallet.keys, snap.chain(), 10, 0, std::nullopt);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->coins.size(), 1u);

  // The five usable coins hold 500 together, so 501 fails unless a skipped coin is counted.
  auto short_of = select_spendable_coins(wallet.keys, snap.chain(), 10, 501, std::nullopt);
  ASSERT_FALSE(short_of.ok());
  EXPECT_EQ(short_of.error().full_text(), kInsufficient);
}

TEST(SelectSpendableCoins, RequiredSourceIgnoresOtherAddresses) {
  WalletFile wallet = wallet_of({&key_a(), &key_b()});
  Snapshot snap(50);
  snap.add_coin(key_a(), 10'000);
  snap.add_coin(key_b(), 300);
  // Exactly what the second key holds. One more fails below although the first key has 10,000, and
  // the error names the source address instead of the general shortage.
  auto sel = select_spendable_coins(wallet.keys, snap.chain(), 10, 300, key_b().p2pkh());
  ASSERT_TRUE(sel.ok());
  ASSERT_EQ(sel->coins.size(), 1u);
  EXPECT_EQ(sel->coins[0].key_index, 1u);
  auto short_of = select_spendable_coins(wallet.keys, snap.chain(), 10, 301, key_b().p2pkh());
  ASSERT_FALSE(short_of.ok());
  EXPECT_EQ(short_of.error().full_text(),
            "insufficient spendable ORV on the required source address; wait for pending txs to "
            "confirm or send tiny ORV dust to that same address");
}

TEST(SelectSpendableCoins, BrokenKeyFailsEveryLookupThatReachesIt) {
  struct Case {
    std::string public_key_hex;
    const char* error;
  };
  // The first two are not valid hex. The empty text decodes to no bytes, and the last one to 33
  // bytes, so both get past the hex step and are refused as keys.
  const Case cases[] = {{"zz", "Invalid character 'z' at position 0"},
                        {"abc", "Odd number of digits"},
                        {"", "malformed public key"},
                        {"02" + std::string(64, 'f'), "malformed public key"}};
  for (const Case& c : cases) {
    // Broken first key: the coin of the second key is never reached.
    WalletFile wallet = wallet_of({&key_a(), &key_b()});
    // Keys are tried in wallet order, and a broken one is an error, not a key to skip.
    wallet.keys[0].public_key_hex = c.public_key_hex;
    Snapshot snap(50);
    snap.add_coin(key_b(), 500);
    auto sel = select_spendable_coins(wallet.keys, snap.chain(), 10, 1, std::nullopt);
    ASSERT_FALSE(sel.ok());
    EXPECT_EQ(sel.error().full_text(), c.error);
    auto owner = find_wallet_key_for_script(wallet.keys, key_b().p2pkh());
    ASSERT_FALSE(owner.ok());
    EXPECT_EQ(owner.error().full_text(), c.error);

    // Broken second key: coins of the first are found before it is reached.
    std::swap(wallet.keys[0], wallet.keys[1]);
    Snapshot own(50);
    own.add_coin(key_b(), 500);
    EXPECT_TRUE(select_spendable_coins(wallet.keys, own.chain(), 10, 1, std::nullopt).ok());
    auto found = find_wallet_key_for_script(wallet.keys, key_b().p2pkh());
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, std::optional<size_t>(0));
    // A script that is not pay-to-public-key-hash never reaches any key.
    auto none = find_wallet_key_for_script(wallet.keys, chain::Bytes{0x51});
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
  }
}

TEST(SelectSingleFundingAddress, DefaultKeyFirstAndPrefixStopsTheSearch) {
  config::Config config = test::regtest_test_config();
  config.network.address_prefix = "orv";
  Snapshot snap(50);
  snap.add_coin(key_a(), 1000);
  snap.add_coin(key_b(), 1000);

  // Both addresses could pay 800, so only the default index of 1 explains why the second is
  // chosen.
  WalletFile wallet = wallet_of({&key_a(), &key_b()}, 1);
  auto source = select_single_funding_address(wallet, snap.chain(), config, 800);
  ASSERT_TRUE(source.ok()) << source.error().full_text();
  EXPECT_EQ(source->address.payload, key_b().key_hash);

  // The two addresses hold 2000 together, but neither has 1500 alone, and funds are not combined
  // across addresses.
  auto none = select_single_funding_address(wallet, snap.chain(), config, 1500);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().full_text(),
            "no single wallet address has enough spendable ORV for this authorized transaction; "
            "wait for pending txs or fund one address with enough ORV dust");

  WalletFile foreign = wallet;
  // Same key under another prefix. Being the default it is looked at first, and the search ends
  // with an error although the other address could pay the 10.
  foreign.keys[1] = wallet_key_for(key_b(), "tst");
  auto mismatch = select_single_funding_address(foreign, snap.chain(), config, 10);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().full_text(), "address prefix mismatch");

  auto empty = select_single_funding_address(WalletFile{}, snap.chain(), config, 10);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().full_text(), "wallet empty");
}

TEST(OrderedWalletKeys, DefaultFirstThenFileOrder) {
  const test::TestKey* keys[] = {&test::fixed_key(1), &test::fixed_key(2), &test::fixed_key(3)};
  struct Case {
    std::optional<uint64_t> default_index;
    std::vector<size_t> order;
  };
  // Default 2 moves to the front and the others keep their order. Index 3 is past the last key and
  // is treated like no default.
  const Case cases[] = {{2, {2, 0, 1}}, {0, {0, 1, 2}}, {3, {0, 1, 2}}, {std::nullopt, {0, 1, 2}}};
  for (const Case& c : cases) {
    WalletFile wallet = wallet_of({keys[0], keys[1], keys[2]}, c.default_index);
    std::vector<size_t> got;
    for (const WalletKey* k : ordered_wallet_keys(wallet)) {
      // The pointers lead into the wallet's own key list, so the distance from its start is the
      // index. They would dangle if that list were changed or destroyed first.
      got.push_back(static_cast<size_t>(k - wallet.keys.data()));
    }
    EXPECT_EQ(got, c.order);
  }
}

TEST(WalletUtxoBalances, ImmatureOnlyInTotalAndAddressesOnce) {
  // A wallet of a few keys and one of many, which look a coin's script up differently: the
  // same sums. The many are the few and keys that hold nothing.
  std::vector<const test::TestKey*> many{&key_a(), &key_a(), &key_b()};
  for (uint8_t k = 30; k < 50; ++k) many.push_back(&test::fixed_key(k));
  // Fewer coins than the walk takes at a time, and more.
  for (const int others : {0, 40}) {
    // The wallet is a copy because the loop body changes it at the end.
    for (WalletFile wallet : {wallet_of({&key_a(), &key_a(), &key_b()}), wallet_of(many)}) {
      SCOPED_TRACE(std::to_string(wallet.keys.size()) + " keys, " + std::to_string(others) +
                   " other coins");
      Snapshot snap(20);
      snap.add_coin(key_a(), 100);
      snap.add_coin(key_b(), 20);
      snap.add_coin(key_a(), 5000, 15, true);  // matures at tip 25
      snap.add_coin(test::fixed_key(3), 7);
      for (int i = 0; i < others; ++i) snap.add_coin(test::fixed_key(i % 2 == 0 ? 3 : 4), 1);
      const auto& blocks = *snap.chain().blocks;
      const auto sums = wallet_utxo_balances(wallet.keys, blocks, *snap.chain().utxos, 10);
      ASSERT_TRUE(sums.ok());
      // 100 + 20 are spendable. The coinbase of 5000 adds to the total only, and the coins of keys
      // outside the wallet add to neither.
      EXPECT_EQ(sums->spendable, 120u);
      EXPECT_EQ(sums->total, 5120u);
      // The coinbase coin counts as spendable once it has matured.
      EXPECT_EQ(wallet_utxo_balances(wallet.keys, blocks, *snap.chain().utxos, 5)->spendable,
                5120u);
      // The damaged entry repeats the key before it, yet its address must still parse: one bad
      // address fails the whole sum and is not passed over.
      wallet.keys[1].address = "nonsense";
      EXPECT_FALSE(wallet_utxo_balances(wallet.keys, blocks, *snap.chain().utxos, 10).ok());
    }
  }
}

// Supplies a configuration whose address prefix matches the wallet keys, and recipient lists in
// which each entry pays the same address the same amount.
class MultiSendTest : public ::testing::Test {
 protected:
  MultiSendTest() {
    config_ = test::regtest_test_config();
    config_.network.address_prefix = "orv";
  }
  std::vector<std::pair<chain::Address, uint64_t>> recipients(size_t n, uint64_t amount = 10) {
    return std::vector<std::pair<chain::Address, uint64_t>>(n, {key_b().address("orv"), amount});
  }
  config::Config config_;
};

TEST_F(MultiSendTest, RecipientLimitsAndChecksInOrder) {
  WalletFile wallet = wallet_of({&key_a()});
  Snapshot snap(30);
  snap.add_coin(key_a(), 1'000'000);

  // The most recipients allowed. They take 256 * 10 plus the fee of 5, or 2565, so 997,435 comes
  // back as one more output.
  auto max = build_multi_send_transaction(wallet, snap.chain(), config_, recipients(256), 5);
  ASSERT_TRUE(max.ok()) << max.error().full_text();
  EXPECT_EQ(max->outputs.size(), 257u);  // 256 recipients and the change
  // Height 31 is the block after the tip at 30, the first that could hold the transaction.
  EXPECT_TRUE(chain::verify_transaction_inputs(*max, *snap.chain().utxos, 31, config_).ok());

  struct Case {
    std::vector<std::pair<chain::Address, uint64_t>> to;
    uint64_t fee;
    const char* error;
  };
  auto foreign = recipients(2);
  // The fault is put in the second entry, so checking only the first recipient would miss it.
  foreign[1].first.hrp = "tst";
  auto zero = recipients(2);
  zero[1].second = 0;
  // Each amount is 2 to the 63rd, so two of them wrap to 0 in 64 bits.
  auto overflow = recipients(2, UINT64_MAX / 2 + 1);
  // The target overflow row has a sum that fits, but its fee of 4 on top of the largest value less
  // 3 wraps to 0. The last row asks for 1,000,001 from a coin of 1,000,000.
  const Case cases[] = {
      {{}, 0, "multi-send requires at least one recipient"},
      {recipients(257), 0, "multi-send supports at most 256 entries"},
      {foreign, 0, "recipient network mismatch"},
      {zero, 0, "multi-send amount must be non-zero"},
      {overflow, 0, "multi-send amount overflow"},
      {recipients(1, UINT64_MAX - 3), 4, "multi-send target overflow"},
      {recipients(1, 1'000'000), 1, kInsufficient.data()},
  };
  for (const Case& c : cases) {
    auto built = build_multi_send_transaction(wallet, snap.chain(), config_, c.to, c.fee);
    ASSERT_FALSE(built.ok()) << c.error;
    EXPECT_EQ(built.error().full_text(), c.error);
  }
}

TEST_F(MultiSendTest, ChangeNeedsADefaultKeyExactAmountsDoNot) {
  WalletFile wallet = wallet_of({&key_a()}, std::nullopt);
  Snapshot snap(30);
  snap.add_coin(key_a(), 1000);

  // 2 * 495 + 10 uses up the coin of 1000, so no change address is needed.
  auto exact = build_multi_send_transaction(wallet, snap.chain(), config_, recipients(2, 495), 10);
  ASSERT_TRUE(exact.ok()) << exact.error().full_text();
  EXPECT_EQ(exact->outputs.size(), 2u);
  auto fee = chain::verify_transaction_inputs(*exact, *snap.chain().utxos, 31, config_);
  ASSERT_TRUE(fee.ok());
  EXPECT_EQ(*fee, 10u);

  // 2 * 100 + 10 leaves 790 as change, which goes to the default key. With none set the build
  // fails as "wallet empty", even though the wallet has a key that can pay.
  auto change = build_multi_send_transaction(wallet, snap.chain(), config_, recipients(2, 100), 10);
  ASSERT_FALSE(change.ok());
  EXPECT_EQ(change.error().full_text(), "wallet empty");
}

// The threshold is the relay policy's, read from the configuration the node admits with.
TEST(AppendChangeOutput, ChangeBelowTheDustThresholdStaysAsFee) {
  struct Case {
    uint64_t threshold;
    uint64_t change;
    bool output;
  };
  // Change equal to the threshold becomes an output, and one less does not. A threshold of 0 still
  // gives no output for zero change.
  const Case cases[] = {
      {1'000, 0, false},     {1'000, 1, false},    {1'000, 999, false},
      {1'000, 1'000, true},  {1'000, 1'001, true}, {5'000, 4'999, false},
      {5'000, 5'000, true},  {0, 0, false},        {0, 1, true},
  };
  const chain::Bytes script = key_a().p2pkh();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "threshold " << c.threshold << ", change " << c.change);
    config::Config config = test::regtest_test_config();
    config.mempool.min_relay_fee_atoms = c.threshold;
    std::vector<chain::TxOut> outputs{chain::TxOut{7, key_b().p2pkh()}};
    // Success does not mean that an output was added: dropped change returns ok as well and leaves
    // the list as it was. The payment already in the list must stay first.
    ASSERT_TRUE(append_change_output(outputs, config, c.change, script).ok());
    std::vector<chain::TxOut> expected{chain::TxOut{7, key_b().p2pkh()}};
    if (c.output) expected.push_back(chain::TxOut{c.change, script});
    EXPECT_EQ(outputs, expected);
  }

  config::Config config = test::regtest_test_config();
  config.mempool.min_relay_fee_atoms = 1'000;
  std::vector<chain::TxOut> outputs;
  // One above the money limit is an error, and the list must stay empty, so a failed call leaves
  // nothing behind.
  auto over = append_change_output(outputs, config, chain::kMaxMoney + 1, script);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().full_text(), "amount exceeds MAX_MONEY");
  EXPECT_TRUE(outputs.empty());
}

}  // namespace
}  // namespace orv::wallet

namespace orv::wallet {
namespace {

TEST(PrecheckPoolTransaction, PlainPaymentsPassAtOnceAndPoolTransactionsNeedThePoolRules) {
  config::Config config = test::regtest_test_config();
  Snapshot snap(10);
  // Has neither a pool marker nor the pool version, so it passes under the unchanged
  // configuration.
  chain::Transaction payment;
  payment.version = 1;
  payment.outputs.push_back(chain::TxOut{5, test::fixed_key(1).p2pkh()});
  EXPECT_TRUE(precheck_pool_transaction(payment, snap.chain(), 11, config).ok());

  chain::Transaction topup = payment;
  // The marker is plain text stored as the bytes of an output script. Of the two outputs only this
  // one counts as a pool action.
  const std::string marker = "POOLTOPUP1|" + std::string(64, 'a') + "|orv1x|1";
  topup.outputs.push_back(chain::TxOut{1, chain::Bytes(marker.begin(), marker.end())});
  EXPECT_EQ(count_pool_actions(topup.outputs), 1u);
  chain::Transaction share;
  // Recognised by its version alone, as it has no outputs and so no marker.
  share.version = chain::kPoolShareTxVersion;
  share.inputs.push_back(chain::TxIn{chain::OutPoint::null(), {1}, 0xFFFFFFFF});

  struct Case {
    bool enabled;
    uint32_t activation;
    const char* error;
  };
  // Checked at height 11, the block after the tip. Activation at 50 is still ahead and the message
  // names that height; activation at 5 has passed, so the message names 11 and the missing rules.
  const Case cases[] = {
      {false, 0, "pooled mining is disabled on this network"},
      {true, 50, "pooled mining activates at block #50"},
      {true, 5, "Pools is active at block #11 but its pool rules are not installed"},
  };
  for (const Case& c : cases) {
    // The configuration is reused between rounds, so each round must set all three fields. The
    // feature flag and the pool flag are switched together.
    config.features.pooled_mining_enabled = c.enabled;
    config.pools.enabled = c.enabled;
    config.pools.activation_height = c.activation;
    // Both ways of being a pool transaction, by marker and by version, must end in the same error.
    for (const chain::Transaction* tx : {&topup, &share}) {
      auto r = precheck_pool_transaction(*tx, snap.chain(), 11, config);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().full_text(), c.error);
    }
  }
}

}  // namespace
}  // namespace orv::wallet
