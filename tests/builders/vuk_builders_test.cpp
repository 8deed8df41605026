/*
 * Builds VUK transfers, multi-sends, token conversions, infusions, melts and sale purchases over
 * small chain snapshots, and compares marker texts, output values and refusal texts with exact
 * expectations. The fixture installs the protocol rules and a config in which the VUK features
 * open at block 1; a test changes that config, or a copy of it, before it calls a builder. A
 * refusal case that alters the config works on its own copy, so one case cannot affect the next.
 * Accepted transactions often go on through miner_fee, which verifies them at the next height and
 * returns what they leave to the miner.
 */
#include "builders/vuk_builders.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk/vuk_amounts.h"
#include "protocols/vuk/vuk_state.h"
#include "records/amount.h"
#include "records/hashing.h"
#include "util/environment.h"
#include "wallet/coin_fixture.h"

namespace orv::builders {
namespace {

using wallet::testing::Snapshot;
using wallet::testing::wallet_of;

// The protocol address holds the whole supply once VUK is active; the tests hold its key.
const test::TestKey& holder() { return test::fixed_key(1); }
// Receives transfers, and is the buyer in the sale tests, where the buyer has to differ from the
// protocol address so that payment and change can be told apart.
const test::TestKey& friend_key() { return test::fixed_key(2); }
// Stands for a wallet that holds no VUK, and is also the second recipient of the multi-send.
const test::TestKey& stranger() { return test::fixed_key(3); }

// Builders work for the block after the tip, here 31. A rule that starts at height 32 is therefore
// still closed, which the refusal cases below rely on.
constexpr uint32_t kTip = 30;
// One VUK is 10^18 units, as the marker texts show, so kVuk / 1000 is a fee of 0.001 VUK and is
// written as 1000000000000000.
constexpr u128 kVuk = protocols::kVukUnitsPerVuk;
// The supply is 2,100,000,000,000,000 atoms. An infusion of that many units gives one unit to each
// atom, so infusions have to be multiples of it.
constexpr u128 kAtoms = protocols::kOrvMaxSupplyAtoms;
// A destination that the conversion builder accepts: letters and digits only, and long enough for
// its length check.
constexpr const char* kMatrix = "efr8CqDwSRbq3TyeVnRBrdGANvC1iSg2ZrXAxRhQiPPHtLa4F";

// Marker scripts hold plain text, so their bytes can be compared directly with the expected
// string.
std::string text_of(const chain::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
// Uses the same prefix as the fixture's config, since the builders refuse addresses that carry
// another one.
std::string address_text(const test::TestKey& key) {
  return chain::address_to_string(key.address("orv"));
}

// The VUK rules are the protocols' own, reached through the installed rules, as the daemon
// installs them.
class VukBuilderTest : public ::testing::Test {
 protected:
  // Opens VUK, conversion and the sale at block 1, well below kTip, so a test that wants a closed
  // feature has to change the setting itself. GoogleTest makes a new fixture object for each test,
  // so changes to config_ stay within that test.
  VukBuilderTest() {
    config_ = test::regtest_test_config();
    config_.network.address_prefix = "orv";
    config_.features.vuk_native_coin_enabled = true;
    config_.vuk.enabled = true;
    config_.vuk.activation_height = 1;
    config_.vuk.conversion_activation_height = 1;
    // With the holder's address here, a wallet with the holder's key has VUK to spend without any
    // earlier transaction in the snapshot.
    config_.vuk.protocol_address = address_text(holder());
    // The sender's coins must cover this atom on top of any ORV fee, so the change sums below
    // subtract it once for each marker.
    config_.vuk.marker_output_atoms = 1;
    config_.vuk.allow_fee_in_vuk = true;
    config_.vuk_swap.enabled = true;
    config_.vuk_swap.activation_height = 1;
    config_.vuk_swap.marker_output_atoms = 1;
    // The purchase builder insists on 10 bps; one refusal case sets 5 to show it.
    config_.vuk_swap.protocol_fee_bps = 10;
    // 85,000,000 VUK in batches of 1,000,000 make 85 listings with ids 0 to 84, so id 85 is the
    // first one refused.
    config_.vuk_swap.sale_total_units = "85000000000000000000000000";
    config_.vuk_swap.sale_batch_units = "1000000000000000000000000";
    // Listing n costs the start price plus n steps, so listing 3 costs 1,300,000 atoms per VUK
    // with these settings.
    config_.vuk_swap.sale_start_price_atoms_per_vuk = 1'000'000;
    config_.vuk_swap.sale_step_price_atoms_per_vuk = 100'000;
  }
  // Inputs minus outputs over the snapshot's coins.
  uint64_t miner_fee(const chain::Transaction& tx, Snapshot& snap) {
    // Verification uses the height of the next block, the one the builders aim at, and the
    // fixture's own config_. A transaction built with a changed copy of the config would be
    // checked here against other settings.
    auto fee = chain::verify_transaction_inputs(tx, *snap.chain().utxos,
                                                chain::chain_next_height(snap.chain()), config_);
    // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // and the function goes on.
    EXPECT_TRUE(fee.ok()) << fee.error().full_text();
    // The largest uint64_t stands for a failed check, so a comparison with an expected fee such as
    // 0 fails too and cannot pass by accident.
    return fee.ok() ? *fee : ~uint64_t{0};
  }

  // As a member, the environment is set up before the constructor body runs and lives as long as
  // the test object, so the builders and miner_fee find the rules installed.
  ScopedEnvironment rules_{[](Environment& e) {
    e.protocol_rules = protocols::protocol_rules_provider();
    e.transaction_rules = protocols::protocol_transaction_rules_provider();
  }};
  config::Config config_;
};

// A VUK fee costs VUK and no ORV beyond the marker; an ORV fee (any letter case) is the
// transaction's miner fee and the marker's fee field carries the VUK fee argument.
TEST_F(VukBuilderTest, TransferPaysItsFeeInTheAssetItNames) {
  Snapshot snap(kTip);
  // This one coin funds both transfers below, because building a transaction does not spend it in
  // the snapshot; nothing is confirmed in this test.
  snap.add_coin(holder(), 50'000);
  const std::string head = "VUK1|transfer|" + address_text(holder()) + "|" + address_text(friend_key());

  // Sends 1 VUK with a fee of 0.001 VUK and no ORV fee. The asset name arrives in lower case with
  // blanks around it, and the marker must still read VUK.
  auto in_vuk = build_vuk_transfer_transaction(wallet_of({&holder()}), snap.chain(), config_,
                                               friend_key().address("orv"), kVuk, 0,
                                               kVuk / 1000, " vuk ");
  ASSERT_TRUE(in_vuk.ok()) << in_vuk.error().full_text();
  EXPECT_EQ(in_vuk->version, 1u);
  EXPECT_EQ(in_vuk->locktime, 0u);
  ASSERT_EQ(in_vuk->outputs.size(), 2u);
  EXPECT_EQ(in_vuk->outputs[0].value, 1u);
  EXPECT_EQ(text_of(in_vuk->outputs[0].script_pubkey),
            head + "|1000000000000000000|1000000000000000|VUK");
  // Only the marker's atom is taken from the coin, so 50,000 - 1 = 49,999 returns to the source
  // address. Inputs then equal outputs, which is why the miner's fee below is 0.
  EXPECT_EQ(in_vuk->outputs[1], (chain::TxOut{49'999, holder().p2pkh()}));
  ASSERT_EQ(in_vuk->inputs.size(), 1u);
  EXPECT_EQ(in_vuk->inputs[0].sequence, 0xFFFFFFFFu);
  EXPECT_EQ(miner_fee(*in_vuk, snap), 0u);

  auto in_orv = build_vuk_transfer_transaction(wallet_of({&holder()}), snap.chain(), config_,
                                               friend_key().address("orv"), kVuk, 10'000, 0, "orv");
  ASSERT_TRUE(in_orv.ok()) << in_orv.error().full_text();
  EXPECT_EQ(text_of(in_orv->outputs[0].script_pubkey), head + "|1000000000000000000|0|ORV");
  // The marker and the ORV fee both come out of the coin: 50,000 - 10,000 - 1 = 39,999.
  EXPECT_EQ(in_orv->outputs[1].value, 50'000u - 10'001u);
  EXPECT_EQ(miner_fee(*in_orv, snap), 10'000u);

  // Coins that pay exactly the marker and the fee need no change.
  Snapshot exact(kTip);
  exact.add_coin(holder(), 10'001);
  auto no_change = build_vuk_transfer_transaction(wallet_of({&holder()}), exact.chain(), config_,
                                                  friend_key().address("orv"), kVuk, 10'000, 0,
                                                  "ORV");
  ASSERT_TRUE(no_change.ok()) << no_change.error().full_text();
  EXPECT_EQ(no_change->outputs.size(), 1u);
}

// The last case asks for one unit more than the whole supply. Even the holder lacks that, so the
// search for a source answers first, and the marker's own refusal, that the amount exceeds the
// supply, is not reached. Activation at height 32 refuses because the block after tip 30 is 31.
TEST_F(VukBuilderTest, TransferRefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> tweak;
    std::vector<const test::TestKey*> keys;
    chain::Address recipient;
    u128 amount;
    std::string asset;
    std::string error;
  } cases[] = {
      {"VUK off", [](config::Config& c) { c.vuk.enabled = false; }, {&holder()},
       friend_key().address("orv"), kVuk, "VUK", "VUK activates at block #1"},
      {"not yet active", [](config::Config& c) { c.vuk.activation_height = kTip + 2; },
       {&holder()}, friend_key().address("orv"), kVuk, "VUK", "VUK activates at block #32"},
      {"recipient of another network", nullptr, {&holder()}, friend_key().address("test"), kVuk,
       "VUK", "recipient network mismatch"},
      {"nothing", nullptr, {&holder()}, friend_key().address("orv"), 0, "VUK",
       "VUK amount must be non-zero"},
      // Before any balance is read: a wallet without VUK still hears of the asset.
      {"unknown asset", nullptr, {&stranger()}, friend_key().address("orv"), kVuk, "EUR",
       "VUK fee asset must be ORV or VUK"},
      {"no VUK anywhere", nullptr, {&stranger()}, friend_key().address("orv"), kVuk, "VUK",
       "insufficient VUK balance on any local wallet address"},
      // After the source was chosen.
      {"VUK fees off", [](config::Config& c) { c.vuk.allow_fee_in_vuk = false; }, {&holder()},
       friend_key().address("orv"), kVuk, "VUK", "VUK fee payment is disabled on this network"},
      {"beyond the supply", nullptr, {&holder()}, friend_key().address("orv"),
       protocols::kVukTotalSupplyUnits + 1, "ORV",
       "insufficient VUK balance on any local wallet address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config = config_;
    // Cases without a change hold nullptr, which makes an empty std::function; calling that would
    // throw.
    if (c.tweak) c.tweak(config);
    Snapshot snap(kTip);
    snap.add_coin(holder(), 50'000);
    // The stranger gets ORV as well, so a wallet with only that key could pay for a marker and
    // fails for want of VUK alone.
    snap.add_coin(stranger(), 50'000);
    auto tx = build_vuk_transfer_transaction(wallet_of(c.keys), snap.chain(), config, c.recipient,
                                             c.amount, 0, 0, c.asset);
    ASSERT_FALSE(tx.ok());
    // The whole text is compared, so a case also fails when a different check refuses first.
    EXPECT_EQ(tx.error().full_text(), c.error);
  }
}

// The marker text's own checks, as the desktop program reaches them too.
TEST_F(VukBuilderTest, TransferMarkerText) {
  const chain::Address from = holder().address("orv");
  const chain::Address to = friend_key().address("orv");
  // The fee of 7 is written as given although the asset is ORV, so the formatter does not set it
  // to 0; the caller decides which fee to pass. The asset name is trimmed and put in capitals here
  // too.
  EXPECT_EQ(*format_vuk_transfer_marker(config_, from, to, 5, 7, " orv "),
            "VUK1|transfer|" + address_text(holder()) + "|" + address_text(friend_key()) +
                "|5|7|ORV");
  struct Case {
    chain::Address from, to;
    u128 amount;
    std::string asset;
    std::string error;
  } cases[] = {
      {holder().address("test"), to, 5, "ORV", "VUK transfer address network mismatch"},
      {from, friend_key().address("test"), 5, "ORV", "VUK transfer address network mismatch"},
      {from, to, 0, "ORV", "VUK amount must be non-zero"},
      {from, to, protocols::kVukTotalSupplyUnits + 1, "ORV", "VUK amount exceeds supply"},
      {from, to, 5, "VUKS", "VUK fee asset must be ORV or VUK"},
  };
  for (const Case& c : cases) {
    // No chain is passed in, so these checks rest on the config and the arguments alone and a
    // balance plays no part.
    auto text = format_vuk_transfer_marker(config_, c.from, c.to, c.amount, 0, c.asset);
    ASSERT_FALSE(text.ok()) << c.error;
    EXPECT_EQ(text.error().full_text(), c.error);
  }
  // The whole supply in one transfer is the upper bound and passes, while the table above refuses
  // one unit more.
  EXPECT_TRUE(format_vuk_transfer_marker(config_, from, to, protocols::kVukTotalSupplyUnits, 0,
                                         "VUK")
                  .ok());
}

// A fee of 10 over three markers is 3 each with 1 left over, and the first marker takes the
// remainder: 4 + 3 + 3 = 10. Dropping the remainder would charge the sender only 9.
TEST_F(VukBuilderTest, MultiSendSpreadsTheFeeOverItsMarkers) {
  Snapshot snap(kTip);
  snap.add_coin(holder(), 50'000);
  // The friend is listed twice. Entries for the same address stay separate markers, in the order
  // given, and are not merged.
  const std::vector<std::pair<chain::Address, u128>> three = {
      {friend_key().address("orv"), kVuk},
      {stranger().address("orv"), 2 * kVuk},
      {friend_key().address("orv"), 3},
  };
  auto tx = build_vuk_multi_send_transaction(wallet_of({&holder()}), snap.chain(), config_, three,
                                             0, 10, "VUK");
  ASSERT_TRUE(tx.ok()) << tx.error().full_text();
  ASSERT_EQ(tx->outputs.size(), 4u);
  const std::string from = "VUK1|transfer|" + address_text(holder()) + "|";
  EXPECT_EQ(text_of(tx->outputs[0].script_pubkey),
            from + address_text(friend_key()) + "|1000000000000000000|4|VUK");
  EXPECT_EQ(text_of(tx->outputs[1].script_pubkey),
            from + address_text(stranger()) + "|2000000000000000000|3|VUK");
  EXPECT_EQ(text_of(tx->outputs[2].script_pubkey), from + address_text(friend_key()) + "|3|3|VUK");
  // Three markers of 1 atom each leave 50,000 - 3 = 49,997 as change.
  EXPECT_EQ(tx->outputs[3], (chain::TxOut{49'997, holder().p2pkh()}));
  EXPECT_EQ(miner_fee(*tx, snap), 0u);

  // With the fee in ORV every fee field is 0 and the ORV fee is the miner's.
  tx = build_vuk_multi_send_transaction(wallet_of({&holder()}), snap.chain(), config_, three, 700,
                                        10, "orv");
  ASSERT_TRUE(tx.ok()) << tx.error().full_text();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(text_of(tx->outputs[i].script_pubkey).ends_with("|0|ORV")) << i;
  }
  EXPECT_EQ(miner_fee(*tx, snap), 700u);
}

// 257 entries are one above the limit that the end of this test accepts. In the lists with a
// foreign address or a zero amount the first entry is valid and the second is at fault, so the
// check has to look past the first.
TEST_F(VukBuilderTest, MultiSendRefusals) {
  const chain::Address to = friend_key().address("orv");
  // The largest u128. One more unit, from a second entry or from the fee, no longer fits. The
  // overflow has to be caught before the total is compared with a balance, since a sum wrapped to
  // 0 would look affordable.
  const u128 kMax = ~u128{0};
  struct Case {
    std::vector<std::pair<chain::Address, u128>> recipients;
    std::string asset;
    u128 vuk_fee;
    std::string error;
  } cases[] = {
      {{}, "VUK", 0, "VUK multi-send requires at least one recipient"},
      {std::vector<std::pair<chain::Address, u128>>(257, {to, 1}), "VUK", 0,
       "VUK multi-send supports at most 256 entries"},
      {{{to, 1}}, "EUR", 0, "VUK fee asset must be ORV or VUK"},
      {{{to, 1}, {friend_key().address("test"), 1}}, "VUK", 0, "recipient network mismatch"},
      {{{to, 1}, {to, 0}}, "VUK", 0, "VUK multi-send amount must be non-zero"},
      {{{to, kMax}, {to, 1}}, "VUK", 0, "VUK multi-send amount overflow"},
      {{{to, kMax}}, "VUK", 1, "VUK multi-send fee overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Snapshot snap(kTip);
    snap.add_coin(holder(), 50'000);
    auto tx = build_vuk_multi_send_transaction(wallet_of({&holder()}), snap.chain(), config_,
                                               c.recipients, 0, c.vuk_fee, c.asset);
    ASSERT_FALSE(tx.ok());
    EXPECT_EQ(tx.error().full_text(), c.error);
  }
  // 256 entries are accepted.
  Snapshot snap(kTip);
  snap.add_coin(holder(), 50'000);
  auto most = build_vuk_multi_send_transaction(
      wallet_of({&holder()}), snap.chain(), config_,
      std::vector<std::pair<chain::Address, u128>>(256, {to, 1}), 0, 0, "VUK");
  ASSERT_TRUE(most.ok()) << most.error().full_text();
  // 256 markers and one change output make 257. The markers take 256 atoms of the coin, and the
  // VUK sent is just 256 units.
  EXPECT_EQ(most->outputs.size(), 257u);
}

TEST_F(VukBuilderTest, ConversionHandsWholeVukToTheProtocol) {
  Snapshot snap(kTip);
  snap.add_coin(holder(), 50'000);
  // The destination has blanks around it, which must not reach the marker. The amount is 2 VUK and
  // the fee 0.001 VUK.
  auto tx = build_vuk_token_conversion_transaction(wallet_of({&holder()}), snap.chain(), config_,
                                                   std::string("  ") + kMatrix + " ", 2 * kVuk,
                                                   0, kVuk / 1000, "VUK");
  ASSERT_TRUE(tx.ok()) << tx.error().full_text();
  // These are the marker and the change. The VUK moves through the marker's text and not through
  // an output value.
  ASSERT_EQ(tx->outputs.size(), 2u);
  EXPECT_EQ(text_of(tx->outputs[0].script_pubkey),
            "VUK1|convert-token|" + address_text(holder()) + "|" + kMatrix +
                "|2000000000000000000|1000000000000000|VUK");
  EXPECT_EQ(miner_fee(*tx, snap), 0u);
}

// The network name counts beside the configured height: the config opens conversion at block 1,
// yet on mainnet a transaction for block 10720 is refused. The destination with a dash is 17
// characters long, so it passes the length check and fails on its characters, while abc fails on
// its length.
TEST_F(VukBuilderTest, ConversionRefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> tweak;
    // Varies by case because the mainnet case needs tip 10719, one below the block it names.
    uint32_t tip;
    std::string matrix;
    u128 amount;
    std::string asset;
    std::string error;
  } cases[] = {
      {"bridge not yet live", [](config::Config& c) { c.vuk.conversion_activation_height = 32; },
       kTip, kMatrix, kVuk, "VUK",
       "VUK Coin -> Token conversion is disabled until the Enjin bridge is live"},
      {"mainnet at 10720", [](config::Config& c) { c.network.name = "mainnet"; }, 10719, kMatrix,
       kVuk, "VUK", "VUK Coin -> Token conversion is disabled until the Enjin bridge is live"},
      {"short destination", nullptr, kTip, "abc", kVuk, "VUK", "invalid Matrixchain address length"},
      {"destination with a dash", nullptr, kTip, "abcdefgh-ijklmnop", kVuk, "VUK",
       "Matrixchain address may contain only latin letters and digits"},
      {"unknown asset", nullptr, kTip, kMatrix, kVuk, "EUR",
       "VUK conversion fee asset must be ORV or VUK"},
      {"nothing", nullptr, kTip, kMatrix, 0, "ORV", "VUK conversion amount must be non-zero"},
      {"a fraction", nullptr, kTip, kMatrix, kVuk * 5 / 2, "ORV",
       "VUK Token conversion requires whole VUK because VUK Token has no decimals"},
      {"VUK fees off", [](config::Config& c) { c.vuk.allow_fee_in_vuk = false; }, kTip, kMatrix,
       kVuk, "VUK", "VUK fee payment is disabled on this network"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config = config_;
    if (c.tweak) c.tweak(config);
    Snapshot snap(c.tip);
    snap.add_coin(holder(), 50'000);
    // Both fees are 0, so a refusal about the fee comes from the asset's name or from the setting,
    // not from the size of the fee.
    auto tx = build_vuk_token_conversion_transaction(wallet_of({&holder()}), snap.chain(), config,
                                                     c.matrix, c.amount, 0, 0, c.asset);
    ASSERT_FALSE(tx.ok());
    EXPECT_EQ(tx.error().full_text(), c.error);
  }
}

// Infusion and melt open on mainnet only, and only from the next block 16777.
TEST_F(VukBuilderTest, InfusionAndMeltOpenOnMainnetFrom16777) {
  // 4294967295 is the largest uint32_t, so on regtest and testnet the refusal names a height that
  // no chain reaches in practice. On mainnet tip 16,775 leads to block 16,776, one too early, and
  // tip 16,776 leads to block 16,777, which is open.
  struct Case {
    const char* network;
    uint32_t tip;
    std::string error;  // empty: open
  } cases[] = {
      {"regtest", kTip, "ORV/VUK infusion activates at block #4294967295"},
      {"testnet", 20'000, "ORV/VUK infusion activates at block #4294967295"},
      {"mainnet", 16'775, "ORV/VUK infusion activates at block #16777"},
      {"mainnet", 16'776, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.network) + " " + std::to_string(c.tip));
    config::Config config = config_;
    config.network.name = c.network;
    Snapshot snap(c.tip);
    snap.add_coin(holder(), 50'000);
    auto infused = build_vuk_infusion_transaction(wallet_of({&holder()}), snap.chain(), config,
                                                  2 * kAtoms, 0);
    auto melted = build_melt_transaction(wallet_of({&holder()}), snap.chain(), config, 1'000, 0, 0);
    // In the open case only the infusion is checked here; the next test builds a melt at the same
    // tip, with enough detail to check its quote.
    if (c.error.empty()) {
      EXPECT_TRUE(infused.ok()) << infused.error().full_text();
    } else {
      ASSERT_FALSE(infused.ok());
      EXPECT_EQ(infused.error().full_text(), c.error);
      ASSERT_FALSE(melted.ok());
      EXPECT_EQ(melted.error().full_text(), c.error);
    }
  }
}

// Past the bootstrap every ORV atom is backed by the same share, and every infusion adds a
// whole share to each of them.
TEST_F(VukBuilderTest, InfusionAndMeltOnMainnet) {
  // The fixture's config needs no other change: the mainnet name, with a tip whose next block is
  // past the opening one, is enough for both builders.
  config_.network.name = "mainnet";
  Snapshot snap(16'777);
  snap.add_coin(holder(), 50'000);
  const wallet::WalletFile wallet = wallet_of({&holder()});

  // 4,200,000,000,000,000 units over 2,100,000,000,000,000 atoms give each atom exactly 2 units.
  // One unit more, as in the refusals below, could not be shared out evenly.
  auto infused = build_vuk_infusion_transaction(wallet, snap.chain(), config_, 2 * kAtoms, 10);
  ASSERT_TRUE(infused.ok()) << infused.error().full_text();
  ASSERT_EQ(infused->outputs.size(), 2u);
  EXPECT_EQ(text_of(infused->outputs[0].script_pubkey),
            "RIDIZA1|infuse-vuk|v1|" + address_text(holder()) + "|4200000000000000");
  EXPECT_EQ(miner_fee(*infused, snap), 10u);
  struct Refusal {
    u128 units;
    std::string error;
  } refusals[] = {
      {0, "VUK->ORV infusion amount must be non-zero"},
      {2 * kAtoms + 1,
       "VUK->ORV infusion amount must be a multiple of 2100000000000000 VUK units "
       "(0.0021) so every ORV atom receives an exact increment"},
  };
  for (const Refusal& r : refusals) {
    auto refused = build_vuk_infusion_transaction(wallet, snap.chain(), config_, r.units, 10);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().full_text(), r.error);
  }

  // 2 VUK per ORV: 1,000 atoms pay 0.00002 VUK.
  auto quote = quote_melt(config_, snap.chain(), 1'000);
  ASSERT_TRUE(quote.ok()) << quote.error().full_text();
  // Each atom is worth 20,000,000,000 units, so 1,000 atoms give 20,000,000,000,000. The infusion
  // built above is not confirmed and does not enter into this figure.
  EXPECT_EQ(*quote, static_cast<u128>(20'000'000'000'000));
  EXPECT_EQ(quote_melt(config_, snap.chain(), 0).error().full_text(),
            "ORV melt amount must be non-zero");
  auto melted = build_melt_transaction(wallet, snap.chain(), config_, 1'000, 10, *quote);
  ASSERT_TRUE(melted.ok()) << melted.error().full_text();
  ASSERT_EQ(melted->outputs.size(), 2u);
  EXPECT_EQ(text_of(melted->outputs[0].script_pubkey),
            "RIDIZA1|melt-orv|v1|" + address_text(holder()) + "|1000|20000000000000");
  // The change loses the 1,000 melted atoms, the fee of 10 and the marker's atom, which leaves
  // 48,989.
  EXPECT_EQ(melted->outputs[1].value, 50'000u - 1'011u);
  EXPECT_EQ(miner_fee(*melted, snap), 1'010u);  // the melted atoms and the fee
  // The last argument is the least payout the sender accepts. The quote itself passes above and
  // one unit more is refused here, so the limit is inclusive.
  auto greedy = build_melt_transaction(wallet, snap.chain(), config_, 1'000, 10, *quote + 1);
  ASSERT_FALSE(greedy.ok());
  EXPECT_EQ(greedy.error().full_text(), "ORV melt payout is below minimum VUK units");
  auto nothing = build_melt_transaction(wallet, snap.chain(), config_, 0, 10, 0);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().full_text(), "ORV melt amount must be non-zero");

  // Coins of one address must cover the melted atoms, the marker and the fee.
  Snapshot poor(16'777);
  // The melt needs 1,000 + 1 + 10 = 1,011 atoms. This coin is one short, and the coin of 1 atom
  // added below closes the gap exactly, so the marker is then the only output.
  poor.add_coin(holder(), 1'010);
  auto short_of_one = build_melt_transaction(wallet, poor.chain(), config_, 1'000, 10, 0);
  ASSERT_FALSE(short_of_one.ok());
  poor.add_coin(holder(), 1);
  auto enough = build_melt_transaction(wallet, poor.chain(), config_, 1'000, 10, 0);
  ASSERT_TRUE(enough.ok()) << enough.error().full_text();
  EXPECT_EQ(enough->outputs.size(), 1u);

  // At tip 16776 a melt goes into the block that opens the vault, and is quoted and guarded at
  // the backing that block gives it, not at the tip's none.
  Snapshot opening(16'776);
  opening.add_coin(holder(), 50'000);
  auto opening_quote = quote_melt(config_, opening.chain(), 1'000);
  ASSERT_TRUE(opening_quote.ok()) << opening_quote.error().full_text();
  EXPECT_EQ(*opening_quote, static_cast<u128>(20'000'000'000'000));
  // The quote serves as the minimum payout, so quoting and building have to agree on the same
  // backing or this call is refused.
  auto guarded = build_melt_transaction(wallet, opening.chain(), config_, 1'000, 10, *opening_quote);
  ASSERT_TRUE(guarded.ok()) << guarded.error().full_text();
  EXPECT_EQ(text_of(guarded->outputs[0].script_pubkey),
            "RIDIZA1|melt-orv|v1|" + address_text(holder()) + "|1000|20000000000000");
}

// The buyer pays the price and one fee half to the protocol address and leaves the other
// half to the miner: at a price of 1 atom the protocol gets 2 and the miner 1 beside the fee.
TEST_F(VukBuilderTest, SaleBuyPaysTheProtocolAndTheMiner) {
  config_.vuk_swap.sale_start_price_atoms_per_vuk = 1;
  // Without a step the price is the same for every listing, so listing 3 also costs 1 atom per
  // VUK.
  config_.vuk_swap.sale_step_price_atoms_per_vuk = 0;
  Snapshot snap(kTip);
  snap.add_coin(friend_key(), 50'000);
  auto tx = build_vuk_sale_buy_transaction(wallet_of({&friend_key()}), snap.chain(), config_, 3,
                                           kVuk, 100);
  ASSERT_TRUE(tx.ok()) << tx.error().full_text();
  ASSERT_EQ(tx->outputs.size(), 3u);
  // 10 bps of 1 atom is far below an atom, yet each fee half counts as a whole one, so the
  // protocol receives 1 + 1 = 2.
  EXPECT_EQ(tx->outputs[0], (chain::TxOut{2, holder().p2pkh()}));
  EXPECT_EQ(tx->outputs[1].value, 1u);
  EXPECT_EQ(text_of(tx->outputs[1].script_pubkey),
            "VUKSWAP1|sale-buy|v1|" + address_text(friend_key()) + "|3|1000000000000000000|1|1");
  // 2 atoms for the protocol, 1 on the marker, 1 as the miner's half and the fee of 100 make 104.
  EXPECT_EQ(tx->outputs[2], (chain::TxOut{50'000 - 104, friend_key().p2pkh()}));
  EXPECT_EQ(miner_fee(*tx, snap), 101u);

  // 50,000 VUK is the most one purchase may buy.
  Snapshot rich(kTip);
  // 50,000 VUK at 1 atom each cost 50,000 atoms before any fee, more than the first snapshot's
  // coin could cover with the rest added.
  rich.add_coin(friend_key(), 500'000);
  auto most = build_vuk_sale_buy_transaction(wallet_of({&friend_key()}), rich.chain(), config_, 3,
                                             50'000 * kVuk, 100);
  EXPECT_TRUE(most.ok()) << most.error().full_text();
}

// The case with listing 85 has two faults, as its fee is 5 bps as well. The listing answers first,
// and the following case, with a valid id, then hears about the fee. Turning off either flag gives
// the same text as a sale that has not started, with the configured height of 1.
TEST_F(VukBuilderTest, SaleBuyRefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> tweak;
    uint32_t listing;
    u128 units;
    std::string error;
  } cases[] = {
      {"sale off", [](config::Config& c) { c.vuk_swap.enabled = false; }, 0, kVuk,
       "VUK public sale activates at block #1"},
      {"VUK off", [](config::Config& c) { c.features.vuk_native_coin_enabled = false; }, 0, kVuk,
       "VUK public sale activates at block #1"},
      {"not yet", [](config::Config& c) { c.vuk_swap.activation_height = 32; }, 0, kVuk,
       "VUK public sale activates at block #32"},
      {"one unit over 50,000 VUK", nullptr, 0, 50'000 * kVuk + 1,
       "HF106 safety policy: split VUK buys into <= 50,000 VUK per transaction"},
      {"a fraction", nullptr, 0, kVuk / 2, "VUK public sale uses whole VUK units only"},
      {"no such listing", [](config::Config& c) { c.vuk_swap.protocol_fee_bps = 5; }, 85, kVuk,
       "invalid VUK sale listing id"},
      {"5 bps, after the price", [](config::Config& c) { c.vuk_swap.protocol_fee_bps = 5; }, 0,
       kVuk, "VUK swap protocol fee must be 10 bps"},
      {"protocol address of another network",
       [](config::Config& c) {
         // The holder's key is written under another prefix, so the address names a different
         // network from the one in the config.
         c.vuk.protocol_address = chain::address_to_string(holder().address("test"));
       },
       0, kVuk, "address prefix mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config config = config_;
    if (c.tweak) c.tweak(config);
    Snapshot snap(kTip);
    // 50,000 VUK at 1,000,000 atoms each cost 50,000,000,000 atoms. The coin holds ten times that,
    // so no case can fail for lack of ORV.
    snap.add_coin(friend_key(), 500'000'000'000);
    auto tx = build_vuk_sale_buy_transaction(wallet_of({&friend_key()}), snap.chain(), config,
                                             c.listing, c.units, 100);
    ASSERT_FALSE(tx.ok());
    EXPECT_EQ(tx.error().full_text(), c.error);
  }
}

}  // namespace
}  // namespace orv::builders
