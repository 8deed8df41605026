/*
 * Checks the launch report by running it on the shipped network configs with its outside inputs
 * replaced: chain, seeds, DNS answers, RPC token, VUK reserve and infusion state. A Fixture holds
 * those inputs, run() turns them into services and parses the printed JSON into an Outcome, and
 * the tests compare the names of the failing rows, their detail texts and the status. Most cases
 * change one setting or one input and expect one row to react, so they depend on the shipped files
 * passing everything else. The last tests call the seed address helpers directly.
 */
#include "orvd/preflight.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "chain/genesis.h"
#include "config/config.h"
#include "config/load_config.h"
#include "records/hashing.h"

namespace orv::config {
namespace {

using nlohmann::json;

// The status carries this one text whichever row failed; the rows themselves say what went wrong.
const std::string kFailed = "preflight failed; fix failed checks before public launch";
// Units in one VUK. The factor fits in 64 bits, but 42,000,000 times it is 42 followed by 24
// zeros, which does not, hence the 128-bit type.
const u128 kVuk = static_cast<u128>(1'000'000'000'000'000'000ull);

// Reads the real file from the source tree, so an edit to a shipped config can fail these tests. A
// load error is recorded and a default Config returned, which lets the test go on and report more.
Config shipped(const std::string& network) {
  auto config = load_config(std::string(ORV_SOURCE_DIR) + "/config/" + network + ".toml");
  EXPECT_TRUE(config.ok()) << (config.ok() ? "" : config.error().full_text());
  return config.ok() ? std::move(config).value() : Config{};
}

// A chain of `count` blocks, all the configured genesis (only genesis-only chains replay).
chain::ChainState genesis_copies(const Config& config, size_t count, uint32_t version = 0) {
  // The tip height is count - 1, so 6001 copies put the tip at #6000. The version is set from
  // height 1 on and genesis keeps its own.
  auto genesis = chain::build_genesis_block(config);
  EXPECT_TRUE(genesis.ok());
  chain::ChainState state;
  state.network = config.network.name;
  state.blocks->assign(count, *genesis);
  for (size_t h = 1; h < count; ++h) (*state.blocks)[h].header.version = version;
  return state;
}

// The defaults describe a node at genesis with no seeds, no RPC token, a resolver that finds one
// address for any name, and an empty reserve. A test sets only what it is about.
struct Fixture {
  std::vector<std::string> seeds;
  bool token_loads = false;
  std::function<Result<size_t>(std::string_view)> resolve = [](std::string_view) {
    return Result<size_t>(size_t{1});
  };
  Result<u128> reserve = u128{0};  // of the VUK protocol address
  Result<InfusionSummary> infusion = InfusionSummary{};
  std::optional<chain::ChainState> chain;  // genesis alone when unset

  // The lambdas hold a pointer to this fixture, so it must outlive the returned services. The
  // resolver alone is copied at this point; the other inputs are read when the report asks for
  // them.
  PreflightServices services() const {
    PreflightServices s;
    s.load_chain = [this](const Config& config) -> Result<chain::ChainState> {
      if (chain) return *chain;
      return chain::new_chain_from_genesis(config);
    };
    s.seed_addresses = [this](const Config&) { return seeds; };
    s.rpc_token_loads = [this](const Config&) { return token_loads; };
    s.resolve = resolve;
    s.protocol_vuk_reserve = [this](const Config&, const chain::ChainState&) { return reserve; };
    s.infusion_state = [this](const Config&, const chain::ChainState&) { return infusion; };
    s.official_seed_domain = "seed.orvex.org";
    return s;
  }
};

struct Outcome {
  Status status;
  std::string text;
  json report;

  // A missing row is recorded as a failure and answered with an empty object, so ok() and detail()
  // fall back to false and "" instead of throwing. This way a misspelt row name cannot satisfy an
  // EXPECT_FALSE unnoticed.
  const json& row(const std::string& name) const {
    for (const json& r : report["checks"]) {
      if (r["name"] == name) return r;
    }
    ADD_FAILURE() << "no row " << name;
    static const json kNone = json::object();
    return kNone;
  }
  bool ok(const std::string& name) const { return row(name).value("ok", false); }
  std::string detail(const std::string& name) const { return row(name).value("detail", ""); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const json& r : report["checks"]) out.push_back(r["name"]);
    return out;
  }
  // Names come in report order, so the expected lists in the tests have to follow that order as
  // well.
  std::vector<std::string> failed() const {
    std::vector<std::string> out;
    for (const json& r : report["checks"]) {
      if (!r["ok"].get<bool>()) out.push_back(r["name"]);
    }
    return out;
  }
};

Outcome run(const Config& config, const Fixture& fixture) {
  std::ostringstream out;
  // The members of a braced list are evaluated from left to right, so the report has been written
  // before out.str() reads it. As function arguments the two would have no such order.
  Outcome outcome{run_preflight(config, fixture.services(), out), out.str(), {}};
  // A run that stops early prints nothing, and parsing an empty text would throw; report then
  // stays null.
  if (!outcome.text.empty()) outcome.report = json::parse(outcome.text);
  return outcome;
}

// The rows reported for every network tested here. Order counts, since the tests compare the whole
// list of names, and the testnet and mainnet rows follow after these.
const std::vector<std::string> kCommonRows = {
    "chain_replay_valid",       "economics_supply_cap_21m",     "economics_reward_5_orv",
    "economics_target_spacing_60s", "economics_halving_btc_x10", "difficulty_adjustment_enabled",
    "ons_enabled",              "ons_max_label_32",             "ons_protocol_name",
    "ons_protocol_address_valid", "p2p_enabled",                "p2p_limits_present",
    "vuk_native_enabled",       "vuk_supply_cap_105m"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Preflight, RegtestReportLayoutWithSortedKeys) {
  const Config config = shipped("regtest");
  const Outcome out = run(config, Fixture{});
  const std::string genesis =
      chain::hash32_to_hex(chain::block_header_hash(chain::build_genesis_block(config)->header));

  EXPECT_EQ(out.names(), kCommonRows);
  // Keys in ascending byte order, two-space indentation, a final newline.
  const std::string head = "{\n  \"bestblockhash\": \"" + genesis +
                           "\",\n  \"checks\": [\n    {\n      \"detail\": \"height=0 "
                           "bestblockhash=" +
                           genesis + "\",\n      \"name\": \"chain_replay_valid\",\n      "
                                     "\"ok\": true\n    },\n";
  EXPECT_EQ(out.text.substr(0, head.size()), head);
  // The overall "ok" is derived from the rows, so the layout check holds whether or not the
  // shipped file passes.
  const std::string tail = "  ],\n  \"genesis_hash\": \"" + genesis +
                           "\",\n  \"height\": 0,\n  \"network\": \"regtest\",\n  \"ok\": " +
                           (out.failed().empty() ? "true" : "false") + "\n}\n";
  // Without this, a report shorter than the tail would make the unsigned subtraction below wrap
  // round.
  ASSERT_GE(out.text.size(), tail.size());
  EXPECT_EQ(out.text.substr(out.text.size() - tail.size()), tail);

  // The shipped regtest file runs the name service from block 1, with its treasury, and
  // keeps the second asset off.
  EXPECT_EQ(out.failed(), (std::vector<std::string>{"vuk_native_enabled"}));
  EXPECT_EQ(out.detail("ons_enabled"), "ONS enabled=true activation_height=1");
  ASSERT_FALSE(out.status.ok());
  EXPECT_EQ(out.status.error().full_text(), kFailed);
}

TEST(Preflight, CommonRowsFailOnTheirOwnValues) {
  // Several cases sit just beside the accepted value: the money cap less one atom, a spacing of 59
  // instead of 60 seconds, a message limit of 1048575, one byte under 1 MiB. The two supply cases
  // separate text that is no number from a number that is too small.
  const std::vector<std::pair<std::string, std::function<void(Config&)>>> cases = {
      {"economics_supply_cap_21m", [](Config& c) { c.consensus.max_money_atoms -= 1; }},
      {"economics_reward_5_orv", [](Config& c) { c.consensus.initial_subsidy_atoms = 1; }},
      {"economics_target_spacing_60s", [](Config& c) { c.consensus.target_spacing_secs = 59; }},
      {"economics_halving_btc_x10", [](Config& c) { c.consensus.subsidy_halving_interval = 1; }},
      {"difficulty_adjustment_enabled",
       [](Config& c) { c.consensus.difficulty_max_adjustment_factor = 1; }},
      {"difficulty_adjustment_enabled",
       [](Config& c) { c.consensus.difficulty_adjustment_interval = 0; }},
      {"ons_max_label_32", [](Config& c) { c.ons.max_label_chars = 31; }},
      {"ons_protocol_name", [](Config& c) { c.ons.protocol_name = "other.orv"; }},
      {"ons_protocol_address_valid", [](Config& c) { c.network.address_prefix = "zz"; }},
      {"ons_protocol_address_valid", [](Config& c) { c.ons.protocol_address = "nope"; }},
      {"p2p_enabled", [](Config& c) { c.p2p.enabled = false; }},
      {"p2p_limits_present", [](Config& c) { c.p2p.max_message_bytes = 1048575; }},
      {"p2p_limits_present", [](Config& c) { c.p2p.max_outbound_peers = 0; }},
      {"vuk_native_enabled", [](Config& c) { c.features.vuk_native_coin_enabled = false; }},
      {"vuk_supply_cap_105m", [](Config& c) { c.vuk.total_supply_units = "not a number"; }},
      {"vuk_supply_cap_105m",
       [](Config& c) { c.vuk.total_supply_units = "104999999000000000000000000"; }},
  };
  // Testnet serves as the base because the shipped regtest file already fails vuk_native_enabled,
  // and each case needs a clean start.
  const Config base = shipped("testnet");
  Fixture fixture;
  // Two seeds are needed here: with a single one testnet_dns_seeds_present fails.
  fixture.seeds = {"testnet.seed.orvex.org:18444", "eu.testnet.seed.orvex.org:18444"};
  for (const auto& [row, change] : cases) {
    Config config = base;
    // Run again for each case to show that the row exists and passes, so the later failure comes
    // from the change alone.
    const Outcome before = run(config, fixture);
    ASSERT_TRUE(before.ok(row)) << row;
    change(config);
    const Outcome after = run(config, fixture);
    EXPECT_EQ(before.failed(), std::vector<std::string>{});
    EXPECT_EQ(after.failed(), std::vector<std::string>{row});
    EXPECT_FALSE(after.ok(row)) << row;
    EXPECT_FALSE(after.status.ok()) << row;
  }
  // "  ONS.orv." normalises to the reserved name too.
  Config config = base;
  config.ons.protocol_name = "  ONS.orv.";
  EXPECT_TRUE(run(config, fixture).ok("ons_protocol_name"));
}

const std::vector<std::string> kTestnetRows = {
    "testnet_dns_seeds_present",        "testnet_seeds_not_placeholders",
    "testnet_seeds_are_dns_not_raw_ip", "testnet_seed_domains_official",
    "testnet_seed_domains_resolve",     "testnet_ons_activation_soon",
    "testnet_vuk_activation_3365",      "testnet_pools_activation_dynamic",
    "testnet_daa_v2_activation_3330",   "testnet_blast_activation_3420",
    "testnet_library_activation_3440",  "testnet_vuk_sale_activation_3520"};

TEST(Preflight, ShippedTestnetPassesWithOfficialResolvingSeeds) {
  Fixture fixture;
  fixture.seeds = {"testnet.seed.orvex.org:18444", "eu.testnet.seed.orvex.org:18444"};
  std::vector<std::string> resolved;
  // Records what it is asked and answers with two addresses, which shows that a count above one is
  // accepted.
  fixture.resolve = [&](std::string_view host_port) -> Result<size_t> {
    resolved.emplace_back(host_port);
    return size_t{2};
  };
  const Outcome out = run(shipped("testnet"), fixture);
  EXPECT_EQ(out.names(), concat(kCommonRows, kTestnetRows));
  EXPECT_EQ(out.failed(), std::vector<std::string>{});
  EXPECT_TRUE(out.status.ok()) << out.status.error().full_text();
  EXPECT_EQ(out.report["ok"], true);
  EXPECT_EQ(out.report["network"], "testnet");
  EXPECT_EQ(out.detail("testnet_dns_seeds_present"), "2 DNS seed domain(s) configured");
  EXPECT_EQ(out.detail("testnet_seed_domains_official"),
            "official testnet DNS seed domains must be under seed.orvex.org");
  // The seeds reach the resolver once each, in their configured order and with their ports.
  EXPECT_EQ(resolved, fixture.seeds);
}

TEST(Preflight, SeedRowsJudgeEveryEntry) {
  struct Case {
    std::vector<std::string> seeds;
    std::vector<std::string> failing;
  };
  const std::string a = "testnet.seed.orvex.org:18444";
  // Differs from the plain form by a scheme and upper-case letters, yet it has to count as an
  // official domain.
  const std::string b = "tcp://EU.Testnet.Seed.Orvex.Org:18444";
  // An empty list fails only the presence row; the other seed rows have no entry to object to. The
  // last name under evil.test contains the official domain but does not end in it. An IP literal
  // fails two rows, being neither a DNS name nor under the official domain, while the resolver
  // still accepts it.
  const std::vector<Case> cases = {
      {{a}, {"testnet_dns_seeds_present"}},
      {{}, {"testnet_dns_seeds_present"}},
      {{a, b, "your_seed.seed.orvex.org:1"},
       {"testnet_seeds_not_placeholders", "testnet_seed_domains_resolve"}},
      {{a, b, "  "},
       {"testnet_seeds_not_placeholders", "testnet_seed_domains_official",
        "testnet_seed_domains_resolve"}},
      {{a, b, "203.0.113.7:18444"},
       {"testnet_seeds_are_dns_not_raw_ip", "testnet_seed_domains_official"}},
      {{a, b, "tcp://[2001:db8::1]:18444"},
       {"testnet_seeds_are_dns_not_raw_ip", "testnet_seed_domains_official"}},
      {{a, b, "seed.orvex.org.evil.test:18444"}, {"testnet_seed_domains_official"}},
      {{a, b, "down.seed.orvex.org:18444"}, {"testnet_seed_domains_resolve"}},
  };
  for (const Case& c : cases) {
    Fixture fixture;
    fixture.seeds = c.seeds;
    fixture.resolve = [](std::string_view host_port) -> Result<size_t> {
      // Zero addresses and an error are different answers, and both must fail the resolve row.
      if (host_port.starts_with("down.")) return size_t{0};
      if (host_port.starts_with("your_") || host_port.empty()) return Error("no such host");
      return size_t{1};
    };
    const Outcome out = run(shipped("testnet"), fixture);
    EXPECT_EQ(out.failed(), c.failing) << ::testing::PrintToString(c.seeds);
    EXPECT_FALSE(out.status.ok());
  }
}

TEST(Preflight, TestnetScheduleRows) {
  // The VUK case is one block late, 3366 against 3365, so that row wants the exact height. The
  // pools row can fail in two ways: switched off, or on with height 0.
  const std::vector<std::pair<std::string, std::function<void(Config&)>>> cases = {
      {"testnet_ons_activation_soon", [](Config& c) { c.ons.activation_height = 0; }},
      {"testnet_vuk_activation_3365", [](Config& c) { c.vuk.activation_height = 3366; }},
      {"testnet_pools_activation_dynamic", [](Config& c) { c.pools.enabled = false; }},
      {"testnet_pools_activation_dynamic", [](Config& c) { c.pools.activation_height = 0; }},
      {"testnet_library_activation_3440", [](Config& c) { c.library.activation_height = 1; }},
      {"testnet_vuk_sale_activation_3520", [](Config& c) { c.vuk_swap.activation_height = 1; }},
  };
  Fixture fixture;
  fixture.seeds = {"testnet.seed.orvex.org:18444", "eu.testnet.seed.orvex.org:18444"};
  for (const auto& [row, change] : cases) {
    Config config = shipped("testnet");
    change(config);
    const Outcome out = run(config, fixture);
    EXPECT_EQ(out.failed(), std::vector<std::string>{row});
  }
  Config config = shipped("testnet");
  config.ons.activation_height = 3300;
  EXPECT_EQ(run(config, fixture).detail("testnet_ons_activation_soon"),
            "ONS testnet activation #3300");
}

// Expected at genesis, in report order after the common rows. Once the second epoch is active the
// report gains one more row, which MainnetEpochRows looks for.
const std::vector<std::string> kMainnetRows = {
    "mainnet_plaintext_wallet_disabled",
    "mainnet_coinbase_maturity",
    "mainnet_epoch1_base_block_version_1",
    "mainnet_dns_seeds_present",
    "mainnet_seeds_not_placeholders",
    "mainnet_seeds_are_dns_not_raw_ip",
    "mainnet_seed_domains_official",
    "mainnet_seed_domains_resolve",
    "mainnet_rpc_off_or_secret",
    "mainnet_ons_activation_safe",
    "mainnet_vuk_activation_5555",
    "mainnet_ons_miner_split_activation_8305",
    "mainnet_vuk_conversion_activation_8305",
    "mainnet_pools_activation_9999",
    "mainnet_hf133_asert_mtp_parameters",
    "mainnet_fork_safety_checkpoint_10367",
    "mainnet_daa_v2_activation_10500",
    "mainnet_blast_activation_10600",
    "mainnet_library_activation_10550",
    "mainnet_vuk_sale_activation_10720",
    "mainnet_orv_vuk_infusion_activation_16777",
    "mainnet_protocol_epoch_2_activation_24000",
    "mainnet_protocol_epoch_2_notice_or_active",
    "mainnet_orv_vuk_sale_reserve_lock_16666",
    "mainnet_orv_vuk_bootstrap_exact",
    "mainnet_orv_vuk_infusion_activation_not_missed",
    "mainnet_orv_vuk_bootstrap_protocol_reserve",
    "mainnet_vuk_conversion_disabled_10720"};

// Three names under the official domain, resolved by the default stub. RPC token and VUK reserve
// stay at false and zero, so tests that need them set them.
Fixture mainnet_fixture() {
  Fixture fixture;
  fixture.seeds = {"mainnet.seed.orvex.org:17444", "eu.mainnet.seed.orvex.org:17444",
                   "asia.mainnet.seed.orvex.org:17444"};
  return fixture;
}

TEST(Preflight, ShippedMainnetAtGenesis) {
  const Config config = shipped("mainnet");
  const Outcome out = run(config, mainnet_fixture());
  EXPECT_EQ(out.names(), concat(kCommonRows, kMainnetRows));
  EXPECT_EQ(out.failed(), std::vector<std::string>{}) << out.text;
  EXPECT_TRUE(out.status.ok());
  EXPECT_EQ(out.report["height"], 0);

  // The reserve is zero here and the row still passes: VUK activates only at #5555, so at #0 the
  // row is marked as not applicable. "applicable" is an extra key, and dump() without arguments
  // gives the compact form with sorted keys.
  const json& reserve = out.row("mainnet_orv_vuk_bootstrap_protocol_reserve");
  EXPECT_EQ(reserve.dump(), "{\"applicable\":false,\"detail\":\"not yet applicable at #0: native "
                            "VUK activates at #5555; no VUK reserve exists before "
                            "activation\",\"name\":\"mainnet_orv_vuk_bootstrap_protocol_reserve\","
                            "\"ok\":true}");
  EXPECT_EQ(out.detail("mainnet_protocol_epoch_2_activation_24000"),
            "HF120 Protocol Epoch 2 activates at #24000; current #0; 24000 block(s) notice "
            "remaining; post-activation blocks must use version 2");
  EXPECT_EQ(out.detail("mainnet_protocol_epoch_2_notice_or_active"),
            out.detail("mainnet_protocol_epoch_2_activation_24000"));
  EXPECT_EQ(out.detail("mainnet_orv_vuk_infusion_activation_not_missed"),
            "HF116 activation is 16777 block(s) ahead: current #0 -> activation #16777");
  // The checkpoint row passes at genesis because the chain has not reached #10367; its detail
  // names the required hash all the same.
  EXPECT_EQ(out.detail("mainnet_fork_safety_checkpoint_10367"),
            "Mainnet checkpoint #10367 must be "
            "a156f5fbe186e43bc3776788d77531433e0f89400ccfd98d13469c25f8de4e37");
  EXPECT_EQ(out.detail("mainnet_seeds_are_dns_not_raw_ip"),
            "publish DNS seed names; do not ship personal/server raw IPs in the public mainnet "
            "GUI");
}

TEST(Preflight, MainnetConfigurationRows) {
  // The two height cases 499 and 8304 are too early, the second by one block. RPC fails when
  // merely switched on, because the fixture has no token that loads.
  const std::vector<std::pair<std::string, std::function<void(Config&)>>> cases = {
      {"mainnet_plaintext_wallet_disabled", [](Config& c) { c.wallet.plaintext_keys_allowed = true; }},
      {"mainnet_coinbase_maturity", [](Config& c) { c.consensus.coinbase_maturity = 99; }},
      {"mainnet_rpc_off_or_secret", [](Config& c) { c.rpc.enabled = true; }},
      {"mainnet_ons_activation_safe", [](Config& c) { c.ons.activation_height = 499; }},
      {"mainnet_vuk_conversion_activation_8305",
       [](Config& c) { c.vuk.conversion_activation_height = 8304; }},
      {"mainnet_ons_miner_split_activation_8305",
       [](Config& c) { c.ons.miner_split_activation_height = 1; }},
      {"mainnet_pools_activation_9999", [](Config& c) { c.features.pooled_mining_enabled = false; }},
      {"mainnet_library_activation_10550", [](Config& c) { c.library.activation_height = 1; }},
      {"mainnet_vuk_sale_activation_10720", [](Config& c) { c.vuk_swap.activation_height = 1; }},
  };
  for (const auto& [row, change] : cases) {
    Config config = shipped("mainnet");
    change(config);
    const Outcome out = run(config, mainnet_fixture());
    EXPECT_EQ(out.failed(), std::vector<std::string>{row});
    EXPECT_FALSE(out.status.ok());
  }
  Config config = shipped("mainnet");
  config.rpc.enabled = true;
  Fixture fixture = mainnet_fixture();
  // RPC stays enabled and only the token changes, so the token is what turns the row from failing
  // to passing.
  fixture.token_loads = true;
  EXPECT_TRUE(run(config, fixture).ok("mainnet_rpc_off_or_secret"));
  // Mainnet's consensus values are forced while loading, so a changed version is set here.
  config.consensus.version = 2;
  EXPECT_EQ(run(config, fixture).failed(),
            std::vector<std::string>{"mainnet_epoch1_base_block_version_1"});
}

TEST(Preflight, MainnetRowsFollowTheTipHeight) {
  const Config config = shipped("mainnet");
  Fixture fixture = mainnet_fixture();

  // 6000 blocks: past the VUK activation, before HF116; the replay of copies fails.
  fixture.chain = genesis_copies(config, 6001, 1);
  // Exactly the required amount, which must pass; one unit less is tried further down and must
  // fail.
  fixture.reserve = kVuk * 42'000'000u;
  Outcome out = run(config, fixture);
  EXPECT_FALSE(out.ok("chain_replay_valid"));
  EXPECT_EQ(out.report["height"], 6000);
  EXPECT_EQ(out.detail("mainnet_ons_activation_safe"),
            "ONS already active since #" + std::to_string(config.ons.activation_height) +
                "; current height 6000");
  const json& reserve = out.row("mainnet_orv_vuk_bootstrap_protocol_reserve");
  EXPECT_EQ(reserve["applicable"], true);
  EXPECT_EQ(reserve["ok"], true);
  EXPECT_EQ(reserve["detail"],
            "protocol VUK reserve at #6000: 42000000000000000000000000 VUK units; required at "
            "least 42000000000000000000000000 VUK units for the HF116 bootstrap");
  EXPECT_EQ(out.failed(), std::vector<std::string>{"chain_replay_valid"});

  fixture.reserve = kVuk * 42'000'000u - 1;
  out = run(config, fixture);
  EXPECT_EQ(out.failed(), (std::vector<std::string>{"chain_replay_valid",
                                                     "mainnet_orv_vuk_bootstrap_protocol_reserve"}));
  // Zero passed at genesis, where the row did not apply. Past the VUK activation it counts as too
  // little.
  fixture.reserve = u128{0};
  EXPECT_FALSE(run(config, fixture).ok("mainnet_orv_vuk_bootstrap_protocol_reserve"));
  // The cause has to appear in the detail too: the two errors come out as "ledger broke: bad
  // marker". An unreadable reserve becomes a failing row and does not stop the report.
  fixture.reserve = Error("ledger broke").caused_by(Error("bad marker"));
  out = run(config, fixture);
  EXPECT_EQ(out.row("mainnet_orv_vuk_bootstrap_protocol_reserve")["detail"],
            "cannot verify protocol VUK reserve at #6000: ledger broke: bad marker");

  // Past HF116: the infusion replay decides rows 27 and 28.
  fixture.chain = genesis_copies(config, 16779, 1);
  fixture.infusion = InfusionSummary{kVuk * 42'000'000u, true};
  out = run(config, fixture);
  // Block 10367 is a copy of genesis, so the checkpoint fails too.
  const std::vector<std::string> replay_and_checkpoint = {"chain_replay_valid",
                                                          "mainnet_fork_safety_checkpoint_10367"};
  EXPECT_EQ(out.failed(), replay_and_checkpoint);
  EXPECT_EQ(out.detail("mainnet_orv_vuk_infusion_activation_not_missed"),
            "HF116 already active or at activation: current #16778 activation #16777");
  EXPECT_EQ(out.row("mainnet_orv_vuk_bootstrap_protocol_reserve")["detail"],
            "replayed lifetime VUK bootstrap/infusion at #16778: 42000000000000000000000000 VUK "
            "units; required at least 42000000000000000000000000 VUK units for the HF116 "
            "bootstrap");
  // The amount is still sufficient, so the reserve row passes, and only the flag makes the
  // activation count as missed.
  fixture.infusion = InfusionSummary{kVuk * 42'000'000u, false};
  EXPECT_EQ(run(config, fixture).failed(),
            concat(replay_and_checkpoint, {"mainnet_orv_vuk_infusion_activation_not_missed"}));
  fixture.infusion = Error("replay broke");
  out = run(config, fixture);
  EXPECT_EQ(out.row("mainnet_orv_vuk_bootstrap_protocol_reserve")["detail"],
            "cannot verify replayed lifetime VUK bootstrap/infusion at #16778: replay broke");

  // Reserve row with a VUK activation that is not before HF116.
  Config late = config;
  // Equal heights are already out of order, since VUK has to be active before the infusion. The
  // infusion input still holds an error, yet the detail names the order, so that check is made
  // first.
  late.vuk.activation_height = 16777;
  out = run(late, fixture);
  EXPECT_EQ(out.row("mainnet_orv_vuk_bootstrap_protocol_reserve").dump(),
            "{\"applicable\":true,\"detail\":\"invalid VUK/infusion activation order or bootstrap "
            "amount\",\"name\":\"mainnet_orv_vuk_bootstrap_protocol_reserve\",\"ok\":false}");
}

TEST(Preflight, MainnetEpochRows) {
  const Config config = shipped("mainnet");
  Fixture fixture = mainnet_fixture();
  fixture.infusion = InfusionSummary{kVuk * 42'000'000u, true};

  // 999 blocks of notice is too little; 1000 is enough.
  fixture.chain = genesis_copies(config, 23002, 1);
  EXPECT_FALSE(run(config, fixture).ok("mainnet_protocol_epoch_2_notice_or_active"));
  fixture.chain = genesis_copies(config, 23001, 1);
  EXPECT_TRUE(run(config, fixture).ok("mainnet_protocol_epoch_2_notice_or_active"));

  // The tip is #24001. The copies below #24000 carry version 2 as well and the row still passes,
  // so versions before the activation do not fail it.
  fixture.chain = genesis_copies(config, 24002, 2);
  Outcome out = run(config, fixture);
  EXPECT_TRUE(out.ok("mainnet_protocol_epoch_2_notice_or_active"));
  EXPECT_TRUE(out.ok("mainnet_protocol_epoch_2_blocks_versioned"));
  EXPECT_EQ(out.detail("mainnet_protocol_epoch_2_activation_24000"),
            "HF120 Protocol Epoch 2 already active since #24000; current #24001; tip block "
            "version 2; expected next version 2");
  EXPECT_EQ(out.detail("mainnet_protocol_epoch_2_blocks_versioned"),
            "historical version 2 starts at #24000; HF133 version 3 starts at #100000");
  auto names = out.names();
  auto at = std::find(names.begin(), names.end(), "mainnet_protocol_epoch_2_blocks_versioned");
  ASSERT_NE(at, names.end());
  // The added row stands right after the notice row, not at the end of the report.
  EXPECT_EQ(*(at - 1), "mainnet_protocol_epoch_2_notice_or_active");

  (*fixture.chain->blocks)[24000].header.version = 1;
  // One old-version block at the activation height is enough to fail the row, even though the tip
  // has version 2, so the whole range is looked at and not just the tip.
  EXPECT_FALSE(run(config, fixture).ok("mainnet_protocol_epoch_2_blocks_versioned"));
}

// When the chain cannot be loaded or genesis cannot be built there is no report at all: the
// underlying error comes back as the status in place of the usual summary text.
TEST(Preflight, LoadAndGenesisFailuresPrintNothing) {
  Fixture fixture;
  PreflightServices services = fixture.services();
  services.load_chain = [](const Config&) -> Result<chain::ChainState> {
    return Error("outer").caused_by(Error("inner"));
  };
  std::ostringstream out;
  Status status = run_preflight(shipped("regtest"), services, out);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().full_text(), "outer: inner");
  EXPECT_EQ(out.str(), "");

  Config bad_bits = shipped("regtest");
  // The chain is built before the bits are spoiled. Without a preset chain the fixture would build
  // one from the bad config, and the failure would come from loading and not from the genesis step
  // meant here.
  fixture.chain = genesis_copies(bad_bits, 1);
  bad_bits.consensus.genesis_bits = "zz";
  std::ostringstream out2;
  status = run_preflight(bad_bits, fixture.services(), out2);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), chain::build_genesis_block(bad_bits).error());
  EXPECT_EQ(out2.str(), "");
}

TEST(PreflightHelpers, PlaceholderHostAndAddress) {
  // Blank text counts as a placeholder and the markers match in any letter case. "placeholder.org"
  // in the second list shows that the word itself is not a marker.
  for (const char* text : {"", " \t", "your_seed:1", "Seed_1.example:1", "change_this:1",
                           "paste_here:1", "host.EXAMPLE.com:1"}) {
    EXPECT_TRUE(looks_like_placeholder(text)) << text;
  }
  for (const char* text : {"seed.orvex.org:17444", "placeholder.org:1"}) {
    EXPECT_FALSE(looks_like_placeholder(text)) << text;
  }
  // A repeated scheme is removed entirely, the host is put in lower case, and the port is cut off.
  // Brackets protect the colons of an IPv6 address, even when the closing one is missing.
  const std::pair<const char*, const char*> hosts[] = {
      {" tcp://tcp://Seed.Orvex.ORG:17444 ", "seed.orvex.org"},
      {"[2001:DB8::1]:5", "2001:db8::1"},
      {"[::1", "::1"},
      {"host", "host"},
      {"", ""},
  };
  for (const auto& [entry, host] : hosts) EXPECT_EQ(bootnode_host(entry), host) << entry;

  std::string seen;
  auto resolver = [&](std::string_view text) -> Result<size_t> {
    seen = std::string(text);
    return size_t{1};
  };
  // The resolver gets the text without blanks and scheme but with its port. The address is valid
  // only if at least one result comes back, so zero and an error are both refused.
  EXPECT_TRUE(is_valid_bootnode_address("  tcp://a.b:1 ", resolver));
  EXPECT_EQ(seen, "a.b:1");
  EXPECT_FALSE(is_valid_bootnode_address("a:1", [](std::string_view) -> Result<size_t> {
    return size_t{0};
  }));
  EXPECT_FALSE(is_valid_bootnode_address("a:1", [](std::string_view) -> Result<size_t> {
    return Error("nope");
  }));
}

// Loopback literals need no DNS server, so the outcome does not depend on the network. A missing
// port and an empty host are both refused.
TEST(PreflightHelpers, SystemResolverOnLiterals) {
  EXPECT_TRUE(is_valid_bootnode_address("tcp://127.0.0.1:17444", resolve_with_system));
  EXPECT_TRUE(is_valid_bootnode_address("[::1]:17444", resolve_with_system));
  EXPECT_FALSE(is_valid_bootnode_address("127.0.0.1", resolve_with_system));
  EXPECT_FALSE(is_valid_bootnode_address(":17444", resolve_with_system));
}

}  // namespace
}  // namespace orv::config
