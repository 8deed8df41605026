/*
 * Normalises peer address texts and builds the seed list as plain text, without any name lookup:
 * configured bootnodes first, then the built-in seeds of the network.
 */
#include "p2p/peer_targets.h"

#include <algorithm>

#include "config/config.h"
#include "util/text.h"

namespace orv::p2p {
namespace {

constexpr std::string_view kTcpScheme = "tcp://";

std::string seed_entry(std::string_view host, uint16_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

std::vector<std::string> network_seeds(std::string_view network) {
  if (network == "mainnet") {
    return {seed_entry(kMainnetPrimarySeedHost, kMainnetSeedPort),
            seed_entry(kMainnetFirstRegionalSeedHost, kMainnetSeedPort),
            seed_entry(kMainnetSecondRegionalSeedHost, kMainnetSeedPort)};
  }
  if (network == "testnet") {
    return {seed_entry(kTestnetPrimarySeedHost, kTestnetSeedPort),
            seed_entry(kTestnetFirstRegionalSeedHost, kTestnetSeedPort)};
  }
  // Other network names have no built-in seeds, so their list holds bootnodes alone.
  return {};
}

}  // namespace

std::string strip_tcp_scheme(std::string_view address) {
  std::string_view rest = trim_white_space(address);
  while (rest.substr(0, kTcpScheme.size()) == kTcpScheme) rest.remove_prefix(kTcpScheme.size());
  return std::string(rest);
}

std::vector<std::string> official_seed_addresses(const config::Config& config) {
  std::vector<std::string> seeds;
  for (const std::string& bootnode : config.p2p.bootnodes) {
    std::string normalised = strip_tcp_scheme(bootnode);
    if (!normalised.empty()) seeds.push_back(std::move(normalised));
  }
  // Fixed before built-in seeds are added, so those are compared with the bootnodes alone. On
  // mainnet, a single bootnode equal to the primary seed gives three entries, not four.
  const size_t configured = seeds.size();
  for (std::string& seed : network_seeds(config.network.name)) {
    // Recomputed each round, since push_back may reallocate and invalidate iterators.
    auto listed_end = seeds.begin() + static_cast<std::ptrdiff_t>(configured);
    if (std::find(seeds.begin(), listed_end, seed) == listed_end) seeds.push_back(std::move(seed));
  }
  return seeds;
}

}  // namespace orv::p2p
