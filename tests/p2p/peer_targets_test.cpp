#include "p2p/peer_targets.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace orv::p2p {
namespace {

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

TEST(OfficialSeedAddresses, BootnodesNormalisedThenNetworkSeeds) {
  const auto seeds = official_seed_addresses(
      config_for("mainnet", {" tcp://node.example:17444", "", "  ", "tcp://", "10.0.0.1:17444"}));
  const std::vector<std::string> expected = {
      "node.example:17444", "10.0.0.1:17444", "mainnet.seed.orvex.org:17444",
      "eu.mainnet.seed.orvex.org:17444", "asia.mainnet.seed.orvex.org:17444"};
  EXPECT_EQ(seeds, expected);
}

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

TEST(OfficialSeedAddresses, OtherNetworksHaveOnlyTheirBootnodes) {
  for (const char* network : {"regtest", "regtest-lan", "Mainnet", "testnet "}) {
    EXPECT_EQ(official_seed_addresses(config_for(network, {"tcp://b:1"})),
              std::vector<std::string>{"b:1"})
        << network;
    EXPECT_TRUE(official_seed_addresses(config_for(network, {})).empty()) << network;
  }
}

}  // namespace
}  // namespace orv::p2p
