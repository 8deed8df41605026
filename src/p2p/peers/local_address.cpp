/*
 * Works out the address this node announces to peers and the payout address of its miner. The
 * announced address comes from the configuration, then from the bind address, and for a wildcard
 * bind from the local end of a route toward a bootnode or probe address. IpAddress carries the
 * result between these steps and the tests for loopback, unspecified and public addresses.
 * Failures along the way turn into an empty result, not an error.
 */
#include "p2p/peers/local_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "config/config.h"
#include "p2p/wire/peer_text.h"
#include "platform/file_ops.h"
#include "platform/tcp.h"
#include "platform/udp_route.h"
#include "storage/data_dir.h"
#include "util/json_record.h"
#include "util/text.h"

namespace orv {
template <>
struct JsonRecord<p2p::RuntimeIdentity> {
  static constexpr std::string_view kName = "RuntimeIdentity";
  static constexpr std::array kFields = {
      json_field<&p2p::RuntimeIdentity::miner_address>("miner_address")};
};
}  // namespace orv

namespace orv::p2p {
namespace {

// Unknown members of the identity file may nest this deep.
constexpr size_t kIdentityDepth = 128;
constexpr size_t kResolvedPerBootnode = 16;

// The names are compared exactly; on a network with another name, private addresses may be
// advertised, which lets nodes on one LAN find each other.
bool public_network(const config::Config& config) {
  return config.network.name == "mainnet" || config.network.name == "testnet";
}

// Tries the resolved destinations in order and returns the local address of the first that has a
// route, so a host with one unroutable address can still give an answer.
std::optional<IpAddress> route_toward(std::string_view host_port) {
  Result<std::vector<platform::SocketAddress>> resolved =
      platform::resolve_host_port(strip_tcp_scheme(host_port), kResolvedPerBootnode);
  if (!resolved.ok()) return std::nullopt;
  for (const platform::SocketAddress& destination : *resolved) {
    Result<platform::SocketAddress> local = platform::udp_route_local_address(destination);
    if (local.ok()) return IpAddress::of(*local);
  }
  return std::nullopt;
}

}  // namespace

// The raw bytes are copied in network order, so bytes[0] is the first octet. For IPv4 the other
// twelve stay zero, which the defaulted comparison needs because it compares the whole array.
IpAddress IpAddress::of(const platform::SocketAddress& address) {
  IpAddress ip;
  if (address.is_ipv6()) {
    ip.v6 = true;
    const auto* a = reinterpret_cast<const sockaddr_in6*>(address.native());
    std::memcpy(ip.bytes.data(), &a->sin6_addr, 16);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(address.native());
    std::memcpy(ip.bytes.data(), &a->sin_addr, 4);
  }
  return ip;
}

IpAddress IpAddress::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  return ip;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string s(text);
  IpAddress ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  // Reached only when the text is not dotted IPv4; the flag must be set before returning, as the
  // other methods choose the address family by it.
  ip.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), out, sizeof out);
  return out;
}

bool IpAddress::is_loopback() const {
  if (!v6) return bytes[0] == 127;
  // Dereferenced without a check because "::1" is a valid literal.
  return *this == *parse("::1");
}

bool IpAddress::is_unspecified() const {
  // Only the bytes in use are tested: four for IPv4, sixteen for IPv6.
  const size_t n = v6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

bool is_public_ip(const IpAddress& ip) {
  const auto& o = ip.bytes;
  if (ip.v6) {
    if (ip.is_unspecified() || ip.is_loopback()) return false;
    if ((o[0] & 0xFE) == 0xFC) return false;                     // fc00::/7
    // The mask keeps the top two bits of the second byte, so fe80 up to febf match and fec0 does
    // not.
    if (o[0] == 0xFE && (o[1] & 0xC0) == 0x80) return false;     // fe80::/10
    return true;
  }
  if (o[0] == 0 || o[0] == 10 || o[0] == 127 || o[0] >= 224) return false;
  // Matches second octets 64 to 127: 100 & 0xC0 is 64, while 128 & 0xC0 is 128.
  if (o[0] == 100 && (o[1] & 0xC0) == 64) return false;
  if (o[0] == 169 && o[1] == 254) return false;
  // Matches second octets 16 to 31: 20 & 0xF0 is 16, while 32 & 0xF0 is 32.
  if (o[0] == 172 && (o[1] & 0xF0) == 16) return false;
  if (o[0] == 192 && o[1] == 0 && o[2] == 2) return false;
  if (o[0] == 192 && o[1] == 168) return false;
  if (o[0] == 198 && o[1] == 51 && o[2] == 100) return false;
  if (o[0] == 203 && o[1] == 0 && o[2] == 113) return false;
  return true;
}

std::optional<IpAddress> discover_local_ip(const std::vector<std::string>& bootnodes,
                                           std::string_view probe_address) {
  // List order decides: the first bootnode with a route ends the search, and the probe address is
  // consulted only when none has one.
  for (const std::string& bootnode : bootnodes) {
    if (std::optional<IpAddress> ip = route_toward(bootnode)) return ip;
  }
  if (trim_white_space(probe_address).empty()) return std::nullopt;
  return route_toward(probe_address);
}

std::optional<IpAddress> discover_local_ip(const config::Config& config) {
  return discover_local_ip(config.p2p.bootnodes, config.p2p.public_probe_addr);
}

std::string local_advertised_address(const config::Config& config) {
  // An explicitly configured address wins and is returned without the public-address test below.
  std::string advertised = strip_tcp_scheme(config.p2p.advertise_addr);
  if (!advertised.empty()) return advertised;
  const std::optional<platform::SocketAddress> bind = platform::SocketAddress::parse(config.p2p.bind);
  if (!bind) return {};
  const IpAddress ip = IpAddress::of(*bind);
  if (ip.is_loopback()) return {};
  if (ip.is_unspecified()) {
    std::optional<IpAddress> local = discover_local_ip(config);
    if (!local) return {};
    if (public_network(config) && !is_public_ip(*local)) return {};
    return local->to_string() + ":" + std::to_string(bind->port());
  }
  if (public_network(config) && !is_public_ip(ip)) return {};
  // The configured text is returned as written, not rendered again from the parsed address.
  return config.p2p.bind;
}

std::optional<std::string> local_miner_address(const config::Config& config) {
  std::string_view configured = trim_white_space(config.mining.miner_address);
  if (!configured.empty()) return std::string(configured);
  const auto path = storage::data_dir_paths(config.node.data_dir).data_dir / kRuntimeIdentityFileName;
  Result<std::string> text = platform::file_ops().read_file(path, storage::kMaxPeerFileBytes);
  if (!text.ok()) return std::nullopt;
  // The record reader also takes a positional array, as the peer book does; this look at the first
  // value limits the identity file to the object form.
  JsonReader probe(*text);
  Result<JsonKind> kind = probe.peek_kind();
  if (!kind.ok() || *kind != JsonKind::kObject) return std::nullopt;
  Result<RuntimeIdentity> identity = read_json_document<RuntimeIdentity>(*text, kIdentityDepth);
  if (!identity.ok()) return std::nullopt;
  std::string_view trimmed = trim_white_space(identity->miner_address);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace orv::p2p
