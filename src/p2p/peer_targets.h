#pragma once
// Peer address texts and the seed peers every node knows: the configured bootnodes and the
// official seeds of its network.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orv::config {
struct Config;
}

namespace orv::p2p {

// Deployment settings: the official seed host names and the domain they all live under.
// Change them together when the public seeds move.
inline constexpr std::string_view kOfficialSeedDomain = "seed.orvex.org";
inline constexpr std::string_view kMainnetPrimarySeedHost = "mainnet.seed.orvex.org";
inline constexpr std::string_view kMainnetFirstRegionalSeedHost = "eu.mainnet.seed.orvex.org";
inline constexpr std::string_view kMainnetSecondRegionalSeedHost = "asia.mainnet.seed.orvex.org";
inline constexpr std::string_view kTestnetPrimarySeedHost = "testnet.seed.orvex.org";
inline constexpr std::string_view kTestnetFirstRegionalSeedHost = "eu.testnet.seed.orvex.org";

inline constexpr uint16_t kMainnetSeedPort = 17444;
inline constexpr uint16_t kTestnetSeedPort = 18444;

// The normalised form of a peer address: white space trimmed, then every leading "tcp://".
std::string strip_tcp_scheme(std::string_view address);

// The configured bootnodes (normalised, blanks dropped) followed by the network's official
// seeds not already listed, each as host:port. Never fails.
std::vector<std::string> official_seed_addresses(const config::Config& config);

}  // namespace orv::p2p
