#pragma once
// Where peers can reach this node and which payout address its miner announces: the
// advertised listen address of the Version and the LAN beacon, the local miner address, the
// outward local IP found through the routing table, and the public-address test.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::config {
struct Config;
}
namespace orv::platform {
class SocketAddress;
}

namespace orv::p2p {

inline constexpr std::string_view kRuntimeIdentityFileName = "node-identity.json";

// "node-identity.json" of the data directory, written by the desktop program with its payout
// address; only "miner_address" is read here.
struct RuntimeIdentity {
  std::string miner_address;
};

// An IPv4 or IPv6 address without a port.
struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first four

  static IpAddress of(const platform::SocketAddress& address);
  static IpAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // "1.2.3.4" or "::1"-style text; nothing for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  std::string to_string() const;
  bool is_loopback() const;
  bool is_unspecified() const;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// False for the ranges that never lead to a host on the public internet: IPv4 0/8, 10/8,
// 100.64/10, 127/8, 169.254/16, 172.16/12, 192.0.2/24, 192.168/16, 198.51.100/24,
// 203.0.113/24 and 224.0.0.0 upwards; IPv6 ::, ::1, fc00::/7 and fe80::/10.
bool is_public_ip(const IpAddress& ip);

// The outward local IPv4 address: routed toward the first bootnode that resolves and has a
// route, else toward `probe_address` (`p2p.public_probe_addr`); nothing without any route.
// Sends nothing.
std::optional<IpAddress> discover_local_ip(const std::vector<std::string>& bootnodes,
                                           std::string_view probe_address);
// The same with the configured bootnodes and probe address.
std::optional<IpAddress> discover_local_ip(const config::Config& config);

// `p2p.advertise_addr` without "tcp://" when set; else the bind address when it names a
// specific non-loopback address (public on mainnet and testnet), or the discovered local IP
// with the bind port when the bind address is unspecified. Empty when there is nothing to
// advertise. Never fails.
std::string local_advertised_address(const config::Config& config);

// `mining.miner_address` trimmed, else the trimmed "miner_address" of "node-identity.json";
// nothing when both are blank or the file is missing or unreadable. Never fails.
std::optional<std::string> local_miner_address(const config::Config& config);

}  // namespace orv::p2p
