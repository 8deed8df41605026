#pragma once
// The RPC server's start-up material: the bind checks, the token, the peer allow-list and
// the one state record that the accept loop, the request threads and every route share.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"
#include "mining/mining_job.h"
#include "platform/tcp.h"
#include "util/mutex.h"
#include "util/result.h"

namespace orv::storage {
struct LiveChainEntry;
}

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

// One allow-list entry; host bits below the prefix are kept as written and ignored.
struct AllowedCidr {
  IpAddress address;
  uint8_t prefix_len = 0;

  // Same family and the first prefix_len bits equal.
  bool matches(const IpAddress& peer) const;
};

Result<std::vector<AllowedCidr>> parse_allowed_cidrs(const std::vector<std::string>& entries);

// Admissions of one peer address in its current fixed 60-second window.
struct PeerRequestWindow {
  std::chrono::steady_clock::time_point window_start{};
  uint32_t count = 0;
};

// Hashes peer addresses under the process's random key, so outsiders cannot pick colliding
// addresses.
struct IpAddressHasher {
  size_t operator()(const IpAddress& ip) const noexcept;
};

// One finished mining statistics document and the tip it was computed at.
struct MiningStatsCacheEntry {
  std::string tip_hash;
  std::shared_ptr<const nlohmann::json> document;
};

// The last chain a standalone server read, with the commit it came from (rpc_queries.cpp).
struct CommittedChainSnapshot;

struct RpcServerState {
  RpcServerState(config::Config config, std::string token, std::vector<AllowedCidr> allowed_cidrs,
                 std::shared_ptr<storage::LiveChainEntry> embedded_node);
  RpcServerState(const RpcServerState&) = delete;
  RpcServerState& operator=(const RpcServerState&) = delete;

  const config::Config config;
  // The secret every request must present; never printed.
  const std::string token;
  const std::vector<AllowedCidr> allowed_cidrs;
  // The running node's live chain; absent in standalone read-only mode.
  const std::shared_ptr<storage::LiveChainEntry> embedded_node;
  // The job cache and the extra-nonce counter (`jobs.job_counter`, started at the Unix time
  // in seconds × 131072).
  mining::MiningJobState jobs;
  std::atomic<uint64_t> active_connections{0};

  PoisonMutex request_windows_mutex{"rpc request windows"};
  std::unordered_map<IpAddress, PeerRequestWindow, IpAddressHasher> request_windows;

  // Connections each address holds from admission until closed; no entry at 0, so the table
  // never holds more than rpc.max_connections entries.
  std::mutex address_slots_mutex;
  std::unordered_map<IpAddress, uint64_t, IpAddressHasher> address_slots;

  // At most 16 windows.
  PoisonMutex mining_stats_mutex{"mining stats cache"};
  std::unordered_map<uint64_t, MiningStatsCacheEntry> mining_stats_cache;

  // Standalone mode: while the committed pointer names the same commit, requests share the
  // chain read last instead of reading the whole engine again.
  PoisonMutex committed_chain_mutex{"committed chain cache"};
  std::shared_ptr<const CommittedChainSnapshot> committed_chain;
  // The data directory's CURRENT.json, whose identity tells whether the cached chain's
  // commit could have changed.
  const std::filesystem::path committed_pointer_path;

  bool is_embedded() const { return embedded_node != nullptr; }
  const char* mode_text() const { return is_embedded() ? "embedded-node" : "standalone-read-only"; }
};

// Refuses RPC when disabled or when a non-loopback bind lacks rpc.allow_remote or an
// allow-list, then binds exactly the addresses it checked (IPv6 ones with IPV6_V6ONLY).
Result<platform::TcpListener> check_rpc_bind_settings(const config::Config& config,
                                                      std::string_view bind);

// Loads the token, then parses the allow-list, and builds the shared state.
Result<std::shared_ptr<RpcServerState>> bind_rpc_listener(
    config::Config config, std::shared_ptr<storage::LiveChainEntry> embedded_node);

}  // namespace orv::rpc
