/*
 * Pins down which IPs count as public, how a node finds its own outward address, and how the
 * addresses it announces follow from the configuration and the data directory. The tests build on
 * one another: the range table fixes what public means, discovery supplies an IP when the bind
 * names none, and the advertised address combines both with the network name. Routed destinations
 * are all loopback, so the expected values don't depend on the host's interfaces.
 */
#include "p2p/peers/local_address.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "storage/data_dir_fixture.h"
#include "support/chain_builder.h"

namespace orv::p2p {
namespace {

using storage::testing::TempDir;
using storage::testing::write_text;

TEST(IsPublicIp, RangesThatNeverReachTheInternet) {
  const std::pair<const char*, bool> cases[] = {
      {"0.0.0.0", false},        {"0.255.1.1", false},      {"10.1.2.3", false},
      {"100.63.255.255", true},  {"100.64.0.1", false},     {"100.127.255.255", false},
      {"100.128.0.0", true},     {"127.0.0.1", false},      {"127.9.9.9", false},
      {"169.254.3.4", false},    {"169.255.0.1", true},     {"172.15.255.255", true},
      {"172.16.0.1", false},     {"172.31.255.255", false}, {"172.32.0.0", true},
      {"192.0.2.7", false},      {"192.0.3.1", true},       {"192.168.1.5", false},
      {"198.51.100.9", false},   {"198.51.101.1", true},    {"203.0.113.7", false},
      {"203.0.114.1", true},     {"223.255.255.255", true}, {"224.0.0.1", false},
      {"255.255.255.255", false}, {"8.8.4.4", true},
      {"::", false},             {"::1", false},            {"fc00::1", false},
      {"fdff::1", false},        {"fe80::1", false},        {"febf::1", false},
      {"fec0::1", true},         {"2001:db8::1", true},     {"::2", true},
  };
  for (const auto& [text, expected] : cases) {
    auto ip = IpAddress::parse(text);
    ASSERT_TRUE(ip) << text;
    EXPECT_EQ(is_public_ip(*ip), expected) << text;
    // The text must survive the round trip unchanged, so a new IPv6 row has to use the shortest,
    // lower-case spelling.
    EXPECT_EQ(ip->to_string(), text);
  }
  EXPECT_FALSE(IpAddress::parse("localhost"));
  EXPECT_FALSE(IpAddress::parse("1.2.3.4:5"));
}

TEST(DiscoverLocalIp, FirstRoutedBootnodeThenProbeThenNothing) {
  // Loopback always has a route; a v6 destination has none from the v4 probe socket.
  EXPECT_EQ(discover_local_ip({"tcp://127.0.0.1:9"}, ""), IpAddress::v4(127, 0, 0, 1));
  // A bootnode that can't be resolved or routed is passed over and doesn't end the search, so the
  // third entry decides.
  EXPECT_EQ(discover_local_ip({"host.invalid:1", "[::1]:9", "127.0.0.1:9"}, ""),
            IpAddress::v4(127, 0, 0, 1));
  EXPECT_EQ(discover_local_ip({}, "127.0.0.1:80"), IpAddress::v4(127, 0, 0, 1));
  EXPECT_FALSE(discover_local_ip({"host.invalid:1", "[::1]:9", "not an address"}, ""));
}

// Clears the bootnodes and the probe address, so an unspecified bind finds a local IP only when a
// case adds a destination.
config::Config address_config(const TempDir& dir, std::string network, std::string bind,
                              std::string advertise = "") {
  config::Config config = test::regtest_test_config();
  config.node.data_dir = dir.path().string();
  config.network.name = std::move(network);
  config.p2p.bind = std::move(bind);
  config.p2p.advertise_addr = std::move(advertise);
  config.p2p.public_probe_addr = "";
  config.p2p.bootnodes = {};
  return config;
}

TEST(LocalAdvertisedAddress, Cases) {
  TempDir dir;
  struct Case {
    const char* network;
    const char* bind;
    const char* advertise;
    std::vector<std::string> bootnodes;
    const char* expected;
  };
  const Case cases[] = {
      {"regtest", "0.0.0.0:1", "tcp://tcp://a.example:7", {}, "a.example:7"},
      {"mainnet", "192.168.1.5:17444", "", {}, ""},
      {"regtest", "192.168.1.5:17444", "", {}, "192.168.1.5:17444"},
      {"mainnet", "8.8.4.4:17444", "", {}, "8.8.4.4:17444"},
      {"regtest", "127.0.0.1:17444", "", {}, ""},
      {"regtest", "[::1]:17444", "", {}, ""},
      {"regtest", "seed.example:17444", "", {}, ""},
      // Unspecified: the outward local IP with the bind port, public on mainnet only.
      {"regtest", "0.0.0.0:17555", "", {"127.0.0.1:9"}, "127.0.0.1:17555"},
      {"regtest", "[::]:17555", "", {"127.0.0.1:9"}, "127.0.0.1:17555"},
      {"mainnet", "0.0.0.0:17555", "", {"127.0.0.1:9"}, ""},
      {"regtest", "0.0.0.0:17555", "", {"host.invalid:1"}, ""},
  };
  for (const Case& c : cases) {
    config::Config config = address_config(dir, c.network, c.bind, c.advertise);
    config.p2p.bootnodes = c.bootnodes;
    EXPECT_EQ(local_advertised_address(config), c.expected) << c.network << " " << c.bind;
  }
}

TEST(LocalMinerAddress, ConfiguredFirstThenIdentityFile) {
  TempDir dir;
  config::Config config = address_config(dir, "regtest", "127.0.0.1:1");
  const auto identity = dir.path() / "node-identity.json";
  config.mining.miner_address = "  orvrt1abc ";
  EXPECT_EQ(local_miner_address(config), "orvrt1abc");
  // A blank configured value counts as unset, which moves the lookup on to the identity file.
  config.mining.miner_address = " ";
  EXPECT_FALSE(local_miner_address(config));  // no file

  // Other members are ignored, but a repeated miner_address, a value that isn't a string, or text
  // after the closing brace yields no address at all.
  const std::pair<std::string, std::optional<std::string>> files[] = {
      {R"({"miner_address": " orvrt1def\n", "other": {"deep": [1]}})", "orvrt1def"},
      {R"({"miner_address": " \t "})", std::nullopt},
      {R"({"miner_address": "a", "miner_address": "b"})", std::nullopt},
      {R"({"other": "x"})", std::nullopt},
      {R"({"miner_address": 7})", std::nullopt},
      {R"(["orvrt1def"])", std::nullopt},
      {"not json", std::nullopt},
      {R"({"miner_address": "a"} x)", std::nullopt},
  };
  for (const auto& [text, expected] : files) {
    // Each row overwrites the same file, so the address must be read afresh on each call.
    write_text(identity, text);
    EXPECT_EQ(local_miner_address(config), expected) << text;
  }
}

}  // namespace
}  // namespace orv::p2p
