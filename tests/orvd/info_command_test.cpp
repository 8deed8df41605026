#include "orvd/info_command.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "chain/script.h"
#include "config/load_config.h"
#include "orvd/command_config_fixture.h"
#include "orvd/dispatch.h"
#include "p2p/delivery/delivery_outbox.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk/infusion.h"
#include "protocols/vuk/vuk_amounts.h"
#include "records/address.h"
#include "records/amount.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/data_dir_fixture.h"
#include "storage/load_chain.h"
#include "support/chain_builder.h"
#include "util/environment.h"
#include "util/process_mode.h"
#include "util/text.h"
#include "wallet/wallet_file.h"

namespace orv::orvd {
namespace {

using nlohmann::json;
using storage::testing::TempDir;

const test::TestKey& owner() { return test::fixed_key(1); }
const test::TestKey& other() { return test::fixed_key(2); }

struct Outcome {
  Status status;
  std::string out;
};

Outcome capture(const std::function<Status()>& command) {
  ::testing::internal::CaptureStdout();
  Status status = command();
  return {std::move(status), ::testing::internal::GetCapturedStdout()};
}

std::string address_of(const config::Config& config, const test::TestKey& key) {
  return chain::address_to_string(key.address(config.network.address_prefix));
}

wallet::WalletKey key_entry(const std::string& address, const test::TestKey& key) {
  return {address, hex_encode(key.public_key.data(), key.public_key.size()),
          hex_encode(key.secret.data(), key.secret.size()), "default", 0};
}

wallet::WalletFile wallet_of(const config::Config& config, std::vector<wallet::WalletKey> keys) {
  wallet::WalletFile wallet;
  wallet.network = config.network.name;
  wallet.keys = std::move(keys);
  if (!wallet.keys.empty()) wallet.default_index = 0;
  return wallet;
}

std::vector<std::string> keys_of(const json& doc) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  return keys;
}

// The report of an in-memory chain, which must not fail.
json report_of(const config::Config& config, const chain::ChainState& chain,
               const wallet::WalletFile& wallet, const InfoLookups& lookups = {}) {
  Result<json> report = info_report(config, chain, wallet, lookups);
  EXPECT_TRUE(report.ok()) << report.error().full_text();
  return report.ok() ? *report : json();
}

// The shipped regtest with VUK (the wallet's first key is its protocol address) and pools on
// from block 1; a post, a pool and a VUK transfer are mined through the commands, and a second
// transfer between the wallet's own keys waits in the mempool.
class InfoCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_cli_process_mode();
    env_.emplace([this](Environment& e) {
      test::use_daemon_protocol_rules(e);
      e.wallet_seal_key_path = dir_.path() / "config-home" / "orvex-coin" / "wallet-seal.key";
    });
    config_path_ = test::write_command_config(dir_.path());
    auto config = config::load_config(config_path_);
    ASSERT_TRUE(config.ok()) << config.error().full_text();
    config_ = *config;
    config_.consensus.coinbase_maturity = 10;
    config_.features.vuk_native_coin_enabled = true;
    config_.vuk.enabled = true;
    config_.vuk.activation_height = 1;
    config_.vuk.conversion_activation_height = 1;
    config_.vuk.allow_fee_in_vuk = true;
    config_.vuk.protocol_address = address_of(config_, owner());
    config_.features.pooled_mining_enabled = true;
    config_.pools.enabled = true;
    config_.pools.activation_height = 1;
    config_.pools.protocol_address = address_of(config_, test::fixed_key(3));
    builder_.emplace(config_);
    builder_->pay_coinbase_to(owner());
    ASSERT_TRUE(builder_->mine_empty_blocks(40, owner()).ok());
    ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(*builder_)).ok());
    p2p::set_delivery_line_sink_for_tests([](std::string_view) {});
  }
  void TearDown() override {
    p2p::set_delivery_line_sink_for_tests(nullptr);
    env_.reset();
  }

  Outcome dispatch(const std::vector<std::string>& args) {
    return capture([&] { return dispatch_command(args, config_, config_path_); });
  }
  void run_ok(const std::vector<std::string>& args) {
    Outcome done = dispatch(args);
    ASSERT_TRUE(done.status.ok()) << args[0] << ": " << done.status.error().full_text();
  }
  void mine_the_mempool() {
    auto chain = storage::load_chain(config_);
    ASSERT_TRUE(chain.ok()) << chain.error().full_text();
    for (const chain::Transaction& tx : *chain->mempool) builder_->add_transaction(tx);
    ASSERT_TRUE(builder_->mine_block().ok());
    ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(*builder_)).ok());
  }

  TempDir dir_;
  std::optional<ScopedEnvironment> env_;
  std::string config_path_;
  config::Config config_;
  std::optional<test::ChainBuilder> builder_;
};

// The whole report, byte for byte: every member in key order with its type, the wallet's
// figures over both keys with the pending transfer, and the counts the tip's state carries.
TEST_F(InfoCommandTest, ReportsTheChainTheWalletAndEveryProtocol) {
  const std::string own = address_of(config_, owner());
  const std::string second = address_of(config_, other());
  ASSERT_TRUE(wallet::save_wallet_file(
                  config_, wallet_of(config_, {key_entry(own, owner()), key_entry(second, other())}))
                  .ok());
  run_ok({"library-create", "Field notes", "science", "The first page."});
  run_ok({"pool-create", "alpha"});
  run_ok({"send-vuk", address_of(config_, test::fixed_key(4)), "2.5"});
  mine_the_mempool();
  run_ok({"send-vuk", second, "1"});

  // ORV: 41 coinbases of 5 ORV; of the pool's price of 25 ORV half went to the pools'
  // address and half, with the other fees, to block 41's coinbase, the wallet's own; three
  // marker outputs of one atom left. The coinbases of heights 32 to 41 are immature. VUK: the
  // supply less the 2.5 sent away (its fee went to the wallet as miner) and the pending
  // transfer's fee.
  Outcome shown = dispatch({"info", "ignored"});
  ASSERT_TRUE(shown.status.ok()) << shown.status.error().full_text();
  const std::string tip = chain::hash32_to_hex(chain::block_header_hash(builder_->blocks().back().header));
  const std::string expected = fmt::format(R"({{
  "bestblockhash": "{}",
  "chain": "regtest",
  "feature_notice": "{}",
  "height": 41,
  "library_activation_height": 1,
  "library_enabled": true,
  "library_posts_count": 1,
  "mempooltx": 1,
  "moderators_count": 0,
  "next_block_expected_version": 1,
  "ons_activation_height": 1,
  "ons_enabled": true,
  "ons_miner_split_activation_height": 1,
  "ons_protocol_address": "rorv1b55105101ee697607c2582c1d8ac64455e11523dc3285d18",
  "ons_protocol_name": "ons.orv",
  "orv_vuk_infusion": {{
    "active_infused_vuk": "0",
    "lifetime_infused_vuk": "0",
    "melted_orv": "0",
    "true_max_orv": "21000000",
    "units_per_orv_atom": "0",
    "vuk_per_orv": "0"
  }},
  "orv_vuk_infusion_activation_height": 4294967295,
  "orv_vuk_infusion_active": false,
  "orv_vuk_sale_reserve_lock_height": 4294967295,
  "pools_activation_height": 1,
  "pools_count": 1,
  "pools_enabled": true,
  "pools_protocol_address": "{}",
  "pools_protocol_name": "pools.orv",
  "protocol_epoch_2_activation_height": 4294967295,
  "protocol_epoch_2_active_next_block": false,
  "report_cases_count": 0,
  "verified_governance_activation_height": 4294967295,
  "verified_governance_active": false,
  "verified_governance_enabled": false,
  "verified_pools_count": 0,
  "verified_wallets_count": 0,
  "vuk_activation_height": 1,
  "vuk_conversion_activation_height": 1,
  "vuk_enabled": true,
  "vuk_protocol_address": "{}",
  "wallet_immature_orv": "62.500153",
  "wallet_spendable_orv": "129.99984697",
  "wallet_total_orv": "192.49999997",
  "wallet_total_vuk": "104999997.499"
}}
)",
                                           tip, config::format_protocol_features_line(config_),
                                           config_.pools.protocol_address, own);
  EXPECT_EQ(shown.out, expected);
  EXPECT_EQ(keys_of(json::parse(shown.out)).size(), 40u);
}

// The loaded chain keeps its tip's protocol state, and the report and the governance counts
// read that one instead of deriving it again.
TEST_F(InfoCommandTest, TheReportReadsTheStateTheLoadedChainKeeps) {
  auto loaded = storage::load_chain(config_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
  ASSERT_TRUE(loaded->protocol_states && !loaded->protocol_states->states.empty());
  const chain::ProtocolStateBase* kept = loaded->protocol_states->states.back().state.get();
  const chain::ProtocolStateBase* read = nullptr;
  InfoLookups lookups;
  lookups.governance = [&](const config::Config& config,
                           const chain::ChainState& at) -> Result<GovernanceCounts> {
    auto tip = protocols::tip_protocol_state(at, config);
    if (tip.ok()) read = tip->get();
    return GovernanceCounts{};
  };
  ASSERT_TRUE(info_report(config_, *loaded, wallet_of(config_, {}), lookups).ok());
  EXPECT_EQ(read, kept);
}

// Nothing is printed when the wallet cannot be loaded.
TEST_F(InfoCommandTest, AWalletOfAnotherNetworkEndsTheCommand) {
  wallet::WalletFile foreign = wallet_of(config_, {});
  foreign.network = "testnet";
  ASSERT_TRUE(wallet::save_wallet_file(config_, foreign).ok());
  Outcome shown = dispatch({"info"});
  ASSERT_FALSE(shown.status.ok());
  EXPECT_EQ(shown.status.error().full_text(), "wallet network mismatch");
  EXPECT_EQ(shown.out, "");
}

// In-memory chains: everything off but what a case switches on; coinbases of 50 ORV that
// mature after 10 blocks.
class InfoReportTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.emplace(test::use_daemon_protocol_rules); }

  static config::Config config_with_vuk() {
    config::Config config = test::regtest_test_config();
    config.features.vuk_native_coin_enabled = true;
    config.vuk.enabled = true;
    config.vuk.activation_height = 1;
    config.vuk.protocol_address = address_of(config, owner());
    return config;
  }
  static chain::ChainState mined(const config::Config& config, size_t blocks) {
    test::ChainBuilder builder(config);
    EXPECT_TRUE(builder.mine_empty_blocks(blocks, owner()).ok());
    return test::in_memory_chain(builder);
  }
  static wallet::WalletFile owner_wallet(const config::Config& config) {
    return wallet_of(config, {key_entry(address_of(config, owner()), owner())});
  }

  std::optional<ScopedEnvironment> env_;
};

// The fixed heights and the second epoch belong to the main network alone, which turns at
// 24,000 blocks: the next block is then the first of version 2.
TEST_F(InfoReportTest, FixedHeightsAndTheSecondEpochFollowTheNetwork) {
  config::Config regtest = test::regtest_test_config();
  const json elsewhere = report_of(regtest, mined(regtest, 3), wallet_of(regtest, {}));
  EXPECT_EQ(elsewhere["orv_vuk_infusion_activation_height"], 4294967295u);
  EXPECT_EQ(elsewhere["orv_vuk_sale_reserve_lock_height"], 4294967295u);
  EXPECT_EQ(elsewhere["protocol_epoch_2_activation_height"], 4294967295u);
  EXPECT_EQ(elsewhere["protocol_epoch_2_active_next_block"], false);

  config::Config mainnet = test::regtest_test_config();
  mainnet.network.name = "mainnet";
  test::ChainBuilder builder(mainnet);
  ASSERT_TRUE(builder.mine_empty_blocks(23'998, owner()).ok());  // 23,999 with genesis
  const wallet::WalletFile none = wallet_of(mainnet, {});
  const json before = report_of(mainnet, test::in_memory_chain(builder), none);
  ASSERT_TRUE(builder.mine_block().ok());
  const json after = report_of(mainnet, test::in_memory_chain(builder), none);
  for (const json* report : {&before, &after}) {
    EXPECT_EQ((*report)["orv_vuk_infusion_activation_height"], 16777u);
    EXPECT_EQ((*report)["orv_vuk_sale_reserve_lock_height"], 16666u);
    EXPECT_EQ((*report)["protocol_epoch_2_activation_height"], 24000u);
  }
  EXPECT_EQ(before["height"], 23998u);
  EXPECT_EQ(before["protocol_epoch_2_active_next_block"], false);
  EXPECT_EQ(before["next_block_expected_version"], 1u);
  EXPECT_EQ(after["height"], 23999u);
  EXPECT_EQ(after["protocol_epoch_2_active_next_block"], true);
  EXPECT_EQ(after["next_block_expected_version"], 2u);
}

// An empty chain has a zero tip hash and height 0, and an empty wallet genuine zeros.
TEST_F(InfoReportTest, AnEmptyWalletShowsZeroBalances) {
  const config::Config config = config_with_vuk();
  chain::ChainState empty = mined(config, 0);
  empty.blocks = std::make_shared<std::vector<chain::Block>>();
  const json report = report_of(config, empty, wallet_of(config, {}));
  EXPECT_EQ(report["bestblockhash"], std::string(64, '0'));
  EXPECT_EQ(report["height"], 0u);
  for (const char* key : {"wallet_spendable_orv", "wallet_immature_orv", "wallet_total_orv",
                          "wallet_total_vuk"}) {
    EXPECT_EQ(report[key], "0") << key;
  }
}

// VUK is summed over the wallet's addresses once each, as ORV is; a key of another network
// makes the total unknown (null) rather than zero, and the report is still printed.
TEST_F(InfoReportTest, WalletVukIsCountedOncePerAddressAndUnknownWhenALookupFails) {
  const config::Config config = config_with_vuk();
  const chain::ChainState chain = mined(config, 12);
  const std::string own = address_of(config, owner());
  const wallet::WalletFile twice =
      wallet_of(config, {key_entry(own, owner()), key_entry(own, owner())});
  const json doubled = report_of(config, chain, twice);
  EXPECT_EQ(doubled["wallet_total_vuk"], "105000000");
  EXPECT_EQ(doubled["wallet_total_orv"], "600");
  EXPECT_EQ(doubled["wallet_spendable_orv"], "100");
  EXPECT_EQ(doubled["wallet_immature_orv"], "500");

  const std::string foreign = chain::address_to_string(other().address("orv"));
  const wallet::WalletFile mixed =
      wallet_of(config, {key_entry(own, owner()), key_entry(foreign, other())});
  const json unknown = report_of(config, chain, mixed);
  EXPECT_TRUE(unknown["wallet_total_vuk"].is_null());
  EXPECT_EQ(unknown["wallet_total_orv"], "600");
  EXPECT_EQ(keys_of(unknown).size(), 40u);
}

// A sum past 128 bits is unknown, not a wrapped or zero figure; a sum that fits is exact.
TEST_F(InfoReportTest, AnOverflowingVukSumIsNull) {
  const config::Config config = config_with_vuk();
  const chain::ChainState chain = mined(config, 2);
  const wallet::WalletFile two = wallet_of(config, {key_entry(address_of(config, owner()), owner()),
                                                    key_entry(address_of(config, other()), other())});
  struct Case {
    u128 each;
    json shown;
  } cases[] = {
      {u128{1} << 127, nullptr},
      {(u128{1} << 127) - 1, "340282366920938463463.374607431768211454"},
      {1, "0.000000000000000002"},
  };
  for (const Case& c : cases) {
    InfoLookups lookups;
    lookups.vuk_balance = [&](std::string_view) -> Result<u128> { return c.each; };
    EXPECT_EQ(report_of(config, chain, two, lookups)["wallet_total_vuk"], c.shown)
        << u128_to_string(c.each);
  }
}

// An ORV figure past the money supply is never printed: the report fails.
TEST_F(InfoReportTest, AnOrvSumPastTheMoneySupplyFails) {
  const config::Config config = test::regtest_test_config();
  chain::ChainState chain = mined(config, 2);
  auto utxos = std::make_shared<chain::UtxoSet>(*chain.utxos);
  chain::CoinRecord coin;
  coin.tx_out = {chain::kMaxMoney + 1, chain::p2pkh_script(owner().key_hash)};
  utxos->emplace(chain::OutPoint{chain::Hash32{}, 7}, coin);
  chain.utxos = utxos;
  Result<json> report = info_report(config, chain, owner_wallet(config));
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().full_text(), "amount exceeds MAX_MONEY");
}

// A block the protocols cannot apply (a VUK marker output of two atoms where one is the rule)
// leaves every figure of the tip's state unknown; the rest of the report stands.
TEST_F(InfoReportTest, ATipStateThatCannotBeBuiltGivesNullFigures) {
  const config::Config config = config_with_vuk();
  test::ChainBuilder builder(config);
  builder.pay_coinbase_to(owner());
  ASSERT_TRUE(builder.mine_empty_blocks(3, owner()).ok());
  chain::Transaction bad;
  const std::string marker = fmt::format("VUK1|transfer|{}|{}|1|0|VUK", address_of(config, owner()),
                                         address_of(config, other()));
  bad.outputs.push_back({2, chain::Bytes(marker.begin(), marker.end())});
  builder.add_transaction(bad);
  ASSERT_TRUE(builder.mine_block().ok());

  const json report = report_of(config, test::in_memory_chain(builder), owner_wallet(config));
  for (const char* key : {"orv_vuk_infusion", "pools_count", "library_posts_count",
                          "wallet_total_vuk"}) {
    EXPECT_TRUE(report[key].is_null()) << key;
  }
  EXPECT_EQ(report["height"], 4u);
  EXPECT_EQ(report["wallet_total_orv"], "200");
  EXPECT_EQ(keys_of(report).size(), 40u);
}

// The governance counts: unknown (null) while the state cannot be built, with the switch and
// its height still shown; given counts land under their own keys.
TEST_F(InfoReportTest, GovernanceCountsAreShownUnderTheirKeysOrNull) {
  config::Config config = test::regtest_test_config();
  config.verified_governance.enabled = true;
  config.verified_governance.activation_height = 3;
  const chain::ChainState chain = mined(config, 2);  // the next block is height 3
  const wallet::WalletFile none = wallet_of(config, {});
  const char* const kCounts[] = {"verified_wallets_count", "verified_pools_count",
                                 "report_cases_count", "moderators_count"};

  InfoLookups failing;
  failing.governance = [](const config::Config&,
                          const chain::ChainState&) -> Result<GovernanceCounts> {
    return Error("governance replay failed");
  };
  const json unknown = report_of(config, chain, none, failing);
  for (const char* key : kCounts) EXPECT_TRUE(unknown[key].is_null()) << key;
  // Without a governance action the real counts are genuine zeros.
  const json real = report_of(config, chain, none);
  for (const char* key : kCounts) EXPECT_EQ(real[key], 0u) << key;
  EXPECT_EQ(unknown["verified_governance_enabled"], true);
  EXPECT_EQ(unknown["verified_governance_active"], true);
  EXPECT_EQ(unknown["verified_governance_activation_height"], 3u);

  InfoLookups lookups;
  size_t seen_blocks = 0;
  lookups.governance = [&](const config::Config&,
                           const chain::ChainState& at) -> Result<GovernanceCounts> {
    seen_blocks = at.blocks->size();
    return GovernanceCounts{1, 2, 3, 4};
  };
  const json counted = report_of(config, chain, none, lookups);
  EXPECT_EQ(seen_blocks, 3u);
  uint64_t expected = 1;
  for (const char* key : kCounts) EXPECT_EQ(counted[key], expected++) << key;

  config.verified_governance.activation_height = 4;
  EXPECT_EQ(report_of(config, chain, none)["verified_governance_active"], false);
}

// ORV figures up to the money supply in coins, beyond it in plain atoms; the per-ORV figure
// saturates at the largest 128-bit count.
TEST(InfusionSummary, FormatsEveryFigure) {
  constexpr u128 kAll = ~static_cast<u128>(0);
  struct Case {
    protocols::InfusionState state;
    json shown;
  } cases[] = {
      {{}, {{"active_infused_vuk", "0"}, {"lifetime_infused_vuk", "0"}, {"melted_orv", "0"},
            {"true_max_orv", "21000000"}, {"units_per_orv_atom", "0"}, {"vuk_per_orv", "0"}}},
      {{protocols::kInfusionBootstrapUnits + 5, protocols::kInfusionBootstrapUnits,
        20'000'000'000ULL, 150'000'000ULL, chain::kMaxMoney, true},
       {{"active_infused_vuk", "42000000"}, {"lifetime_infused_vuk", "42000000.000000000000000005"},
        {"melted_orv", "1.5"}, {"true_max_orv", "21000000"},
        {"units_per_orv_atom", "20000000000"}, {"vuk_per_orv", "2"}}},
      {{kAll, kAll, kAll, chain::kMaxMoney + 1, std::numeric_limits<uint64_t>::max(), true},
       {{"active_infused_vuk", "340282366920938463463.374607431768211455"},
        {"lifetime_infused_vuk", "340282366920938463463.374607431768211455"},
        {"melted_orv", "2100000000000001"}, {"true_max_orv", "18446744073709551615"},
        {"units_per_orv_atom", "340282366920938463463374607431768211455"},
        {"vuk_per_orv", "340282366920938463463.374607431768211455"}}},
  };
  for (const Case& c : cases) {
    const json summary = build_infusion_summary(c.state);
    EXPECT_EQ(summary, c.shown);
    EXPECT_EQ(keys_of(summary).front(), "active_infused_vuk");
  }
}

}  // namespace
}  // namespace orv::orvd
