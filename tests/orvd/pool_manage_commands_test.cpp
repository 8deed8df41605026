/*
 * Drives the pool commands against a saved chain that already holds one pool, and compares their
 * JSON or error text. The fixture writes a config with pools switched on, mines up to a block that
 * creates the pool, and saves chain and wallet where the commands will load them. Most calls go
 * through the command table, so argument parsing and defaults are tested along with the command.
 * Successful changes are not mined: they gather in the saved mempool, which the tests read back.
 * Where a test turns pools off, it first changes the config in memory and then moves to a chain
 * without pools.
 */
#include "orvd/pool_commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "builders/pool_builders.h"
#include "config/load_config.h"
#include "orvd/command_config_fixture.h"
#include "orvd/dispatch.h"
#include "p2p/delivery/delivery_outbox.h"
#include "records/address.h"
#include "records/amount.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/data_dir_fixture.h"
#include "storage/load_chain.h"
#include "support/chain_builder.h"
#include "util/environment.h"
#include "util/process_mode.h"
#include "wallet/coin_fixture.h"
#include "wallet/wallet_file.h"

namespace orv::orvd {
namespace {

using nlohmann::json;
using storage::testing::TempDir;

// The payer is miner, wallet owner and pool manager in one, so the manager commands can sign with
// the wallet's only key. The protocol key is separate and just supplies the address written into
// the config.
const test::TestKey& payer() { return test::fixed_key(1); }
const test::TestKey& protocol() { return test::fixed_key(9); }

// The chain has 119 empty blocks and then the one that creates the pool. The height must stay
// above the activation height of 100 that write_config sets.
constexpr uint32_t kCreatedAt = 120;
constexpr const char* kPrefix = "rorv";
// In atoms: 2,500,000,000 is 25 coins at 100,000,000 atoms each, which the replies show as "25".
constexpr uint64_t kCreatePrice = 2'500'000'000;

struct Outcome {
  Status status;
  std::string out;
  json doc() const { return json::parse(out); }
  // Success gives an empty string, so comparing this with an expected message also fails when a
  // command unexpectedly succeeds.
  std::string error() const { return status.ok() ? "" : status.error().message(); }
};

// Under the daemon's environment, a committed chain of 120 blocks whose last one creates the
// pool "Orvex" managed by the wallet's only key; pooled mining is active from block 100.
class PoolCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_cli_process_mode();
    environment_.emplace([this](Environment& e) {
      test::use_daemon_protocol_rules(e);
      e.wallet_seal_key_path = dir_.path() / "config-home" / "orvex-coin" / "wallet-seal.key";
    });
    // Has to follow the environment, because it loads the config, and come before the builder,
    // which works from the config_ it fills in.
    write_config({});
    test::ChainBuilder builder(config_);
    builder.pay_coinbase_to(payer());
    ASSERT_TRUE(builder.mine_empty_blocks(kCreatedAt - 1, payer()).ok());
    wallet_ = wallet::testing::wallet_of({&payer()});
    wallet_.network = config_.network.name;
    wallet_.keys[0] = wallet::testing::wallet_key_for(payer(), kPrefix);
    // Creates the pool with a commission of 500 basis points, 8 slots and a fee of 1'000 atoms.
    // Later tests rely on these figures: the commission may not rise above 500, and added slots
    // count on top of the 8.
    auto create = builders::build_pool_create_transaction(
        wallet_, test::in_memory_chain(builder), config_, "Orvex", payer().address(kPrefix), 500,
        8, 1'000);
    ASSERT_TRUE(create.ok()) << create.error().full_text();
    // A pool is known by the id of the transaction that created it, so the id is fixed as soon as
    // the transaction is built.
    pool_id_ = chain::hash32_to_hex(chain::compute_txid(*create));
    builder.add_transaction(*create);
    ASSERT_TRUE(builder.mine_block().ok());
    Status saved = storage::save_chain(config_, test::in_memory_chain(builder));
    ASSERT_TRUE(saved.ok()) << saved.error().full_text();
    ASSERT_TRUE(wallet::save_wallet_file(config_, wallet_).ok());
    p2p::set_delivery_line_sink_for_tests([](std::string_view) {});
  }
  void TearDown() override {
    p2p::set_delivery_line_sink_for_tests(nullptr);
    environment_.reset();
  }

  // Starts from a fresh standard file, lays the pool settings over it and reloads config_, so
  // edits made to config_ in memory are lost. Values are raw TOML text: a string has to bring its
  // own quotes, as the protocol address does.
  void write_config(const std::map<std::string, std::string>& extra) {
    config_path_ = test::write_command_config(dir_.path());
    std::stringstream text;
    text << std::ifstream(config_path_).rdbuf();
    std::map<std::string, std::string> pools = {
        {"enabled", "true"},
        {"activation_height", "100"},
        {"protocol_address", "\"" + address_of(protocol()) + "\""}};
    // Applied after the defaults, so a caller's value replaces the one set above for the same key.
    for (const auto& [key, value] : extra) pools[key] = value;
    std::string toml = test::with_section_settings(text.str(), "pools", pools);
    toml = test::with_section_settings(toml, "features", {{"pooled_mining_enabled", "true"}});
    // The unnamed stream closes at the end of this statement, which flushes the file before
    // load_config opens it.
    std::ofstream(config_path_) << toml;
    auto config = config::load_config(config_path_);
    ASSERT_TRUE(config.ok()) << config.error().full_text();
    config_ = *config;
    ASSERT_EQ(config_.network.address_prefix, kPrefix);
  }

  // The data directory of a chain of empty blocks with the wallet, for configurations
  // under which the pool's chain is invalid.
  void use_plain_chain() {
    // Callers change the settings in config_ before this, since the blocks are built and saved
    // under them. The separate directory leaves the pool's chain untouched, and later commands
    // given config_ read the plain one.
    config_.node.data_dir = (dir_.path() / "plain").string();
    test::ChainBuilder builder(config_);
    ASSERT_TRUE(builder.mine_empty_blocks(kCreatedAt, payer()).ok());
    ASSERT_TRUE(storage::save_chain(config_, test::in_memory_chain(builder)).ok());
    ASSERT_TRUE(wallet::save_wallet_file(config_, wallet_).ok());
  }

  static std::string address_of(const test::TestKey& key) {
    return chain::address_to_string(key.address(kPrefix));
  }

  template <typename Run>
  Outcome capture(Run run) {
    ::testing::internal::CaptureStdout();
    Status status = run();
    return {std::move(status), ::testing::internal::GetCapturedStdout()};
  }
  // Takes the words as typed on a command line, the command first, and passes them through the
  // table, where missing arguments are defaulted or refused.
  Outcome dispatch(const std::vector<std::string>& args) {
    return capture([&] { return dispatch_command(args, config_, config_path_); });
  }

  // The expected object for a pool without miners: the open slots equal the capacity, and there
  // are no shares. A commission of 500 is shown as "5.00" percent, because basis points are
  // divided by 100. The amount paid is the creation price, so this does not fit a pool with a
  // confirmed top-up.
  json pool_object(const std::string& name, uint16_t commission, uint32_t capacity) const {
    return {{"active_miners", 0},
            {"capacity_slots", capacity},
            {"commission_bps", commission},
            {"commission_percent", fmt::format("{:.2f}", commission / 100.0)},
            {"create_txid", pool_id_},
            {"created_height", kCreatedAt},
            {"manager_address", address_of(payer())},
            {"name", name},
            {"open_slots", capacity},
            {"pool_id", pool_id_},
            {"recent_shares", 0},
            {"total_paid_atoms", kCreatePrice},
            {"total_paid_orv", "25"}};
  }

  // Loads from the directory that config_ names at the moment, so after use_plain_chain it would
  // show the plain chain's mempool.
  std::vector<chain::Transaction> saved_mempool() {
    auto chain = storage::load_chain(config_);
    EXPECT_TRUE(chain.ok());
    return chain.ok() ? *chain->mempool : std::vector<chain::Transaction>{};
  }

  TempDir dir_;
  std::optional<ScopedEnvironment> environment_;
  std::string config_path_;
  config::Config config_;
  wallet::WalletFile wallet_;
  std::string pool_id_;
};

TEST_F(PoolCommandTest, ListAndInfoShowTheRegisteredPool) {
  Outcome listed = dispatch({"pool-list"});
  ASSERT_TRUE(listed.status.ok()) << listed.status.error().full_text();
  EXPECT_EQ(listed.doc(), (json{{"activation_height", 100},
                                {"count", 1},
                                {"height", kCreatedAt},
                                {"network", config_.network.name},
                                {"pooled_mining_enabled", true},
                                {"pools", json::array({pool_object("Orvex", 500, 8)})},
                                {"protocol_address", address_of(protocol())},
                                {"protocol_name", config_.pools.protocol_name},
                                {"share_target_bits", "0x207fffff"},
                                {"share_window_blocks", config_.pools.share_window_blocks}}));
  // The blanks around the id are dropped before it is decoded.
  Outcome info = dispatch({"pool-info", " " + pool_id_ + " "});
  ASSERT_TRUE(info.status.ok()) << info.status.error().full_text();
  EXPECT_EQ(info.doc(), (json{{"height", kCreatedAt},
                              {"network", config_.network.name},
                              {"pool", pool_object("Orvex", 500, 8)},
                              {"pplns_window_blocks", config_.pools.share_window_blocks},
                              {"scores", json::array()},
                              {"share_target_bits", "0x207fffff"}}));

  // A well-formed id that matches no pool is told apart from one that cannot be decoded: 64 digits
  // reach the lookup, while 63 fail as hex.
  EXPECT_EQ(dispatch({"pool-info", std::string(64, 'b')}).error(), "pool not found");
  EXPECT_EQ(dispatch({"pool-info", std::string(63, 'b')}).error(), "Odd number of digits");
  EXPECT_EQ(dispatch({"pool-info"}).error(), "usage: pool-info <pool-id>");
}

TEST_F(PoolCommandTest, TheListShowsTheTargetCanonicallyAndNothingWhenPoolsAreOff) {
  struct Case {
    std::string configured;
    std::string shown;
  };
  // The decimal 503382015 equals 0x1e00ffff, so both spellings have to be shown as the same
  // lowercase hex text.
  for (const Case& c : std::vector<Case>{{"503382015", "0x1e00ffff"},
                                         {"\"0x1E00FFFF\"", "0x1e00ffff"}}) {
    SCOPED_TRACE(c.configured);
    // Both cases end up as TOML strings: the bare number gets quotes here, while the hex text
    // already has them.
    write_config({{"share_target_bits", c.configured.front() == '"' ? c.configured
                                                                    : "\"" + c.configured + "\""}});
    Outcome listed = dispatch({"pool-list"});
    ASSERT_TRUE(listed.status.ok()) << listed.status.error().full_text();
    EXPECT_EQ(listed.doc()["share_target_bits"], c.shown);
  }
  // Set in memory so that the value reaches the command without passing through the config loader.
  // Text that cannot be read as a target is shown unchanged, and the listing still succeeds.
  config_.pools.share_target_bits = "not a target";
  Outcome odd = capture([&] { return run_pool_list(config_); });
  ASSERT_TRUE(odd.status.ok());
  EXPECT_EQ(odd.doc()["share_target_bits"], "not a target");

  // A chain that holds pool data is refused where pooled mining is off; a plain one lists
  // no pools.
  config_.features.pooled_mining_enabled = false;
  use_plain_chain();
  Outcome off = capture([&] { return run_pool_list(config_); });
  ASSERT_TRUE(off.status.ok()) << off.status.error().full_text();
  EXPECT_EQ(off.doc()["pooled_mining_enabled"], false);
  EXPECT_EQ(off.doc()["count"], 0);
  EXPECT_EQ(off.doc()["pools"], json::array());
}

TEST_F(PoolCommandTest, CreateWithOnlyANameUsesTheDefaultsAndReportsTheSplit) {
  Outcome created = dispatch({"pool-create", "  Second  "});
  ASSERT_TRUE(created.status.ok()) << created.status.error().full_text();
  const json doc = created.doc();
  // For a creation both fields hold the same id; the later manager commands report the pool and
  // their own transaction separately.
  EXPECT_EQ(doc["pool_id"], doc["txid"]);
  EXPECT_EQ(doc["name"], "Second");
  // The command gave just a name, so a commission of 0, 8 slots and the wallet's own address are
  // the defaults.
  EXPECT_EQ(doc["commission_bps"], 0);
  EXPECT_EQ(doc["capacity_slots"], 8);
  EXPECT_EQ(doc["manager_address"], address_of(payer()));
  EXPECT_EQ(doc["price_atoms"], kCreatePrice);
  EXPECT_EQ(doc["price_orv"], "25");
  // Only the sum is fixed here: what goes to the protocol and what goes to the miners must add up
  // to the whole price, with no atom lost in the division.
  EXPECT_EQ(doc["protocol_atoms"].get<uint64_t>() + doc["miner_split_atoms"].get<uint64_t>(),
            kCreatePrice);
  EXPECT_EQ(doc["local_mempooltx"], 1);
  for (const char* key : {"acknowledged_by_peers", "relayed_to_peers"}) EXPECT_EQ(doc[key], 0);
  const std::vector<chain::Transaction> mempool = saved_mempool();
  ASSERT_EQ(mempool.size(), 1u);
  EXPECT_EQ(chain::hash32_to_hex(chain::compute_txid(mempool[0])), doc["txid"]);
}

TEST_F(PoolCommandTest, CreateRefusesBadArgumentsBeforeAnythingIsBuilt) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The cases also fix how strictly arguments are read. 65536 is one more than 16 bits can hold, a
  // leading space is not trimmed from a number, and an empty argument is an error, not a request
  // for the default. The blank name with a foreign address reports the address, so that is judged
  // before the name. 2001 does fit the type and fails at the configured limit.
  const std::vector<Case> cases = {
      {{"pool-create", "P", "65536"}, "number too large to fit in target type"},
      {{"pool-create", "P", " 5"}, "invalid digit found in string"},
      {{"pool-create", "P", "0", ""}, "cannot parse integer from empty string"},
      {{"pool-create", "   ", "0", "8", chain::address_to_string(payer().address("orv"))},
       "address prefix mismatch"},
      {{"pool-create", "   "}, "pool name is empty"},
      {{"pool-create", "P", "0", "12"}, "invalid initial pool capacity slots"},
      {{"pool-create", "P", "2001"}, "commission exceeds max_commission_bps"},
      {{"pool-create"},
       "usage: pool-create <name> [commission_bps] [capacity_slots] [manager-address] [fee]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    EXPECT_EQ(dispatch(c.args).error(), c.error);
  }
  // Checked once after the loop, which is enough because a transaction stored by one of the cases
  // would still be there.
  EXPECT_TRUE(saved_mempool().empty());
}

TEST_F(PoolCommandTest, TheManagerTopsUpRenamesAndLowersTheCommission) {
  // Eight more slots cost 1,000,000,000 atoms, or 10 coins, shared evenly: 500,000,000 to the
  // protocol and as much to the miners.
  Outcome topped = dispatch({"pool-top-up", pool_id_, "8"});
  ASSERT_TRUE(topped.status.ok()) << topped.status.error().full_text();
  const json top_up = topped.doc();
  EXPECT_EQ(top_up["extra_capacity_slots"], 8);
  EXPECT_EQ(top_up["pool_id"], pool_id_);
  EXPECT_EQ(top_up["price_atoms"], 1'000'000'000);
  EXPECT_EQ(top_up["price_orv"], "10");
  EXPECT_EQ(top_up["protocol_atoms"], 500'000'000);
  EXPECT_EQ(top_up["miner_split_atoms"], 500'000'000);

  Outcome renamed = dispatch({"pool-rename", pool_id_, " Renamed "});
  ASSERT_TRUE(renamed.status.ok()) << renamed.status.error().full_text();
  EXPECT_EQ(renamed.doc()["new_name"], "Renamed");
  EXPECT_EQ(renamed.doc()["pool_id"], pool_id_);

  // The pool was created at 500, so this asks for the value it already has. The leading plus sign
  // is accepted by the number parser, whereas a leading space is not.
  Outcome lowered = dispatch({"pool-set-commission", pool_id_, "+500"});
  ASSERT_TRUE(lowered.status.ok()) << "an equal commission passes: "
                                   << lowered.status.error().full_text();
  const json commission = lowered.doc();
  // The count is 3 because the top-up and the rename are still waiting in the mempool. The txid is
  // copied from the reply itself, as it cannot be known beforehand; the other fields are compared
  // with fixed values.
  EXPECT_EQ(commission, (json{{"acknowledged_by_peers", 0},
                              {"local_mempooltx", 3},
                              {"new_commission_bps", 500},
                              {"pool_id", pool_id_},
                              {"relayed_to_peers", 0},
                              {"txid", commission["txid"]}}));
  EXPECT_EQ(saved_mempool().size(), 3u);
}

TEST_F(PoolCommandTest, ManagerCommandsRefuseInTheirOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each message shows which check speaks first. Adding 128 slots to the existing 8 makes 136,
  // over the maximum, and 501 is one basis point above the current commission. An id of 62 digits
  // decodes to 31 bytes and fails on its length, while 63 digits fail while being decoded. The
  // rename case hides a right-to-left override inside the name.
  const std::vector<Case> cases = {
      // Zero slots fail before the fee is read and before the pool is looked up.
      {{"pool-top-up", std::string(64, 'c'), "0", "not-a-fee"}, "invalid pool top-up capacity slots"},
      {{"pool-top-up", pool_id_, "128"}, "pool capacity exceeds max_capacity_slots"},
      {{"pool-top-up", std::string(64, 'c'), "8"}, "unknown pool_id"},
      {{"pool-set-commission", pool_id_, "501"}, "pool commission can only decrease"},
      {{"pool-set-commission", pool_id_, " 100"}, "invalid digit found in string"},
      {{"pool-set-commission", std::string(62, 'a'), "1"}, "expected 32-byte hash"},
      {{"pool-set-commission", std::string(63, 'a'), "1"}, "Odd number of digits"},
      {{"pool-set-commission", pool_id_}, "usage: pool-set-commission <pool-id> <new_commission_bps> [fee]"},
      {{"pool-rename", pool_id_, "bad\u202ename"},
       "pool name cannot contain zero-width or bidi override characters"},
      {{"pool-rename", pool_id_}, "usage: pool-rename <pool-id> <new-name> [fee]"},
      {{"pool-top-up", pool_id_}, "usage: pool-top-up <pool-id> <extra_capacity_slots> [fee]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    EXPECT_EQ(dispatch(c.args).error(), c.error);
  }
  EXPECT_TRUE(saved_mempool().empty());

  // Turns off the pools setting while the feature flag stays on, which is enough to refuse. The
  // plain chain does not hold this pool, yet the message is not about an unknown id, so the switch
  // is judged before the lookup.
  config_.pools.enabled = false;
  use_plain_chain();
  EXPECT_EQ(capture([&] { return run_pool_set_commission(config_, pool_id_, "1", "0.00001"); })
                .error(),
            "pooled mining is disabled on this network");
}

}  // namespace
}  // namespace orv::orvd
