#pragma once
// A peer's address without its port, as the RPC server and the explorer key their peers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/tcp.h"

namespace orv::rpc {

// A peer address without its port: the family is part of the value.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> octets{};  // IPv4 uses the first 4

  static IpAddress from_socket_address(const platform::SocketAddress& address);
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Parses dotted IPv4, then IPv6 text without a zone index; the whole text must be consumed.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// 127.0.0.0/8 or exactly ::1 (an IPv4-mapped ::ffff:127.x is not loopback).
bool is_loopback_ip(const IpAddress& ip);

// Hashes peer addresses under the process's random key, so outsiders cannot pick colliding
// addresses.
struct IpAddressHasher {
  size_t operator()(const IpAddress& ip) const noexcept;
};

}  // namespace orv::rpc
