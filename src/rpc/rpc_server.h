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
#include "rpc/connection_slots.h"
#include "rpc/ip_address.h"
#include "util/mutex.h"
#include "util/result.h"

namespace orv::storage {
struct LiveChainEntry;
}

namespace orv::rpc {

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

  // Admission past the allow-list and the windows: rpc.max_connections places, a share of
  // them per address, and incomplete heads displaced when every place is taken.
  ConnectionSlots connection_slots{config.rpc.max_connections, active_connections};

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
