/*
 * Builds the seed lists a node dials and tells which peer addresses lead back to the node itself.
 * Addresses travel as host:port text and are compared after strip_tcp_scheme, so two spellings
 * that differ in the scheme alone meet as one. collect_peer_targets sets the dialing order,
 * appends the result of official_seed_addresses, then drops blanks, own addresses and repeats.
 * Both take the override list from the same process-wide value, which is fixed at its first use.
 */
#include "p2p/peers/peer_targets.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "config/config.h"
#include "p2p/peers/local_address.h"
#include "p2p/transport/handshake.h"
#include "platform/tcp.h"
#include "util/text.h"

namespace orv::p2p {
namespace {

constexpr std::string_view kTcpScheme = "tcp://";
constexpr size_t kResolvedAddressLimit = 32;

std::string seed_entry(std::string_view host, uint16_t port) {
  return std::string(host) + ":" + std::to_string(port);
}

// The seeds named by the override variable, read once: the one place the process takes them
// from its environment.
const std::optional<std::vector<std::string>>& seed_override() {
  // Initialised once, under the language's guarantee for function statics, so a later change of
  // the variable has no effect. An unset variable gives no value and the built-in seeds apply; a
  // set but empty one gives an empty list, which leaves the network without official seeds.
  static const std::optional<std::vector<std::string>> seeds =
      []() -> std::optional<std::vector<std::string>> {
    const char* text = std::getenv(kOfficialSeedsOverrideVariable);
    if (text == nullptr) return std::nullopt;
    std::vector<std::string> list;
    std::string_view rest(text);
    // Blank entries vanish here: "a:1, ,b:2" yields "a:1" and "b:2".
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view entry = trim_white_space(rest.substr(0, comma));
      if (!entry.empty()) list.emplace_back(entry);
      // Without the npos case the addition would wrap to 0 and the last entry would be read
      // forever.
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    return list;
  }();
  return seeds;
}

bool has_official_seeds(std::string_view network) {
  return network == "mainnet" || network == "testnet";
}

std::vector<std::string> network_seeds(std::string_view network) {
  // The override is tested for the two networks with official seeds, so another network stays
  // without seeds even where the variable is set. The list is copied out because callers move
  // strings from the result, which must not empty the shared one.
  if (has_official_seeds(network) && seed_override()) return *seed_override();
  if (network == "mainnet") {
    return {seed_entry(kMainnetPrimarySeedHost, kMainnetSeedPort),
            seed_entry(kMainnetFirstRegionalSeedHost, kMainnetSeedPort),
            seed_entry(kMainnetSecondRegionalSeedHost, kMainnetSeedPort)};
  }
  if (network == "testnet") {
    return {seed_entry(kTestnetPrimarySeedHost, kTestnetSeedPort),
            seed_entry(kTestnetFirstRegionalSeedHost, kTestnetSeedPort)};
  }
  return {};
}

}  // namespace

std::vector<std::string> official_seed_addresses(const config::Config& config) {
  std::vector<std::string> seeds;
  for (const std::string& bootnode : config.p2p.bootnodes) {
    std::string normalised = strip_tcp_scheme(bootnode);
    if (!normalised.empty()) seeds.push_back(std::move(normalised));
  }
  // Marks where the bootnodes end. A network seed is looked up among the bootnodes alone, and a
  // bootnode listed twice stays twice.
  const size_t configured = seeds.size();
  for (std::string& seed : network_seeds(config.network.name)) {
    // Computed anew in each round, since push_back may reallocate and invalidate the iterators of
    // the round before.
    auto listed_end = seeds.begin() + static_cast<std::ptrdiff_t>(configured);
    if (std::find(seeds.begin(), listed_end, seed) == listed_end) seeds.push_back(std::move(seed));
  }
  return seeds;
}

std::vector<std::string> collect_peer_targets(const config::Config& config) {
  const uint16_t port = config.network.name == "testnet" ? kTestnetSeedPort : kMainnetSeedPort;
  std::vector<std::string> offered;
  if (has_official_seeds(config.network.name) && seed_override()) {
    offered = *seed_override();
  } else if (config.network.name == "mainnet") {
    offered = {seed_entry(kMainnetFirstRegionalSeedHost, port),
               seed_entry(kMainnetSecondRegionalSeedHost, port),
               seed_entry(kMainnetPrimarySeedHost, port)};
  } else if (config.network.name == "testnet") {
    offered = {seed_entry(kTestnetFirstRegionalSeedHost, port), seed_entry(kTestnetPrimarySeedHost, port)};
  }
  // These bring the official seeds a second time, and the check for repeats below keeps the
  // earlier place. On mainnet without an override, a bootnode "x:1" therefore comes after the
  // three built-in seeds, while a bootnode equal to one of them does not move it.
  for (std::string& seed : official_seed_addresses(config)) offered.push_back(std::move(seed));
  std::vector<std::string> targets;
  for (const std::string& text : offered) {
    std::string normalised = strip_tcp_scheme(text);
    if (normalised.empty() || is_own_peer_address(config, normalised)) continue;
    if (std::find(targets.begin(), targets.end(), normalised) != targets.end()) continue;
    targets.push_back(std::move(normalised));
  }
  return targets;
}

bool is_own_peer_address(const config::Config& config, std::string_view address) {
  const std::string candidate = strip_tcp_scheme(address);
  if (candidate.empty()) return true;
  const std::string bind_text = strip_tcp_scheme(config.p2p.bind);
  if (candidate == bind_text) return true;
  const std::string advertised = local_advertised_address(config);
  if (!advertised.empty() && candidate == strip_tcp_scheme(advertised)) return true;
  const std::optional<platform::SocketAddress> parsed = platform::SocketAddress::parse(candidate);
  if (!parsed) return false;
  const std::optional<platform::SocketAddress> bind = platform::SocketAddress::parse(bind_text);
  // The same IP on another port may be a different node, so the ports must agree. A bind text that
  // does not parse leaves the text matches above as the only ones.
  if (!bind || parsed->port() != bind->port()) return false;
  const IpAddress ip = IpAddress::of(*parsed);
  if (ip.is_loopback() || ip.is_unspecified()) return true;
  const std::optional<IpAddress> local = discover_local_ip(config);
  return local && local->v6 == ip.v6 && *local == ip;
}

bool is_self_or_quarantined_peer(const config::Config& config, std::string_view address) {
  return is_own_peer_address(config, address) || is_quarantined_self_alias(config, address);
}

bool is_public_peer_address(std::string_view address) {
  const std::string normalised = strip_tcp_scheme(address);
  if (normalised.empty()) return false;
  Result<std::vector<platform::SocketAddress>> resolved =
      platform::resolve_host_port(normalised, kResolvedAddressLimit);
  // A name that fails to resolve counts as not public.
  if (!resolved.ok()) return false;
  for (const platform::SocketAddress& a : *resolved)
    if (is_public_ip(IpAddress::of(a))) return true;
  return false;
}

std::string peer_source_host(std::string_view address) {
  const std::string text = strip_tcp_scheme(address);
  // "[::1]:17444" gives "[::1]". A text without the closing bracket falls through to the colon
  // rule below.
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close != std::string::npos) return text.substr(0, close + 1);
  }
  const size_t colon = text.rfind(':');
  // No port, or a bare IPv6 address whose last group would be taken for one.
  if (colon == std::string::npos || text.find(':') != colon) return text;
  return text.substr(0, colon);
}

}  // namespace orv::p2p
