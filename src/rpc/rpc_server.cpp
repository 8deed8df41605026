/*
 * Prepares an RPC server to start: one half yields a bound listener, the other the state record
 * that its requests share. check_rpc_bind_settings resolves the bind text once, judges the whole
 * list of addresses and then tries that same list in order. bind_rpc_listener loads the token,
 * turns the allow-list text into address and prefix pairs and moves both into the state, so that
 * checking a peer later is a plain comparison of bits. A failure in either half comes back as an
 * error, before any request could be served.
 */
#include "rpc/rpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "chain/salted_hash.h"
#include "rpc/rpc_token.h"
#include "storage/data_dir.h"
#include "util/text.h"

namespace orv::rpc {
namespace {

constexpr size_t kMaxBindAddresses = 64;

bool is_loopback_socket_address(const platform::SocketAddress& address) {
  return is_loopback_ip(IpAddress::from_socket_address(address));
}

// A literal socket address as it stands, else host and port through the system resolver.
Result<std::vector<platform::SocketAddress>> resolve_bind_text(std::string_view bind) {
  if (auto literal = platform::SocketAddress::parse(bind)) {
    return std::vector<platform::SocketAddress>{*literal};
  }
  auto resolved = platform::resolve_host_port(bind, kMaxBindAddresses);
  if (!resolved.ok()) {
    return Error("invalid RPC bind " + std::string(bind)).caused_by(std::move(resolved).error());
  }
  return std::move(resolved).value();
}

}  // namespace

bool AllowedCidr::matches(const IpAddress& peer) const {
  if (peer.v6 != address.v6) return false;
  const unsigned full_bytes = prefix_len / 8;
  for (unsigned i = 0; i < full_bytes; ++i) {
    if (peer.octets[i] != address.octets[i]) return false;
  }
  const unsigned rest = prefix_len % 8;
  // Stopping here keeps a /128 entry, whose full_bytes is 16, from reading past the last octet of
  // the address.
  if (rest == 0) return true;
  // For a /20, two octets are compared whole and rest is 4, so the mask is 0xF0 and only the upper
  // half of the third octet counts.
  const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (peer.octets[full_bytes] & mask) == (address.octets[full_bytes] & mask);
}

Result<std::vector<AllowedCidr>> parse_allowed_cidrs(const std::vector<std::string>& entries) {
  std::vector<AllowedCidr> out;
  out.reserve(entries.size());
  for (const std::string& raw : entries) {
    const std::string_view entry = trim_white_space(raw);
    // One bad entry fails the whole list, so a typing error stops the start instead of quietly
    // changing who is admitted.
    if (entry.empty()) return Error("empty CIDR entry");
    const size_t slash = entry.find('/');
    if (slash == std::string_view::npos) {
      auto ip = parse_ip_address(entry);
      if (!ip) return Error("invalid allowed IP/CIDR " + std::string(entry));
      out.push_back({*ip, static_cast<uint8_t>(ip->v6 ? 128 : 32)});
      continue;
    }
    const std::string_view address_text = trim_white_space(entry.substr(0, slash));
    const std::string_view prefix_text = trim_white_space(entry.substr(slash + 1));
    auto ip = parse_ip_address(address_text);
    if (!ip) return Error("invalid CIDR address " + std::string(address_text));
    auto prefix = parse_u8(prefix_text);
    if (!prefix.ok()) {
      return Error("invalid CIDR prefix " + std::string(prefix_text))
          .caused_by(std::move(prefix).error());
    }
    const unsigned width = ip->v6 ? 128 : 32;
    // parse_u8 lets through values up to 255; matches() indexes octets by the prefix and relies on
    // this bound.
    if (*prefix > width) {
      return Error("CIDR prefix " + std::to_string(*prefix) + " exceeds " + std::to_string(width));
    }
    out.push_back({*ip, *prefix});
  }
  return out;
}

// The initializers for jobs and committed_pointer_path read the member `config`, not the
// moved-from `config_in`, so `config` must stay declared before them.
RpcServerState::RpcServerState(config::Config config_in, std::string token_in,
                               std::vector<AllowedCidr> cidrs,
                               std::shared_ptr<storage::LiveChainEntry> node)
    : config(std::move(config_in)),
      token(std::move(token_in)),
      allowed_cidrs(std::move(cidrs)),
      embedded_node(std::move(node)),
      jobs(config),
      committed_pointer_path(storage::data_dir_paths(config.node.data_dir).current_json) {}

Result<platform::TcpListener> check_rpc_bind_settings(const config::Config& config,
                                                      std::string_view bind) {
  if (!config.rpc.enabled) {
    return Error("rpc.enabled=false; explicitly enable RPC in the selected config");
  }
  // One resolution serves both the loopback check and the bind, so a resolver that answers
  // differently the second time cannot put the server on an address that was never checked.
  ORV_ASSIGN_OR_RETURN(auto addresses, resolve_bind_text(bind));
  // Without this test an empty list would leave all_loopback true and pass as a local bind.
  if (addresses.empty()) {
    return Error("RPC bind " + std::string(bind) + " resolves to no addresses");
  }
  // A single non-loopback address makes the whole bind remote, since any address in the list may
  // be the one that gets bound.
  bool all_loopback = true;
  for (const auto& address : addresses) all_loopback &= is_loopback_socket_address(address);
  if (!all_loopback) {
    if (!config.rpc.allow_remote) {
      return Error("non-loopback RPC bind requires rpc.allow_remote=true");
    }
    if (config.rpc.allowed_cidrs.empty()) {
      return Error("remote RPC requires a non-empty rpc.allowed_cidrs allowlist");
    }
    std::fputs(
        "WARNING: ORV RPC has no built-in TLS. Bind only behind a private network, firewall, "
        "WireGuard/Tailscale, or a TLS reverse proxy.\n",
        stderr);
  }
  Error last_error("could not resolve to any addresses");
  // The first address that binds wins and the rest are not tried; if none does, only the last
  // failure is reported as the cause.
  for (const auto& address : addresses) {
    auto listener = platform::TcpListener::bind(address, 128, /*v6_only=*/true);
    if (listener.ok()) return std::move(listener).value();
    last_error = std::move(listener).error();
  }
  return Error("failed to bind ORV RPC API on " + std::string(bind)).caused_by(last_error);
}

Result<std::shared_ptr<RpcServerState>> bind_rpc_listener(
    config::Config config, std::shared_ptr<storage::LiveChainEntry> embedded_node) {
  ORV_ASSIGN_OR_RETURN(std::string token, load_rpc_token(config));
  ORV_ASSIGN_OR_RETURN(auto cidrs, parse_allowed_cidrs(config.rpc.allowed_cidrs));
  return std::make_shared<RpcServerState>(std::move(config), std::move(token), std::move(cidrs),
                                          std::move(embedded_node));
}

}  // namespace orv::rpc
