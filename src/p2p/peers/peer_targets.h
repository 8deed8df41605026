#pragma once
// Peer address texts and the seed peers every node knows: the configured bootnodes and the
// official seeds of its network.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/wire/peer_text.h"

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
// Replaces the official seeds of mainnet and testnet where it is set: a comma-separated list
// of host:port entries, empty for none. Test networks point it at loopback.
inline constexpr const char* kOfficialSeedsOverrideVariable = "ORV_OFFICIAL_SEEDS";


// The configured bootnodes (normalised, blanks dropped) followed by the network's official
// seeds not already listed, each as host:port. Never fails.
std::vector<std::string> official_seed_addresses(const config::Config& config);

// The addresses every node of the network knows: on mainnet and testnet the regional seeds,
// then the primary one, then official_seed_addresses; normalised, without this node's own,
// each once. Never fails.
std::vector<std::string> collect_peer_targets(const config::Config& config);

// Whether `address` names this node: a blank address, the bind or advertised text, or a
// numeric address on the bind port whose IP is loopback, unspecified or this host's outward
// local IP. Host names match only as text. May resolve names.
bool is_own_peer_address(const config::Config& config, std::string_view address);
// The same, or an address this process learned to lead back to this node (for the same
// network and data directory).
bool is_self_or_quarantined_peer(const config::Config& config, std::string_view address);
// The host part of a peer address (an IPv6 literal keeps its brackets): the key of the
// per-source quotas, so that one host's reconnections from new ports share one quota.
std::string peer_source_host(std::string_view address);
// Whether the address resolves, through the system resolver, to at least one public IP.
bool is_public_peer_address(std::string_view address);

}  // namespace orv::p2p
