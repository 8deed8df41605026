// The data layer of the wallet view: where the configuration and its data directory are found,
// the status-file probe, the installed daemon's folders, the wallet file's view, the chain
// view's spacing and peer-tip rules, the carried protocol figures against the replays, the
// carried wallet balances against a count of every coin, and the re-read of a held chain.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "chain/genesis.h"
#include "config/load_config.h"
#include "desktop/data/node_config.h"
#include "desktop/data/snapshot_parts.h"
#include "desktop/data/snapshot_reader.h"
#include "desktop_fixture.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/random_protocol_blocks.h"
#include "records/address.h"
#include "platform/file_ops.h"
#include "storage/block_connect.h"
#include "storage/commit.h"
#include "support/chain_builder.h"
#include "util/environment.h"

namespace orv::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempProfile;

// Checks how the desktop program turns files on disk into what the wallet view shows, from finding
// the configuration and data directory to reading the chain. The early tests feed small files,
// texts or hand-made records to one function at a time. The later ones grow random protocol chains
// and require each shortcut, such as carried state, carried balances or a journal-tail read, to
// equal a full recomputation. Those shortcuts keep results between calls, so the tests call the
// forget functions at chosen points, and the order of the reads is part of what is tested.
std::string source_file(const std::string& relative) {
  return *TempProfile::read(fs::path(ORV_SOURCE_DIR) / relative);
}

TEST(BaseDirectory, AConfigFolderOrTheProjectFileMakesTheWorkingDirectoryTheBase) {
  TempProfile profile;
  const fs::path work = *profile.dirs().working_dir;
  fs::create_directories(work);
  EXPECT_EQ(app_base_dir(work, profile.dirs()), profile.dirs().data_dir);  // empty folder
  // A regular file named config does not count; the entry has to be a folder.
  TempProfile::write(work / "config", "a file, not a folder");
  EXPECT_EQ(app_base_dir(work, profile.dirs()), profile.dirs().data_dir);
  fs::remove(work / "config");
  // The project file may be empty, since its presence decides.
  TempProfile::write(work / "CMakeLists.txt", "");
  EXPECT_EQ(app_base_dir(work, profile.dirs()), work);
  fs::remove(work / "CMakeLists.txt");
  fs::create_directories(work / "config");
  EXPECT_EQ(app_base_dir(work, profile.dirs()), work);
}

TEST(NodeConfig, ARelativePathIsLookedUpFromTheWorkingDirectoryAndNeverFallsBackSilently) {
  TempProfile profile;
  const fs::path work = *profile.dirs().working_dir;
  // Found nowhere: the path as given, in the error.
  auto missing = load_gui_node_config("config/nowhere.toml");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().full_text().starts_with("failed to read config/nowhere.toml"))
      << missing.error().full_text();
  // The working directory's copy wins over the read roots' copy.
  std::string text = source_file("config/regtest.toml");
  // The two copies differ in data_dir alone, so the resulting directory tells which of them was
  // read.
  TempProfile::write(profile.dirs().read_roots[1] / "config/regtest.toml", text);
  // 12 is the length of "data/regtest".
  const std::string marked = std::string(text).replace(text.find("data/regtest"), 12, "data/mine");
  // Writing this file also creates work/config, and that folder is what makes the working
  // directory the base that data/mine is joined to.
  TempProfile::write(work / "config/regtest.toml", marked);
  auto config = load_gui_node_config("config/regtest.toml");
  ASSERT_TRUE(config.ok()) << config.error().full_text();
  // The relative data directory joins the base directory, the folder orvd runs in too.
  EXPECT_EQ(fs::path(config->node.data_dir), work / "data/mine");
}

TEST(NodeConfig, TheStatusProbeReadsHeightThenCommittedHeight) {
  struct Case {
    const char* text;
    std::optional<uint32_t> height;
  };
  // The limits are those of a 32-bit unsigned height: 4294967295 fits and 4294967296 does not. A
  // value of the wrong kind yields no height instead of being converted, so 5.0 and "7" are both
  // refused, and text after the object spoils the whole file.
  const Case cases[] = {
      {R"({"height": 500})", 500},
      {R"({"height": 0})", 0},
      {R"({"committed_height": 42})", 42},
      {R"({"height": 4294967295})", 4294967295u},
      {R"({"height": 4294967296})", std::nullopt},
      {R"({"height": -1})", std::nullopt},
      {R"({"height": 5.0})", std::nullopt},
      {R"({"height": "7", "committed_height": 7})", std::nullopt},  // the other name is not tried
      {R"({"committed_height": 3, "height": 9})", 9},
      {R"([1, 2])", std::nullopt},
      {R"({"height": 1} trailing)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(storage_height_from_text(c.text), c.height) << c.text;

  TempProfile profile;
  const fs::path dir = profile.root() / "dir";
  EXPECT_EQ(read_storage_height(dir), std::nullopt);
  // With no chain-status.json in the directory, the height comes from this pointer file.
  TempProfile::write(dir / "chain-v2/CURRENT.json", R"({"committed_height": 42})");
  EXPECT_EQ(read_storage_height(dir), 42u);
  // An unusable status file passes to the pointer; a usable one decides.
  TempProfile::write(dir / "chain-status.json", R"({"height": "text"})");
  EXPECT_EQ(read_storage_height(dir), 42u);
  // Zero is a usable height, so it wins over the pointer's 42. Code that treated 0 as absent would
  // fail here.
  TempProfile::write(dir / "chain-status.json", R"({"height": 0})");
  EXPECT_EQ(read_storage_height(dir), 0u);
}

TEST(NodeConfig, AnEmptyMainnetDirectoryTakesTheHighestInstalledDaemonOnceChosen) {
  TempProfile profile;
  const fs::path work = *profile.dirs().working_dir;
  TempProfile::write(work / "config/mainnet.toml", source_file("config/mainnet.toml"));
  const fs::path beside = work.parent_path();
  // Creates a folder beside the working directory with a mainnet status file in it, and returns
  // the data directory the scan should pick for it.
  auto daemon = [&](const std::string& folder, const std::string& status) {
    TempProfile::write(beside / folder / "data/mainnet/chain-status.json", status);
    return beside / folder / "data/mainnet";
  };
  daemon("orvd-v1.8.5", R"({"height": 9000})");
  // The candidates report 9000, 12000 and 11000, so this one must win. The two entries that could
  // mislead the scan hold 99999: one folder has the wrong prefix, and the other is reached through
  // a link.
  const fs::path highest = daemon("orvd-v1.8.6", R"({"height": 12000})");
  daemon("orvd-v", R"({"height": 11000})");       // exactly the prefix: a candidate
  daemon("other-v9", R"({"height": 99999})");     // not a daemon folder
  TempProfile::write(beside / "orvd-v2.0", "a file with a daemon's name");
  fs::create_directory_symlink(beside / "other-v9", beside / "orvd-v3");  // a link is no folder

  // Receives the pick, so that the caller can remember it and pass it in on the next load.
  NodeDataDirChoice choice;
  auto config = load_gui_node_config("config/mainnet.toml", "", &choice);
  ASSERT_TRUE(config.ok()) << config.error().full_text();
  EXPECT_EQ(fs::path(config->node.data_dir), highest);
  EXPECT_EQ(choice.picked_installed_daemon_dir, highest.string());
  // Once chosen, the choice holds, whatever appears later; no scan reports anything.
  daemon("orvd-v1.9.0", R"({"height": 20000})");
  NodeDataDirChoice again;
  // The earlier pick goes in as the second argument. The folder at 12000 is kept although 20000 is
  // now on offer, so the wallet does not jump between chains while it runs.
  config = load_gui_node_config("config/mainnet.toml", highest.string(), &again);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(fs::path(config->node.data_dir), highest);
  EXPECT_FALSE(again.picked_installed_daemon_dir.has_value());
  // The desktop program's own chain wins over every daemon folder.
  TempProfile::write(work / "data/mainnet/chain-status.json", R"({"height": 3})");
  // Height 3 is enough: a status in the program's own directory outranks the remembered folder,
  // however much higher that one is.
  config = load_gui_node_config("config/mainnet.toml", highest.string());
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(fs::path(config->node.data_dir), work / "data/mainnet");

  // Regtest never scans.
  TempProfile::write(work / "config/regtest.toml", source_file("config/regtest.toml"));
  daemon("orvd-v1.9.1", R"({"height": 1})");
  NodeDataDirChoice regtest;
  config = load_gui_node_config("config/regtest.toml", "", &regtest);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(fs::path(config->node.data_dir), work / "data/regtest");
  EXPECT_FALSE(regtest.picked_installed_daemon_dir.has_value());
}

// Builds a well-formed address from a repeated byte, for places that need an address but no key to
// spend from it.
std::string address_of_fill(const std::string& prefix, uint8_t fill) {
  chain::Address a{prefix, {}};
  a.payload.fill(fill);
  return chain::address_to_string(a);
}

std::string address_of(const config::Config& config, uint8_t key) {
  return chain::address_to_string(chain::Address{config.network.address_prefix, test::fixed_key(key).key_hash});
}

TEST(WalletView, AKeyWhoseAddressDoesNotParseIsSkippedWithANotice) {
  const config::Config config = test::regtest_test_config();
  const std::string good = address_of(config, 1);
  // The bad key stands first and default_index is 1. The index counts the keys in the file, not
  // those that parsed; applied to the one surviving key it would point past the end and leave no
  // default.
  const std::string text = R"({"version":1,"network":")" + config.network.name + R"(","keys":[)" +
                           R"({"address":"not-an-address","public_key_hex":"","secret_key_hex":"","label":"a","created_height":0},)" +
                           R"({"address":")" + good + R"(","public_key_hex":"","secret_key_hex":"","label":"b","created_height":0}],)" +
                           R"("default_index":1})";
  auto view = wallet_view_from_text(text, config, "");
  ASSERT_TRUE(view.ok()) << view.error().full_text();
  EXPECT_EQ(view->key_count, 2u);
  EXPECT_EQ(view->scripts.size(), 1u);  // the good key still counts
  ASSERT_EQ(view->notices.size(), 1u);
  EXPECT_NE(view->notices[0].find("not-an-address"), std::string::npos) << view->notices[0];
  EXPECT_EQ(view->default_address, good);
  EXPECT_EQ(view->selected_address, good);
}

TEST(WalletView, NetworkDefaultIndexAndPayoutRules) {
  const config::Config config = test::regtest_test_config();
  const std::string key = address_of(config, 1);
  const std::string payout = address_of(config, 2);
  // A different prefix makes the address valid in form but foreign to the configured network.
  const std::string foreign = chain::address_to_string(chain::Address{"xorv", test::fixed_key(3).key_hash});
  // The index is passed as text so that a case can put null there as well as a number.
  auto wallet = [&](const std::string& network, const std::string& index) {
    return R"({"version":1,"network":")" + network + R"(","keys":[{"address":")" + key +
           R"(","public_key_hex":"","secret_key_hex":"","label":"a","created_height":0}],"default_index":)" + index +
           "}";
  };
  auto other = wallet_view_from_text(R"({"version":1,"network":"mainnet","keys":[],"default_index":null})", config, "");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().full_text(), "wallet network mismatch");

  struct Case {
    std::string index, payout;
    std::string default_address, selected;
    size_t scripts;
  };
  // The selected address is the trimmed payout when there is one, and otherwise the default key.
  // It is kept as typed even when it is foreign or unreadable, but only a valid address of this
  // network adds a script: in the third case the key and the payout give 2.
  const Case cases[] = {
      {"0", "", key, key, 1},
      {"5", "", "", "", 1},                  // beyond the last key
      {"null", "  " + payout + " ", "", payout, 2},  // a valid payout counts as the wallet's
      {"0", foreign, key, foreign, 1},       // another network's payout adds no script
      {"0", "garbage", key, "garbage", 1},
  };
  for (const Case& c : cases) {
    auto view = wallet_view_from_text(wallet(config.network.name, c.index), config, c.payout);
    ASSERT_TRUE(view.ok()) << c.index << " " << view.error().full_text();
    EXPECT_EQ(view->default_address, c.default_address) << c.index << " " << c.payout;
    EXPECT_EQ(view->selected_address, c.selected) << c.index << " " << c.payout;
    EXPECT_EQ(view->scripts.size(), c.scripts) << c.index << " " << c.payout;
  }
}

// The blocks carry nothing but a time, which is enough for the spacing figure; they would not
// connect as a real chain.
chain::ChainState chain_with_times(const std::vector<uint32_t>& times) {
  chain::ChainState chain;
  auto blocks = std::make_shared<std::vector<chain::Block>>();
  for (uint32_t t : times) {
    chain::Block b;
    b.header.time = t;
    blocks->push_back(b);
  }
  chain.blocks = blocks;
  return chain;
}

TEST(ChainView, AverageSpacingOverTheLastBlocks) {
  struct Case {
    std::vector<uint32_t> times;
    uint32_t count;
    std::optional<uint32_t> spacing;
  };
  // The span is the smaller of the requested count and the tip's height. Three blocks have tip
  // height 2, so (220 - 100) / 2 = 60. Thirteen blocks have tip height 12, so a count of 20 falls
  // back to 12, and 130 / 12 is cut down to 10.
  const Case cases[] = {
      {{}, 10, std::nullopt},
      {{100, 160}, 10, std::nullopt},                 // fewer than 3 blocks
      {{100, 160, 220}, 10, 60},                      // span 2 from the genesis block
      {{100, 100, 100, 100}, 10, 1},                  // at least 1
      {{500, 400, 300}, 10, 1},                       // a negative span counts as 0, then 1
      {{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 130}, 10, 11},  // (130 - 20) / 10
      {{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 130}, 20, 10},  // (130 - 0) / 12
  };
  for (const Case& c : cases) {
    EXPECT_EQ(average_block_spacing(chain_with_times(c.times), c.count), c.spacing) << c.times.size();
  }
}

TEST(ChainView, AFreshPeerTipIsReachableRecentErrorFreeAndCarriesAHash) {
  const std::string hash(64, 'a');
  // Starts from an entry that passes every rule and lets the case change one thing, so each
  // refusal has a single cause.
  auto entry = [&](auto change) {
    ReachabilityEntry e;
    e.addr = "1.2.3.4:1";
    e.reachable = true;
    // 30 seconds is the oldest age still accepted; the 31-second case sits just past it.
    e.seen_age_secs = 30;
    e.height = 9;
    // The surrounding blanks must be trimmed before the length check, and the returned hash must
    // come without them.
    e.tip_hash = " " + hash + "\n";
    change(e);
    return e;
  };
  struct Case {
    const char* name;
    ReachabilityEntry e;
    bool fresh;
  };
  const Case cases[] = {
      {"fresh", entry([](auto&) {}), true},
      {"blank error", entry([](auto& e) { e.error = "  "; }), true},
      {"31 s old", entry([](auto& e) { e.seen_age_secs = 31; }), false},
      {"no age", entry([](auto& e) { e.seen_age_secs.reset(); }), false},
      {"error", entry([](auto& e) { e.error = "timed out"; }), false},
      {"unreachable", entry([](auto& e) { e.reachable = false; }), false},
      {"no height", entry([](auto& e) { e.height.reset(); }), false},
      {"short hash", entry([](auto& e) { e.tip_hash = std::string(63, 'a'); }), false},
      {"not hex", entry([](auto& e) { e.tip_hash = std::string(64, 'g'); }), false},
  };
  for (const Case& c : cases) {
    auto tip = extract_fresh_peer_tip(c.e);
    EXPECT_EQ(tip.has_value(), c.fresh) << c.name;
    if (tip) {
      EXPECT_EQ(tip->hash, hash) << c.name;
    }
  }
}

TEST(ChainView, TheNetworkTipAndNoticeFollowTheFreshestPeer) {
  const DerivedProtocolState derived;
  auto peer = [](uint32_t height, char digit, uint64_t age = 1) {
    ReachabilityEntry e;
    e.addr = std::string("peer-") + digit;
    e.reachable = true;
    e.seen_age_secs = age;
    e.height = height;
    e.tip_hash = std::string(64, digit);
    return e;
  };
  auto local = [] {
    WalletSnapshot s;
    s.tip_height = 10;
    s.tip_hash = std::string(64, 'a');
    return s;
  };
  {  // Behind: the higher peer decides, the later of two equal ones wins.
    WalletSnapshot s = local();
    NetworkReachabilityReport report;
    // Height 40 is the greatest but was seen 31 seconds ago, so it cannot decide the tip. It still
    // gets a row, which is why four rows are expected below. Of the two peers at 12 the later one,
    // 'c', supplies the hash.
    report.peers = {peer(12, 'b'), peer(12, 'c'), peer(11, 'd'), peer(40, 'e', 31)};
    fill_network_view(s, report, derived, 1000);
    EXPECT_EQ(s.network_height, 12u);
    EXPECT_EQ(s.network_tip_hash, std::string(64, 'c'));
    EXPECT_EQ(s.chain_notice,
              "Local chain #10 is behind a recent direct peer observation #12 (cccccccccc...cccccccc...). ORV Rure "
              "is checking the chain in the background.");
    EXPECT_EQ(s.peer_rows.size(), 4u);
  }
  {  // A competing tip at the same height; a relay line stays the notice.
    WalletSnapshot s = local();
    NetworkReachabilityReport report;
    // Same height as the local tip but another hash, so neither side is behind and the notice
    // names both tips, each shortened to its first 10 and last 8 digits.
    report.peers = {peer(10, 'f')};
    fill_network_view(s, report, derived, 1000);
    EXPECT_EQ(s.network_tip_hash, std::string(64, 'f'));
    EXPECT_EQ(s.chain_notice,
              "Equal-height competing tips are visible at #10: local aaaaaaaaaa...aaaaaaaa / network "
              "ffffffffff...ffffffff. ORV Rure keeps both views explicit while cumulative work or verified "
              "re-anchor resolves the branch.");
    WalletSnapshot relay = local();
    // The report still holds the competing peer, so this shows that a relay warning takes
    // precedence over the notice worked out from the peers.
    report.stale_warning = "relay line";
    fill_network_view(relay, report, derived, 1000);
    EXPECT_EQ(relay.chain_notice, "relay line");
  }
}


// The shipped regtest configuration with `keys` replaced or added, section by section.
std::string with_section_keys(std::string text, const std::map<std::string, std::map<std::string, std::string>>& keys) {
  std::istringstream in(text);
  std::string out, line, section;
  // Holds the keys not yet placed. A key is erased when its line is replaced, so whatever remains
  // was missing from the text.
  std::map<std::string, std::map<std::string, std::string>> left = keys;
  // Runs when the next header is met and once more after the last line, adding the missing keys
  // while the output is still inside their section. Added any later, they would fall under the
  // wrong header.
  auto close_section = [&] {
    for (const auto& [k, v] : left[section]) out += k + " = " + v + "\n";
    left[section].clear();
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      close_section();
      section = line.substr(1, line.find(']') - 1);
    } else if (auto eq = line.find(" = "); eq != std::string::npos && left[section].count(line.substr(0, eq))) {
      const std::string key = line.substr(0, eq);
      line = key + " = " + left[section][key];
      left[section].erase(key);
    }
    out += line + "\n";
  }
  close_section();
  // What is still left belongs to sections the text does not have, so these are appended with
  // their own headers. Looking up a section in `left` creates an empty entry for it, hence the
  // skip.
  for (const auto& [name, rest] : left) {
    if (rest.empty()) continue;
    out += "[" + name + "]\n";
    for (const auto& [k, v] : rest) out += k + " = " + v + "\n";
  }
  return out;
}

// Every protocol live from block 4, with the small prices, bonds and limits the generated
// actions are sized for; the VUK supply belongs to the generator's sixth actor.
config::Config protocol_config(const TempProfile& profile) {
  // The shipped file is loaded first because the addresses put into the new text need its network
  // prefix. Failures use ADD_FAILURE, as a fatal assertion cannot be used in a function that
  // returns a value.
  auto shipped = config::load_config((fs::path(ORV_SOURCE_DIR) / "config/regtest.toml").string());
  if (!shipped.ok()) ADD_FAILURE() << shipped.error().full_text();
  const std::string prefix = shipped.ok() ? shipped->network.address_prefix : "";
  const std::string vuk_holder =
      "\"" + chain::address_to_string(protocols::testing::address_of(protocols::testing::kActors, *shipped)) + "\"";
  const std::string text = with_section_keys(
      source_file("config/regtest.toml"),
      {{"node", {{"data_dir", "\"" + (profile.root() / "protocol-data").string() + "\""}}},
       {"consensus", {{"coinbase_maturity", "1"}}},
       {"ons", {{"base_registration_atoms", "10"}, {"price_coefficient_atoms", "3"}}},
       {"features", {{"pooled_mining_enabled", "true"}, {"vuk_native_coin_enabled", "true"}}},
       {"vuk", {{"enabled", "true"}, {"activation_height", "4"}, {"conversion_activation_height", "12"},
                {"protocol_address", vuk_holder}}},
       {"vuk_swap", {{"enabled", "true"}, {"activation_height", "4"}, {"sale_total_units", "\"40000000000000000000\""},
                     {"sale_batch_units", "\"6000000000000000000\""}, {"sale_start_price_atoms_per_vuk", "1000"},
                     {"sale_step_price_atoms_per_vuk", "500"}}},
       {"pools", {{"enabled", "true"}, {"activation_height", "4"},
                  {"protocol_address", "\"" + address_of_fill(prefix, 0x90) + "\""}, {"max_name_chars", "8"},
                  {"max_name_bytes", "16"}, {"base_create_atoms", "2001"}, {"capacity_step_atoms", "501"}}},
       {"verified_governance", {{"enabled", "true"}, {"activation_height", "4"}, {"wallet_bond_units", "\"100\""},
                                {"pool_bond_units", "\"100\""}, {"moderator_bond_units", "\"50\""},
                                {"report_bond_units", "\"10\""}, {"min_lock_blocks", "3"},
                                {"appeal_window_blocks", "5"}, {"max_active_reports", "6"},
                                {"max_display_name_bytes", "8"}, {"max_avatar_bytes", "1000"},
                                {"max_avatar_ref_bytes", "8"}, {"max_evidence_ref_bytes", "8"}}}});
  const fs::path path = profile.root() / "protocol.toml";
  TempProfile::write(path, text);
  auto config = config::load_config(path.string());
  if (!config.ok()) ADD_FAILURE() << config.error().full_text();
  // After a failure the caller gets a default configuration and carries on, but the test is
  // already marked as failed.
  return config.ok() ? *config : config::Config{};
}

// The protocols' rules installed, a profile, its protocol-heavy configuration and genesis.
struct ProtocolChainSetup {
  static void install_rules(Environment& e) {
    e.protocol_rules = protocols::protocol_rules_provider();
    e.transaction_rules = protocols::protocol_transaction_rules_provider();
  }
  static chain::ChainState genesis_of(const config::Config& config) {
    auto genesis = chain::new_chain_from_genesis(config);
    if (!genesis.ok()) ADD_FAILURE() << genesis.error().full_text();
    return genesis.ok() ? *genesis : chain::ChainState{};
  }
  // Members are initialised in the order they are declared, and each needs the ones before it: the
  // rules must be installed before genesis is built, the configuration needs the profile's folder,
  // and genesis needs the configuration. Reordering them would break this.
  ScopedEnvironment scoped{install_rules};
  TempProfile profile;
  config::Config config = protocol_config(profile);
  chain::ChainState genesis = genesis_of(config);
};

// Connects the generator's next block to `chain`.
void add_random_block(chain::ChainState& chain, protocols::testing::RandomProtocolBlocks& random,
                      const config::Config& config) {
  // The generator sizes its next block from the state at the tip, so that state is brought up to
  // date before each block. The fatal assertions here leave only this function; callers have to
  // check for the failure themselves.
  auto state = protocols::keep_tip_protocol_state(chain, config);
  ASSERT_TRUE(state.ok());
  chain::Block block = random.next_block(*chain.blocks, **state, *chain.utxos);
  ASSERT_TRUE(storage::connect_block_to_chain(chain, std::move(block), config).ok()) << chain.blocks->size();
}

// A protocol-heavy chain (names, the Library, Zoviz, VUK, conversions, sales, pools, shares and
// every governance action) connected block by block: the state it carries gives the same
// figures as the five replays from genesis, at every tenth height.
TEST(ProtocolFigures, TheCarriedStateEqualsTheReplaysOnAProtocolHeavyChain) {
  ProtocolChainSetup setup;
  const config::Config& config = setup.config;
  chain::ChainState chain = setup.genesis;
  protocols::testing::RandomProtocolBlocks random(config, 11, /*valid_only=*/true, std::nullopt);
  size_t compared = 0;
  while (chain.blocks->size() <= 160) {
    ASSERT_NO_FATAL_FAILURE(add_random_block(chain, random, config));
    // The loop adds blocks until the chain holds 161, so the comparison runs at 10, 20 and so on
    // up to 160 blocks, which gives the 16 expected below.
    if (chain.blocks->size() % 10 != 0) continue;
    // Drops the result kept from an earlier read, so that the next call has to build one from the
    // state this chain carries.
    forget_derived_protocol_state();
    auto carried = derived_protocol_state(config, chain);
    auto replayed = derived_protocol_state_by_replay(config, chain);
    EXPECT_EQ(carried->names_by_owner, replayed->names_by_owner) << chain.blocks->size();
    EXPECT_EQ(carried->ons_name_count, replayed->ons_name_count);
    EXPECT_TRUE(carried->pool_registry == replayed->pool_registry) << chain.blocks->size();
    EXPECT_TRUE(carried->vuk_ledger == replayed->vuk_ledger) << chain.blocks->size();
    EXPECT_TRUE(carried->infusion == replayed->infusion) << chain.blocks->size();
    EXPECT_TRUE(carried->governance == replayed->governance) << chain.blocks->size();
    WalletSnapshot a, b;
    // Comparing the filled figures and the pool rows checks what the user sees, beyond the
    // equality of the underlying records.
    ASSERT_TRUE(fill_protocol_figures(a, config, chain, *carried).ok());
    ASSERT_TRUE(fill_protocol_figures(b, config, chain, *replayed).ok());
    EXPECT_EQ(wallet_snapshot_json(a), wallet_snapshot_json(b));
    EXPECT_EQ(build_pool_rows(config, chain, *carried, "", {}), build_pool_rows(config, chain, *replayed, "", {}));
    ++compared;
  }
  EXPECT_EQ(compared, 16u);
  // A second read at the same tip takes the kept state.
  auto first = derived_protocol_state(config, chain);
  EXPECT_EQ(derived_protocol_state(config, chain), first);
}

// The wallet's balances carried from one chain to the next (walking only the blocks above the
// last count) equal a count of every coin, on a protocol-heavy chain with pool shares, after a
// fork to another branch and back, for another wallet, and at every maturity.
TEST(WalletBalances, TheCarriedCountEqualsACountOfEveryCoinAcrossForksAndWallets) {
  ProtocolChainSetup setup;
  const config::Config& config = setup.config;
  // Starts without a held count, so that nothing left by another test takes part.
  forget_held_wallet_coins();
  auto grow = [&](chain::ChainState chain, uint64_t seed, size_t to) {
    // The seed determines the generated blocks: different seeds make the trunk and the branch
    // diverge after their shared blocks.
    protocols::testing::RandomProtocolBlocks random(config, seed, /*valid_only=*/true, std::nullopt);
    while (chain.blocks->size() < to && !::testing::Test::HasFatalFailure()) add_random_block(chain, random, config);
    return chain;
  };
  // The first `n` blocks of `whole` with the coins connecting them leaves.
  auto prefix_of = [&](const chain::ChainState& whole, size_t n) {
    chain::ChainState prefix = setup.genesis;
    prefix.blocks = std::make_shared<std::vector<chain::Block>>(whole.blocks->begin(), whole.blocks->begin() + n);
    // The coins are rebuilt by connecting every transaction from an empty set, independently of
    // the count under test. The last argument marks the first transaction of a block as its
    // coinbase, which matters for maturity.
    auto coins = std::make_shared<chain::UtxoSet>();
    for (size_t h = 0; h < n; ++h) {
      const auto& txs = (*prefix.blocks)[h].transactions;
      for (size_t t = 0; t < txs.size(); ++t) {
        EXPECT_TRUE(chain::connect_transaction_utxos(txs[t], *coins, static_cast<uint32_t>(h), t == 0).ok());
      }
    }
    prefix.utxos = coins;
    // The prefix began as a copy of genesis, whose protocol states do not describe the longer
    // chain.
    prefix.protocol_states.reset();
    return prefix;
  };
  // Every height of `whole` from `from` on, as a reader would see them one re-read apart.
  auto compare_along = [&](const chain::ChainState& whole, size_t from, const ScriptSet& scripts, const char* what) {
    for (size_t n = from; n <= whole.blocks->size(); ++n) {
      const chain::ChainState prefix = prefix_of(whole, n);
      // With 0 every coinbase is mature, and 1000 exceeds the length of these chains, so both ends
      // of the rule are covered as well as the values between.
      for (uint32_t maturity : {0u, 1u, 5u, 1000u}) {
        const OrvBalances counted = wallet_balances(prefix, scripts, maturity);
        // This call depends on the one before it: it starts from the count held for the previous
        // prefix, so the order of the heights and of the compare_along calls is part of the test.
        const OrvBalances carried = held_wallet_balances(config, prefix, scripts, maturity);
        EXPECT_EQ(carried.mature, counted.mature) << what << " at " << n << " blocks, maturity " << maturity;
        EXPECT_EQ(carried.total, counted.total) << what << " at " << n << " blocks, maturity " << maturity;
      }
    }
  };

  const chain::ChainState trunk = grow(setup.genesis, 11, 90);
  // Every other script the chain paid, so that some of each block's coins are the wallet's.
  std::set<std::vector<uint8_t>> paid;
  for (const chain::Block& block : *trunk.blocks) {
    for (const chain::Transaction& tx : block.transactions) {
      for (const chain::TxOut& out : tx.outputs) paid.insert(out.script_pubkey);
    }
  }
  ScriptSet wallet, other_wallet;
  bool take = true;
  // The set holds each script once and in sorted order, so taking every second one gives the same
  // two wallets on every run.
  for (const auto& script : paid) {
    (take ? wallet : other_wallet).insert(script);
    take = !take;
  }
  // Guards the test itself: with an empty wallet both counts would be zero and agree without
  // proving anything.
  ASSERT_GT(wallet_balances(trunk, wallet, 0).total, 0u);

  compare_along(trunk, 1, wallet, "trunk");
  // The branch shares its first 60 blocks with the trunk. The held count stands at 90 trunk blocks
  // when the 61-block prefix arrives, so it cannot simply be carried forward and the abandoned
  // blocks must not leave coins in it.
  const chain::ChainState branch = grow(prefix_of(trunk, 60), 12, 100);
  compare_along(branch, 61, wallet, "branch");
  compare_along(trunk, 85, wallet, "back to the trunk");
  // The chain is the one last counted, but the scripts differ, so a count held for the first
  // wallet must not be reused.
  compare_along(trunk, 88, other_wallet, "another wallet");
}

// Records which state files a reader opened.
class StateFileReads : public platform::ForwardingFileOps {
 public:
  // Reads go on to the real file system; the wrapper only counts them. Both ways of opening a file
  // for reading are overridden, so a state file is noticed whichever one the reader uses.
  StateFileReads() : ForwardingFileOps(platform::posix_file_ops()) {}
  Result<int> open_read(const fs::path& path, uint64_t max_size) override {
    note(path);
    return base().open_read(path, max_size);
  }
  Result<std::string> read_file(const fs::path& path, uint64_t max_size) override {
    note(path);
    return base().read_file(path, max_size);
  }
  // Returns the count and resets it in one step, so each call covers the reads since the previous
  // one.
  size_t take() {
    std::lock_guard lock(mutex_);
    return std::exchange(count_, 0);
  }

 private:
  void note(const fs::path& path) {
    // rfind with position 0 can match only at the start, so this tests for the prefix "state-" in
    // the file name and ignores the folders.
    if (path.filename().string().rfind("state-", 0) != 0) return;
    std::lock_guard lock(mutex_);
    ++count_;
  }
  std::mutex mutex_;
  size_t count_ = 0;
};

// A set makes the comparison independent of the order in which a mempool lists its transactions.
std::set<std::string> txids_of(const std::vector<chain::Transaction>& txs) {
  std::set<std::string> out;
  for (const auto& tx : txs) out.insert(chain::hash32_to_hex(chain::compute_txid(tx)));
  return out;
}

// A reader that holds a chain reads a commit of new blocks from the journal's tail and opens
// the state file only when the mempool took in something the held one and the new blocks do
// not explain; what it gives equals a fresh load of the directory every time.
TEST(ReaderChain, ANewCommitIsReadFromTheJournalTailAndTheStateFileOnlyForANewMempool) {
  TempProfile profile;
  const std::string text = with_section_keys(
      source_file("config/regtest.toml"),
      {{"node", {{"data_dir", "\"" + (profile.root() / "reader-data").string() + "\""}}},
       {"consensus", {{"coinbase_maturity", "1"}}}});
  TempProfile::write(profile.root() / "reader.toml", text);
  auto loaded = config::load_config((profile.root() / "reader.toml").string());
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
  const config::Config config = *loaded;
  auto reads = std::make_shared<StateFileReads>();
  ScopedEnvironment scoped([&](Environment& e) {
    e.file_ops = reads;
    e.protocol_rules = protocols::protocol_rules_provider();
    e.transaction_rules = protocols::protocol_transaction_rules_provider();
  });
  forget_reader_chains();

  const auto& owner = orv::test::fixed_key(1);
  const auto& other = orv::test::fixed_key(2);
  const auto& third = orv::test::fixed_key(3);
  orv::test::ChainBuilder builder(config);
  builder.pay_coinbase_to(owner);
  ASSERT_TRUE(builder.mine_empty_blocks(4, owner).ok());
  // The third key gets coins of its own, so a spend of them does not conflict with the spends made
  // from the owner's coins.
  ASSERT_TRUE(builder.mine_empty_blocks(2, third).ok());
  ASSERT_TRUE(builder.mine_empty_blocks(2, owner).ok());

  // `expect_state_read`: whether the re-read may open a state file at all.
  auto commit_and_read = [&](std::vector<chain::Transaction> mempool, bool expect_state_read, const char* what) {
    auto saved = storage::save_chain(config, orv::test::in_memory_chain(builder, mempool));
    ASSERT_TRUE(saved.ok()) << what << ": " << saved.error().full_text();
    // Discards what save_chain itself opened, so that the count below belongs to the reader alone.
    reads->take();
    auto held = load_reader_chain(config);
    ASSERT_TRUE(held.ok()) << what << ": " << held.error().full_text();
    const size_t opened = reads->take();
    // A step that may open the state file is not required to, so nothing is asserted when the flag
    // is true.
    if (!expect_state_read) EXPECT_EQ(opened, 0u) << what;
    EXPECT_EQ(held->blocks->size(), builder.blocks().size()) << what;
    EXPECT_EQ(txids_of(*held->mempool), txids_of(mempool)) << what;
    EXPECT_TRUE(*held->utxos == builder.utxos()) << what;
    // Forgetting the held chain forces a full load from disk for comparison. That fresh chain is
    // then the one held when the next step begins.
    forget_reader_chains();
    auto fresh = load_reader_chain(config);
    ASSERT_TRUE(fresh.ok()) << what;
    EXPECT_EQ(chain::chain_tip_hash(*fresh), chain::chain_tip_hash(*held)) << what;
    EXPECT_EQ(txids_of(*fresh->mempool), txids_of(*held->mempool)) << what;
    EXPECT_TRUE(*fresh->utxos == *held->utxos) << what;
  };

  // A spend of the third key's coins that the builder's own blocks never take.
  orv::test::ChainBuilder side = builder;
  // Made on a copy of the builder, so this transaction stays out of the blocks mined below and can
  // wait in the mempool across several commits.
  auto lasting = side.add_spend(third, other, 5'000, 1'000);
  ASSERT_TRUE(lasting.ok());

  auto spend = builder.add_spend(owner, other, 10'000, 1'000);
  ASSERT_TRUE(spend.ok());
  commit_and_read({*spend, *lasting}, true, "the first mempool");
  ASSERT_TRUE(builder.mine_block().ok());  // confirms `spend`
  // The mempool shrank by `spend`, and the new block explains its absence, so the journal's tail
  // is enough.
  commit_and_read({*lasting}, false, "a block confirming part of the mempool");
  ASSERT_TRUE(builder.mine_empty_blocks(3, owner).ok());
  commit_and_read({*lasting}, false, "blocks leaving the mempool as it was");
  // No block was added here. Transactions that merely vanish need no body from the state file, so
  // it must stay closed.
  commit_and_read({}, false, "a mempool emptied");
  // The block is mined before the spend is added, so one commit brings both a new block and a
  // transaction that is neither in it nor in the held mempool.
  ASSERT_TRUE(builder.mine_empty_blocks(1, owner).ok());
  auto arriving = builder.add_spend(owner, other, 20'000, 1'000);
  ASSERT_TRUE(arriving.ok());
  commit_and_read({*arriving}, true, "a block and a transaction the held mempool never had");
}

}  // namespace
}  // namespace orv::desktop
