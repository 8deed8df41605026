// The written TOML form of a Config: whatever the loader reads back must be the record that
// was written, for every shipped network and for values that need quoting.

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"
#include "config/config_reader.h"
#include "config/load_config.h"

namespace orv::config {
namespace {

// Sends a Config through serialize_config_toml and parse_config_text and compares the result with
// the start as a whole record. shipped supplies the records from files under ORV_SOURCE_DIR, and
// expect_round_trip makes the trip, on records as loaded and on one with fields replaced. The last
// two tests look at the text itself: the order of its sections, and a number the writer must
// refuse.
Config shipped(const std::string& name) {
  Result<Config> config = load_config(std::string(ORV_SOURCE_DIR) + "/config/" + name);
  EXPECT_TRUE(config.ok()) << config.error().full_text();
  return config.ok() ? *config : Config{};
}

// The ASSERT lines return from this helper alone, so a failing file in the loop below does not
// stop the files after it.
void expect_round_trip(const Config& config) {
  Result<std::string> text = serialize_config_toml(config);
  ASSERT_TRUE(text.ok()) << text.error().full_text();
  Result<Config> back = parse_config_text(*text);
  ASSERT_TRUE(back.ok()) << back.error().full_text() << "\n" << *text;
  EXPECT_TRUE(*back == config) << *text;
}

TEST(ConfigWriter, ShippedNetworksRoundTrip) {
  for (const char* name : {"regtest.toml", "regtest-lan.toml", "testnet.toml", "mainnet.toml"}) {
    SCOPED_TRACE(name);
    expect_round_trip(shipped(name));
  }
}

TEST(ConfigWriter, ValuesThatNeedQuotingAndNonDefaultsRoundTrip) {
  Config config = shipped("regtest.toml");
  // A TOML basic string needs escapes for these backslashes and quotes, while the ë must come back
  // as the same bytes.
  config.node.data_dir = "C:\\Users\\Zoë \"orv\"\\data\tdir";
  config.p2p.bootnodes = {"10.0.0.1:19444", "[::1]:19444", "host\u00e9.lan:1"};
  config.p2p.advertise_addr = "192.168.1.7:19444";
  config.p2p.public_probe_addr = "";
  config.p2p.max_inbound_per_address = 3;
  config.rpc.allowed_cidrs = {"10.0.0.0/8", "192.168.0.0/16"};
  config.rpc.auth_token_file = "/home/u/.local/share/orvex-coin/rpc-token";
  config.rpc.max_requests_per_minute = 4294967295u;
  // A line feed and control character 1 cannot stand raw in a single-line TOML string.
  config.mining.miner_address = "line\nbreak\x01";
  config.mining.duty_cycle_percent = 37;
  config.consensus.max_money_atoms = 2100000000000000u;
  config.ons.miner_split_activation_height = kUnscheduledHeight;
  config.vuk.conversion_activation_height = 77;
  config.pools.max_commission_bps = 65535;
  // This is 2^63 - 1, the largest signed 64-bit integer; the refusal test below uses one more.
  config.library.max_comment_depth = 9223372036854775807u;
  expect_round_trip(config);
}

TEST(ConfigWriter, EverySectionAndKeyInRecordOrder) {
  Result<std::string> text = serialize_config_toml(shipped("mainnet.toml"));
  ASSERT_TRUE(text.ok());
  size_t at = 0;
  for (const char* heading :
       {"[network]\nname = ", "[node]\ndata_dir = ", "[p2p]\nenabled = ", "[rpc]\nenabled = ",
        "[mempool]\n", "[mining]\n", "[wallet]\n", "[consensus]\nversion = ", "[features]\n",
        "[ons]\n", "[vuk]\n", "[vuk_swap]\n", "[pools]\n", "[library]\n",
        "[verified_governance]\nenabled = "}) {
    // Searching from the last match makes order count: a section written before its predecessor is
    // not found. A key attached to a heading must also be the section's first.
    const size_t found = text->find(heading, at);
    ASSERT_NE(found, std::string::npos) << heading;
    at = found;
  }
  // Keys the loader would default are written too, so the file says everything it means.
  EXPECT_NE(text->find("\nbootnodes = ["), std::string::npos);
  EXPECT_NE(text->find("\nmax_inbound_per_address = "), std::string::npos);
  EXPECT_NE(text->find("\nminer_split_activation_height = "), std::string::npos);
}

TEST(ConfigWriter, RefusesAValueNoTomlIntegerHolds) {
  Config config = shipped("regtest.toml");
  config.mempool.max_transactions = 9223372036854775808u;
  Result<std::string> text = serialize_config_toml(config);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().full_text(),
            "cannot write mempool.max_transactions: 9223372036854775808 is larger than a TOML "
            "integer can hold");
}

}  // namespace
}  // namespace orv::config
