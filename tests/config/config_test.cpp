/*
 * Checks configuration loading from real files, the built-in defaults, and the helpers that work
 * on a loaded Config. TempDir supplies files with chosen bytes, good and bad, while the shipped
 * network files are read from the source tree. Those for the public networks are also copied, run
 * through apply_consensus_overrides and compared with the original. The remaining tests start from
 * the minimal configuration in memory, to pin the defaults, copying, integer parsing, the features
 * line and the JSON text of the pools section.
 */
#include "config/config.h"
#include "config/load_config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/forced_values.h"
#include "config_test_text.h"

namespace orv::config {
namespace {

using testing::kMinimalConfig;
using testing::last_line;
using testing::remove_section;
using testing::replace_line;

// A directory that exists as long as the object does. Paths returned by write and path are plain
// strings and are of no use once the object is gone.
class TempDir {
 public:
  TempDir() {
    // The process id keeps test programs running at the same time apart, and the counter keeps
    // directories within one process apart. The first one in process 4711 is named
    // orv-config-test-4711-0.
    path_ = std::filesystem::temp_directory_path() /
            ("orv-config-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The overload taking an error code reports a failed removal there instead of throwing, and an
    // exception leaving a destructor would end the whole test run.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string write(const std::string& name, const std::string& bytes) const {
    std::string file = (path_ / name).string();
    // Binary mode writes the bytes exactly as given, which the encoding cases rely on. The stream
    // is a temporary, so the file is flushed and closed at the end of this statement, before a
    // caller can load it.
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  std::string path() const { return path_.string(); }

 private:
  // Shared by all objects and raised without locking, so directories are to be created from one
  // thread.
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// The mark is the three bytes EF BB BF. It is valid UTF-8 but no part of TOML, so it has to be
// removed before parsing. It is tested both through a file and through parse_config_text.
TEST(LoadConfig, ReadsAFileAndSkipsAByteOrderMark) {
  TempDir dir;
  Result<Config> plain = load_config(dir.write("plain.toml", std::string(kMinimalConfig)));
  Result<Config> marked =
      load_config(dir.write("bom.toml", "\xEF\xBB\xBF" + std::string(kMinimalConfig)));
  ASSERT_TRUE(plain.ok()) << plain.error().full_text();
  ASSERT_TRUE(marked.ok()) << marked.error().full_text();
  EXPECT_EQ(marked->network.name, "regtest");
  EXPECT_EQ(marked->p2p.bootnodes, plain->p2p.bootnodes);

  // Positions of errors count from the first character after the mark.
  Result<Config> bad = parse_config_text(
      "\xEF\xBB\xBF" + replace_line(kMinimalConfig, "default_port = 19444", "default_port = x"));
  ASSERT_FALSE(bad.ok());
  // An unquoted x is not a TOML value, so this is an error of the parser. Its line is pinned, and
  // its column is left to toml++.
  EXPECT_EQ(bad.error().full_text().rfind("TOML parse error at line 4, column ", 0), 0u);
}

// Each way of failing must name the file and then the cause, joined by a colon. The cases cover a
// path that cannot be opened, things that are not regular files, a file over the size limit and
// bytes that are not UTF-8.
TEST(LoadConfig, FailuresToReadNameThePathAndTheCause) {
  TempDir dir;
  // Builds UTF-16 in little-endian order: the mark FF FE, then each ASCII character followed by a
  // zero byte. The byte FF occurs nowhere in valid UTF-8, so the very first byte is enough to
  // refuse the file.
  std::string utf16;
  utf16 += "\xFF\xFE";
  for (char c : std::string("[network]\nname = \"x\"\n")) {
    utf16 += c;
    utf16 += '\0';
  }
  struct Case {
    std::string path;
    std::string full_text;
  };
  const std::string missing = dir.path() + "/absent.toml";
  const std::string utf16_file = dir.write("utf16.toml", utf16);
  // In Latin-1 the byte E9 is é, but in UTF-8 it opens a three-byte sequence, and the quote after
  // it cannot continue one.
  const std::string latin1_file = dir.write("latin1.toml", "[network]\nname = \"caf\xE9\"\n");
  // C0 AF is a slash spread over two bytes. UTF-8 allows only the shortest form, so a check that
  // merely looks at the pattern of lead and continuation bytes would let it pass.
  const std::string overlong_file = dir.write("overlong.toml", "# \xC0\xAF\n");
  // ED A0 80 would decode to U+D800, a surrogate, which UTF-8 may not encode even though the byte
  // pattern looks regular.
  const std::string surrogate_file = dir.write("surrogate.toml", "# \xED\xA0\x80\n");
  const std::string fifo = dir.path() + "/fifo.toml";
  // Opening a pipe for reading normally waits until somebody writes. Nobody does here, so a loader
  // that did not refuse it by file type would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the limit of 1048576, the smallest size that must be refused. The content is a
  // single long comment, so size is the only objection to it.
  const std::string large = dir.write("large.toml", std::string(kMaxConfigFileBytes + 1, '#'));
  // The device /dev/zero is in the list because it never reaches its end, so reading until the end
  // of the file would not finish.
  const Case cases[] = {
      {missing, "failed to read " + missing + ": No such file or directory"},
      {dir.path(), "failed to read " + dir.path() + ": " + dir.path() + " is not a regular file"},
      {fifo, "failed to read " + fifo + ": " + fifo + " is not a regular file"},
      {"/dev/zero", "failed to read /dev/zero: /dev/zero is not a regular file"},
      {large, "failed to read " + large + ": " + large + " is larger than 1048576 bytes"},
      {utf16_file, "failed to read " + utf16_file + ": stream did not contain valid UTF-8"},
      {latin1_file, "failed to read " + latin1_file + ": stream did not contain valid UTF-8"},
      {overlong_file, "failed to read " + overlong_file + ": stream did not contain valid UTF-8"},
      {surrogate_file,
       "failed to read " + surrogate_file + ": stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    Result<Config> config = load_config(c.path);
    ASSERT_FALSE(config.ok()) << c.path;
    EXPECT_EQ(config.error().full_text(), c.full_text);
    // The message alone holds just the outer step with the path. The cause appears only in the
    // full text.
    EXPECT_EQ(config.error().message(), "failed to read " + c.path);
  }
}

// Ties the files that users start from to the reader and to the basic rules of the networks, so
// that an edit to a shipped file cannot quietly stop it from loading.
TEST(LoadConfig, ShippedNetworkFilesLoad) {
  struct Case {
    const char* path;
    const char* name;
    const char* prefix;
  };
  const Case cases[] = {{"config/regtest.toml", "regtest", "rorv"},
                        {"config/regtest-lan.toml", "regtest-lan", "rorv"},
                        {"config/testnet.toml", "testnet", "torv"},
                        {"config/mainnet.toml", "mainnet", "orv"}};
  for (const Case& c : cases) {
    // Adds the path to every failure inside the loop. Without it a failed expectation would not
    // tell which of the four files it concerns.
    SCOPED_TRACE(c.path);
    Result<Config> config = load_config(std::string(ORV_SOURCE_DIR) + "/" + c.path);
    ASSERT_TRUE(config.ok()) << config.error().full_text();
    EXPECT_EQ(config->network.name, c.name);
    EXPECT_EQ(config->network.address_prefix, c.prefix);
    EXPECT_EQ(config->node.data_dir, std::string("data/") + c.name);
    // The address must start with the loopback host and a colon. The port differs between files
    // and is left open.
    EXPECT_EQ(config->rpc.bind.rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(config->rpc.auth_token, "");  // no secret ships with the files
    EXPECT_FALSE(config->rpc.allow_remote);
    // These fields remain text in the Config, so reading them proves only that they are strings.
    // The conversions here show that they are also numbers that fit in 32 bits.
    EXPECT_TRUE(parse_config_integer(config->network.magic).ok());
    EXPECT_TRUE(parse_config_integer(config->consensus.pow_bits).ok());
    EXPECT_TRUE(parse_config_integer(config->consensus.genesis_bits).ok());
    EXPECT_TRUE(parse_config_integer(config->pools.share_target_bits).ok());
    EXPECT_GE(config->p2p.max_message_bytes, 1048576u);
    // Leaves room in a block beside a full load of share transactions. With 128 of those allowed,
    // the block limit has to be at least 130.
    EXPECT_GT(config->consensus.max_block_transactions,
              config->pools.max_share_txs_per_block + 1);
    // The money limit and the two subsidy values below belong together. The first interval pays
    // 500000000 * 2100000 = 1050000000000000 atoms, and halving again and again can at most double
    // that, which gives 2100000000000000. Changing one of them alone breaks the relation.
    EXPECT_EQ(config->consensus.max_money_atoms, 2100000000000000u);
    EXPECT_EQ(config->consensus.initial_subsidy_atoms, 500000000u);
    EXPECT_EQ(config->consensus.subsidy_halving_interval, 2100000u);
    EXPECT_EQ(config->consensus.target_spacing_secs, 60u);
  }
  // Regtest mines on a laptop: the easiest target there is.
  Result<Config> regtest = load_config(std::string(ORV_SOURCE_DIR) + "/config/regtest.toml");
  ASSERT_TRUE(regtest.ok());
  EXPECT_EQ(*parse_config_integer(regtest->consensus.pow_bits), 0x207fffffu);
}

// The shipped public-network files already hold the values the node forces for them, so
// that what the file says is what runs.
TEST(LoadConfig, ShippedPublicFilesAgreeWithTheForcedSchedule) {
  Result<Config> mainnet = load_config(std::string(ORV_SOURCE_DIR) + "/config/mainnet.toml");
  ASSERT_TRUE(mainnet.ok()) << mainnet.error().full_text();
  EXPECT_EQ(mainnet->ons.activation_height, 1000u);
  EXPECT_EQ(mainnet->ons.miner_split_activation_height, 8305u);
  EXPECT_EQ(mainnet->vuk.activation_height, 5555u);
  EXPECT_EQ(mainnet->vuk.conversion_activation_height, 8305u);
  EXPECT_TRUE(mainnet->vuk_swap.enabled);
  EXPECT_EQ(mainnet->vuk_swap.activation_height, 10720u);
  // Pooled mining has two switches, one in its own section and one under features, and it runs
  // only with both on.
  EXPECT_TRUE(mainnet->pools.enabled && mainnet->features.pooled_mining_enabled);
  EXPECT_EQ(mainnet->pools.activation_height, 9999u);
  EXPECT_EQ(mainnet->library.activation_height, 10550u);
  EXPECT_EQ(mainnet->verified_governance.activation_height, 21000u);
  EXPECT_FALSE(mainnet->wallet.plaintext_keys_allowed);
  EXPECT_GE(mainnet->consensus.coinbase_maturity, 100u);
  EXPECT_EQ(mainnet->consensus.version, 1u);
  EXPECT_EQ(mainnet->ons.protocol_address.size(), 52u);

  // The overrides change their argument in place, so they run on a copy and the values from the
  // file stay available for comparison.
  Config forced = *mainnet;
  apply_consensus_overrides(forced);
  // Comparing the JSON text covers all fields of the pools section at once, and a failure shows
  // both versions in full.
  EXPECT_EQ(pools_settings_json(forced.pools), pools_settings_json(mainnet->pools));
  // This line carries the switches and heights of several protocols but says nothing of the swap
  // section, so a value of that section is compared separately below.
  EXPECT_EQ(format_protocol_features_line(forced), format_protocol_features_line(*mainnet));
  EXPECT_EQ(forced.vuk_swap.sale_total_units, mainnet->vuk_swap.sale_total_units);
  EXPECT_EQ(forced.verified_governance.wallet_bond_units,
            mainnet->verified_governance.wallet_bond_units);
  EXPECT_EQ(forced.library.max_page_bytes, mainnet->library.max_page_bytes);

  Result<Config> testnet = load_config(std::string(ORV_SOURCE_DIR) + "/config/testnet.toml");
  ASSERT_TRUE(testnet.ok()) << testnet.error().full_text();
  EXPECT_TRUE(testnet->library.enabled);
  EXPECT_EQ(testnet->library.activation_height, 3440u);
  EXPECT_EQ(testnet->vuk_swap.activation_height, 3520u);
  EXPECT_EQ(testnet->verified_governance.activation_height, 5000u);
  EXPECT_EQ(testnet->vuk.activation_height, 3365u);
  forced = *testnet;
  apply_consensus_overrides(forced);
  // For the test network only the switches and heights in the features line are compared with the
  // forced ones.
  EXPECT_EQ(format_protocol_features_line(forced), format_protocol_features_line(*testnet));
}

// Leaving out a whole section is allowed for these five protocols, and then a complete built-in
// record is used. The values are spelled out here, so a changed default has to be changed in this
// test too.
TEST(Defaults, AbsentProtocolSectionsTakeTheBuiltInRecords) {
  Result<Config> config = parse_config_text(kMinimalConfig);
  ASSERT_TRUE(config.ok()) << config.error().full_text();
  // None of the five protocols acts: two are off, three are on but never scheduled.
  EXPECT_FALSE(config->vuk.enabled);
  EXPECT_FALSE(config->pools.enabled);
  EXPECT_TRUE(config->vuk_swap.enabled);
  EXPECT_TRUE(config->library.enabled);
  EXPECT_TRUE(config->verified_governance.enabled);
  // 4294967295 is the largest 32-bit height and stands for never. An enabled protocol with this
  // height is on in name only.
  for (uint32_t height : {config->vuk.activation_height, config->vuk.conversion_activation_height,
                          config->vuk_swap.activation_height, config->pools.activation_height,
                          config->library.activation_height,
                          config->verified_governance.activation_height}) {
    EXPECT_EQ(height, 4294967295u);
  }
  EXPECT_EQ(config->vuk.decimals, 18);
  // Amounts are kept as decimal text because they do not fit in 64 bits. With 18 decimals, this
  // one is 105000000 whole coins, and the default fee in the next line is a thousandth of one.
  EXPECT_EQ(config->vuk.total_supply_units, "105000000000000000000000000");
  EXPECT_EQ(config->vuk.default_fee_units, "1000000000000000");
  EXPECT_EQ(config->vuk.marker_output_atoms, 1u);
  EXPECT_FALSE(config->vuk.allow_fee_in_vuk);
  EXPECT_EQ(config->vuk.bridge_name, "vuk.bridge");
  EXPECT_EQ(config->vuk.protocol_address, "");
  // With 18 decimals this is 85000000 whole coins. The batch in the next line is 1000000 of them,
  // so the sale divides into exactly 85 batches.
  EXPECT_EQ(config->vuk_swap.sale_total_units, "85000000000000000000000000");
  EXPECT_EQ(config->vuk_swap.sale_batch_units, "1000000000000000000000000");
  EXPECT_EQ(config->vuk_swap.sale_start_price_atoms_per_vuk, 1000000u);
  EXPECT_EQ(config->vuk_swap.sale_step_price_atoms_per_vuk, 100000u);
  EXPECT_EQ(config->vuk_swap.protocol_fee_bps, 10u);
  EXPECT_EQ(config->pools.protocol_name, "pools.orv");
  EXPECT_EQ(config->pools.protocol_address, "");
  EXPECT_EQ(config->pools.share_target_bits, "0x1e00ffff");
  EXPECT_EQ(config->pools.base_create_atoms, 2500000000u);
  EXPECT_EQ(config->pools.max_share_txs_per_block, 128u);
  EXPECT_EQ(config->pools.share_stale_blocks, 6u);
  // Basis points are hundredths of a percent, so the limit of 2000 is 20 percent.
  EXPECT_EQ(config->pools.max_commission_bps, 2000);
  EXPECT_EQ(config->library.base_post_fee_atoms, 10000u);
  EXPECT_EQ(config->library.byte_fee_atoms, 100u);
  EXPECT_EQ(config->library.max_page_bytes, 2048u);
  EXPECT_EQ(config->library.max_comment_depth, 16u);
  // At 18 decimals the five bonds come to 10000, 25000, 50000, 100 and 250 whole coins. The
  // strings differ mainly in their number of zeros, so count the digits when changing one.
  EXPECT_EQ(config->verified_governance.wallet_bond_units, "10000000000000000000000");
  EXPECT_EQ(config->verified_governance.pool_bond_units, "25000000000000000000000");
  EXPECT_EQ(config->verified_governance.moderator_bond_units, "50000000000000000000000");
  EXPECT_EQ(config->verified_governance.report_bond_units, "100000000000000000000");
  EXPECT_EQ(config->verified_governance.appeal_bond_units, "250000000000000000000");
  // At the target spacing of 60 seconds in the shipped files, 7200 blocks take 432000 seconds, or
  // five days.
  EXPECT_EQ(config->verified_governance.min_lock_blocks, 7200u);
  EXPECT_EQ(config->verified_governance.max_avatar_bytes, 32768u);
  EXPECT_EQ(config->verified_governance.max_active_reports, 4096u);
  EXPECT_EQ(config->verified_governance.max_initial_slash_bps, 2500);
}

// The minimal text gives only enabled and bind, so the other 13 keys of the section are filled in
// one by one. All 13 are checked here.
TEST(Defaults, RpcTableWithOnlyItsRequiredKeys) {
  Result<Config> config = parse_config_text(kMinimalConfig);
  ASSERT_TRUE(config.ok()) << config.error().full_text();
  const RpcSettings& rpc = config->rpc;
  EXPECT_EQ(rpc.auth_token, "");
  EXPECT_EQ(rpc.auth_token_file, "");
  EXPECT_FALSE(rpc.allow_remote);
  EXPECT_TRUE(rpc.allowed_cidrs.empty());
  EXPECT_EQ(rpc.max_connections, 64u);
  EXPECT_EQ(rpc.max_requests_per_minute, 600u);
  EXPECT_EQ(rpc.max_header_bytes, 16384u);
  EXPECT_EQ(rpc.max_body_bytes, 2097152u);
  EXPECT_EQ(rpc.read_timeout_secs, 5u);
  EXPECT_EQ(rpc.write_timeout_secs, 15u);
  EXPECT_EQ(rpc.job_ttl_secs, 90u);
  EXPECT_EQ(rpc.max_cached_jobs, 256u);
  EXPECT_EQ(rpc.max_template_batch, 32u);
}

// There are two kinds of default: one for a single absent key and one for a whole absent section.
// This test keeps them apart.
TEST(Defaults, PerKeyDefaultsOnlyFillTheirOwnKey) {
  std::string text = replace_line(kMinimalConfig, "miner_split_activation_height = 2000", "");
  // The section gives every required key but leaves out conversion_activation_height, the one key
  // of this section with a default of its own. The values differ from the built-in record, so
  // anything borrowed from it would be noticed.
  text += R"([vuk]
enabled = true
activation_height = 7
decimals = 9
total_supply_units = "1"
protocol_address = "rorv1"
marker_output_atoms = 3
default_fee_units = "2"
allow_fee_in_vuk = true
bridge_name = "b"
)";
  // Only the reading step is run, since a section with 9 decimals and a supply of 1 is here to
  // test the reader, not the rules on values.
  Result<Config> config = testing::read_config_only(text);
  ASSERT_TRUE(config.ok()) << config.error().full_text();
  EXPECT_EQ(config->ons.miner_split_activation_height, 4294967295u);
  EXPECT_EQ(config->vuk.conversion_activation_height, 4294967295u);
  EXPECT_EQ(config->vuk.activation_height, 7u);
  EXPECT_EQ(config->vuk.decimals, 9);  // well typed, so the reader keeps it
  EXPECT_EQ(config->vuk.total_supply_units, "1");
  // A present section never borrows from the built-in record.
  Result<Config> partial = parse_config_text(
      std::string(kMinimalConfig) + "[vuk]\nenabled = false\nactivation_height = 1\n");
  ASSERT_FALSE(partial.ok());
  // The same key has a built-in value of 18 when the section is absent. Once the header is
  // written, even with enabled set to false, the key has to be given.
  EXPECT_EQ(last_line(partial.error().full_text()), "missing field `decimals`");
}

// Changes a string in place, an element of a list, the length of two lists, a text in another
// section and a number. Any storage shared between copy and original would show up in the checks
// on the original.
TEST(CloneConfig, CopiesAreIndependent) {
  Result<Config> loaded = parse_config_text(kMinimalConfig);
  ASSERT_TRUE(loaded.ok());
  Config original = *loaded;
  Config copy = clone_config(original);
  copy.network.name[0] = 'X';
  copy.p2p.bootnodes[0] += "0";
  copy.p2p.bootnodes.push_back("another");
  copy.rpc.allowed_cidrs.push_back("10.0.0.0/8");
  copy.pools.share_target_bits = "1";
  copy.consensus.version = 9;
  EXPECT_EQ(original.network.name, "regtest");
  EXPECT_EQ(original.p2p.bootnodes, std::vector<std::string>{"tcp://127.0.0.1:19445"});
  EXPECT_TRUE(original.rpc.allowed_cidrs.empty());
  EXPECT_EQ(original.pools.share_target_bits, "0x1e00ffff");
  EXPECT_EQ(original.consensus.version, 1u);
  // Cloning once more, after the first clone was changed, shows that the original still yields its
  // old values.
  Config again = clone_config(original);
  EXPECT_EQ(pools_settings_json(again.pools), pools_settings_json(original.pools));
  EXPECT_EQ(format_protocol_features_line(again), format_protocol_features_line(original));
}

// Blank characters around the number are removed, including the wide space U+3000 and the no-break
// space U+00A0. A plus sign is accepted, and with hex it stands after the 0x. Leading zeros do not
// count towards the size: 0x00001e00ffff has twelve digits and still gives 503382015.
TEST(ParseConfigInteger, AcceptsDecimalAndHexText) {
  struct Case {
    const char* text;
    uint32_t value;
  };
  const Case cases[] = {
      {"0x1e00ffff", 503382015u}, {"  0x1e00ffff\t", 503382015u}, {"503382015", 503382015u},
      {"+503382015", 503382015u}, {"0x+1e00ffff", 503382015u}, {"0x00001e00ffff", 503382015u},
      {"0x1E00FFFF", 503382015u}, {"0", 0u},      {"000042", 42u},
      {"0xffffffff", 4294967295u}, {"4294967295", 4294967295u}, {"\u3000" "7\u00a0", 7u},
  };
  for (const Case& c : cases) {
    Result<uint32_t> value = parse_config_integer(c.text);
    ASSERT_TRUE(value.ok()) << c.text << ": " << value.error().full_text();
    EXPECT_EQ(*value, c.value) << c.text;
  }
}

TEST(ParseConfigInteger, RefusesWithTheStandardTexts) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The prefix is 0x in lower case only, so in 0X1e00ffff the number is read as decimal and fails
  // at the X. A bare 0x leaves nothing to parse and counts as empty, while a lone plus sign counts
  // as a bad digit. 4294967296 is 2^32, one more than the largest accepted value.
  const Case cases[] = {
      {"", "cannot parse integer from empty string"},
      {"   ", "cannot parse integer from empty string"},
      {"0x", "cannot parse integer from empty string"},
      {"0X1e00ffff", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"0x-1", "invalid digit found in string"},
      {"1 2", "invalid digit found in string"},
      {"1_000", "invalid digit found in string"},
      {"+", "invalid digit found in string"},
      {"0x+", "invalid digit found in string"},
      {"12a", "invalid digit found in string"},
      {"0x1g", "invalid digit found in string"},
      {"0x100000000", "number too large to fit in target type"},
      {"0x1e00ffff0", "number too large to fit in target type"},
      {"4294967296", "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    Result<uint32_t> value = parse_config_integer(c.text);
    ASSERT_FALSE(value.ok()) << c.text;
    EXPECT_EQ(value.error().full_text(), c.message) << c.text;
  }
}

// The line shows a height even for a protocol that is off, so a reader can tell a disabled feature
// from an unscheduled one.
TEST(ProtocolFeaturesLine, NamesEverySwitchAndHeight) {
  Result<Config> loaded = parse_config_text(kMinimalConfig);
  ASSERT_TRUE(loaded.ok());
  Config config = *loaded;
  config.pools.enabled = true;  // still off: the features switch is false
  config.pools.activation_height = 9999;
  config.vuk.enabled = true;
  // Like pooled mining, the native coin has a switch under features besides its own, so both are
  // set to have it shown as enabled.
  config.features.vuk_native_coin_enabled = true;
  config.vuk.activation_height = 5555;
  config.ons.enabled = true;
  config.library.enabled = false;
  config.library.activation_height = 10550;
  EXPECT_EQ(format_protocol_features_line(config),
            "local address mining: create/paste enabled | pooled mining: disabled at #9999 | "
            "VUK native coin: enabled at #5555 | ONS: enabled at #1000 | Library: disabled at "
            "#10550 | Verified Governance: enabled at #4294967295");
  // Nothing but the second switch changes for pooled mining, and its text goes from disabled to
  // enabled at the same height.
  config.features.pooled_mining_enabled = true;
  config.verified_governance.enabled = false;
  EXPECT_EQ(format_protocol_features_line(config),
            "local address mining: create/paste enabled | pooled mining: enabled at #9999 | "
            "VUK native coin: enabled at #5555 | ONS: enabled at #1000 | Library: disabled at "
            "#10550 | Verified Governance: disabled at #4294967295");
}

// The whole text is compared because other tests use it to tell whether two pools sections are
// equal. A field left out of the JSON would make those comparisons blind to it.
TEST(PoolsSettingsJson, CompactInDeclarationOrder) {
  EXPECT_EQ(pools_settings_json(default_pools_settings()),
            "{\"enabled\":false,\"activation_height\":4294967295,\"protocol_name\":\"pools.orv\","
            "\"protocol_address\":\"\",\"max_name_chars\":32,\"max_name_bytes\":128,"
            "\"marker_output_atoms\":1,\"base_create_atoms\":2500000000,"
            "\"base_capacity_slots\":8,\"capacity_step_atoms\":1000000000,"
            "\"capacity_step_slots\":8,\"max_capacity_slots\":128,\"max_active_pools\":1024,"
            "\"max_commission_bps\":2000,\"share_window_blocks\":360,"
            "\"share_target_bits\":\"0x1e00ffff\",\"max_share_txs_per_block\":128,"
            "\"share_stale_blocks\":6}");
  PoolsSettings odd = default_pools_settings();
  odd.enabled = true;
  // A quote, a backslash and a newline each need an escape in JSON. Unescaped, the quote would end
  // the string early.
  odd.protocol_name = "a\"b\\c\n";
  // This is 2^64 - 1. Printed as a signed number it would become -1, and passed through a double
  // it would be rounded to 18446744073709551616, so the exact digits rule out both.
  odd.max_share_txs_per_block = 18446744073709551615u;
  std::string json = pools_settings_json(odd);
  EXPECT_NE(json.find("\"enabled\":true,"), std::string::npos);
  EXPECT_NE(json.find("\"protocol_name\":\"a\\\"b\\\\c\\n\","), std::string::npos);
  EXPECT_NE(json.find("\"max_share_txs_per_block\":18446744073709551615,"), std::string::npos);
}

}  // namespace
}  // namespace orv::config
