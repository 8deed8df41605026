#include "p2p/peers/peer_targets.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "p2p/transport/handshake.h"

namespace orv::p2p {
namespace {

// Trimming covers Unicode spaces (U+00A0, U+2003) as well as ASCII ones. Schemes are removed only
// from the front, so one further along the text stays, and a bare scheme becomes the empty string
// that callers must expect.
TEST(StripTcpScheme, TrimsThenRemovesEveryLeadingScheme) {
  const std::pair<std::string, std::string> cases[] = {
      {"a:1", "a:1"},
      {"  tcp://a:1 \n", "a:1"},
      {"tcp://tcp://a:1", "a:1"},
      {"TCP://a:1", "TCP://a:1"},  // the scheme is matched exactly
      {"a:1/tcp://", "a:1/tcp://"},
      {"tcp://", ""},
      {"\u00a0tcp://[::1]:5\u2003", "[::1]:5"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(strip_tcp_scheme(input), expected) << input;
  }
}

config::Config config_for(std::string network, std::vector<std::string> bootnodes) {
  config::Config config;
  config.network.name = std::move(network);
  config.p2p.bootnodes = std::move(bootnodes);
  return config;
}

// Five bootnodes go in and two come out: the empty, blank and bare-scheme entries normalise to
// nothing and are dropped. The configured nodes keep their order and stand ahead of the built-in
// seeds.
TEST(OfficialSeedAddresses, BootnodesNormalisedThenNetworkSeeds) {
  const auto seeds = official_seed_addresses(
      config_for("mainnet", {" tcp://node.example:17444", "", "  ", "tcp://", "10.0.0.1:17444"}));
  const std::vector<std::string> expected = {
      "node.example:17444", "10.0.0.1:17444", "mainnet.seed.orvex.org:17444",
      "eu.mainnet.seed.orvex.org:17444", "asia.mainnet.seed.orvex.org:17444"};
  EXPECT_EQ(seeds, expected);
}

// The bootnode equals the eu seed once its scheme is gone, so it is listed once, at the bootnode's
// place in front, and only the general testnet seed is added after it.
TEST(OfficialSeedAddresses, TestnetHasTwoSeedsAndOfficialDuplicatesAreNotRepeated) {
  const auto seeds =
      official_seed_addresses(config_for("testnet", {"tcp://eu.testnet.seed.orvex.org:18444"}));
  const std::vector<std::string> expected = {"eu.testnet.seed.orvex.org:18444",
                                             "testnet.seed.orvex.org:18444"};
  EXPECT_EQ(seeds, expected);
  for (const auto& seed : seeds) {
    EXPECT_TRUE(seed.ends_with(std::string(kOfficialSeedDomain) + ":18444")) << seed;
  }
}

// Network names are compared exactly: a capital letter or a trailing space is enough to get no
// built-in seeds, and with no bootnodes the list is then empty.
TEST(OfficialSeedAddresses, OtherNetworksHaveOnlyTheirBootnodes) {
  for (const char* network : {"regtest", "regtest-lan", "Mainnet", "testnet "}) {
    EXPECT_EQ(official_seed_addresses(config_for(network, {"tcp://b:1"})),
              std::vector<std::string>{"b:1"})
        << network;
    EXPECT_TRUE(official_seed_addresses(config_for(network, {})).empty()) << network;
  }
}

// Adds to config_for what the self checks depend on. The data directory is a path that should not
// exist, so answers come from the arguments and not from state left on the machine.
config::Config self_config(std::string network, std::string bind, std::vector<std::string> bootnodes = {}) {
  config::Config config = config_for(std::move(network), std::move(bootnodes));
  config.p2p.bind = std::move(bind);
  config.p2p.public_probe_addr = "";
  config.node.data_dir = "/nonexistent/orv-self-test";
  return config;
}

// The order differs from official_seed_addresses: regional seeds lead, the general seed follows
// and bootnodes come last. The third bootnode repeats the first without its scheme and is dropped,
// leaving five targets.
TEST(CollectPeerTargets, MainnetRegionalSeedsFirstThenBootnodes) {
  const auto targets = collect_peer_targets(
      self_config("mainnet", "127.0.0.1:17444", {"tcp://b1.example:17444", "b2.example:1", "b1.example:17444"}));
  const std::vector<std::string> expected = {
      "eu.mainnet.seed.orvex.org:17444", "asia.mainnet.seed.orvex.org:17444",
      "mainnet.seed.orvex.org:17444", "b1.example:17444", "b2.example:1"};
  EXPECT_EQ(targets, expected);
  EXPECT_EQ(collect_peer_targets(self_config("testnet", "127.0.0.1:1")),
            (std::vector<std::string>{"eu.testnet.seed.orvex.org:18444", "testnet.seed.orvex.org:18444"}));
}

TEST(CollectPeerTargets, OtherNetworksHaveTheBootnodesThatAreNotThisNode) {
  const auto targets = collect_peer_targets(self_config(
      "regtest", "0.0.0.0:17444",
      {"", "tcp://", "10.0.0.1:17444", "tcp://10.0.0.1:17444", "127.0.0.1:17444", "[::1]:17444",
       "127.0.0.1:17445"}));
  EXPECT_EQ(targets, (std::vector<std::string>{"10.0.0.1:17444", "127.0.0.1:17445"}));
}

TEST(IsOwnPeerAddress, Cases) {
  const auto unspecified = self_config("regtest", "0.0.0.0:17444");
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"  ", true},
      {"tcp://", true},
      {"0.0.0.0:17444", true},
      {"127.0.0.1:17444", true},
      {"127.9.9.9:17444", true},
      {"[::1]:17444", true},
      {"[::]:17444", true},
      {"127.0.0.1:17445", false},
      {"localhost:17444", false},
      {"10.0.0.1:17444", false},  // no local IP found
  };
  for (const auto& [address, own] : cases) {
    EXPECT_EQ(is_own_peer_address(unspecified, address), own) << "'" << address << "'";
  }

  // A bind that is not numeric matches only as text.
  auto named = self_config("regtest", "localhost:17444");
  EXPECT_TRUE(is_own_peer_address(named, "tcp://localhost:17444"));
  EXPECT_FALSE(is_own_peer_address(named, "127.0.0.1:17444"));

  // The advertised address is this node, whatever its port.
  auto advertised = self_config("regtest", "127.0.0.1:17444");
  // Host and port must both match the advertised address: port 9000 is own although the bind uses
  // 17444, while the same host on 17444 is not.
  advertised.p2p.advertise_addr = "tcp://node.example:9000";
  EXPECT_TRUE(is_own_peer_address(advertised, "node.example:9000"));
  EXPECT_FALSE(is_own_peer_address(advertised, "node.example:17444"));

  // The outward local IP on the bind port (loopback routes to itself).
  auto routed = self_config("regtest", "0.0.0.0:17444", {"127.0.0.1:9"});
  EXPECT_TRUE(is_own_peer_address(routed, "127.0.0.1:17444"));
  EXPECT_FALSE(is_own_peer_address(routed, "10.0.0.1:17444"));
}

TEST(IsSelfOrQuarantinedPeer, AliasesBelongToOneDataDirectory) {
  auto first = self_config("regtest", "127.0.0.1:17444");
  first.node.data_dir = "/nonexistent/orv-alias-a";
  // The copy differs from the first config only in its data directory, so the differing answers
  // below can come from nothing else. The check before the quarantine call shows that the address
  // was not already taken for this node.
  auto second = first;
  second.node.data_dir = "/nonexistent/orv-alias-b";
  EXPECT_FALSE(is_self_or_quarantined_peer(first, "10.9.9.9:17444"));
  quarantine_self_alias(first, "tcp://10.9.9.9:17444");
  EXPECT_TRUE(is_self_or_quarantined_peer(first, "10.9.9.9:17444"));
  EXPECT_FALSE(is_self_or_quarantined_peer(second, "10.9.9.9:17444"));
  EXPECT_TRUE(is_self_or_quarantined_peer(second, " "));
}

TEST(IsPublicPeerAddress, Literals) {
  const std::pair<const char*, bool> cases[] = {
      {"", false},           {"tcp://", false},          {"192.168.1.5:17444", false},
      {"10.1.2.3:1", false}, {"8.8.4.4:17444", true},    {"tcp://[2001:db8::1]:5", true},
      {"[::1]:5", false},    {"host.invalid:1", false},  {"8.8.4.4", false},
  };
  for (const auto& [address, expected] : cases) {
    EXPECT_EQ(is_public_peer_address(address), expected) << address;
  }
}

}  // namespace
}  // namespace orv::p2p
