/*
 * Turns socket addresses and text into one port-free value, and classifies and hashes it. IPv4
 * fills four of the sixteen octets and the rest stay zero, which matters because equality and hash
 * take in all sixteen.
 */
#include "rpc/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "chain/salted_hash.h"

namespace orv::rpc {

IpAddress IpAddress::from_socket_address(const platform::SocketAddress& address) {
  IpAddress ip;
  if (address.is_ipv6()) {
    ip.v6 = true;
    const auto* a = reinterpret_cast<const sockaddr_in6*>(address.native());
    std::memcpy(ip.octets.data(), &a->sin6_addr, 16);
  } else {
    const auto* a = reinterpret_cast<const sockaddr_in*>(address.native());
    std::memcpy(ip.octets.data(), &a->sin_addr, 4);
  }
  return ip;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string copy(text);
  IpAddress ip;
  if (::inet_pton(AF_INET, copy.c_str(), ip.octets.data()) == 1) return ip;
  ip.v6 = true;
  if (::inet_pton(AF_INET6, copy.c_str(), ip.octets.data()) == 1) return ip;
  return std::nullopt;
}

bool is_loopback_ip(const IpAddress& ip) {
  if (!ip.v6) return ip.octets[0] == 127;
  static constexpr std::array<uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 1};
  return ip.octets == kV6Loopback;
}

size_t IpAddressHasher::operator()(const IpAddress& ip) const noexcept {
  uint8_t bytes[17];
  // The family is hashed too, so an IPv4 address and an IPv6 address with equal octets are
  // different inputs, as they are for equality.
  bytes[0] = ip.v6 ? 6 : 4;
  std::memcpy(bytes + 1, ip.octets.data(), 16);
  return static_cast<size_t>(chain::siphash24(chain::process_hash_key(), bytes, sizeof bytes));
}

}  // namespace orv::rpc
