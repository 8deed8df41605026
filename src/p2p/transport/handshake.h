#pragma once
// Who a peer is: the node's own identity ("node_id" in the data directory), the version
// probe that learns a peer's Version after checking that it speaks our protocol on our chain
// and is not this very node, and the process's set of addresses learned to lead back here.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/wire/wire_message.h"
#include "util/operation_context.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::p2p {

inline constexpr uint32_t kProtocolVersion = 2;
inline constexpr uint64_t kProbeFrameLimit = 65536;
inline constexpr std::string_view kNodeIdFileName = "node_id";

// This node's id: the trimmed content of "node_id" when it is at least 16 hexadecimal digits
// (returned as stored), else a new id of 32 lowercase digits from the system's random source,
// written atomically. Creation is serialised in the process.
Result<std::string> local_node_id(std::string_view data_dir);

// True when the peer's trimmed id is non-empty and equals ours; false when ours is unknown.
bool is_own_node_id(std::string_view data_dir, std::string_view peer_node_id);

// Records that `address` leads back to this node (network and data directory of `config`);
// prints the HF128 line the first time an address is learned and then returns true.
bool quarantine_self_alias(const config::Config& config, std::string_view address);
// Whether `address` was learned to lead back to this node.
bool is_quarantined_self_alias(const config::Config& config, std::string_view address);

// The peer's network, magic (as text) and genesis hash against ours: "network mismatch",
// "magic mismatch", a genesis build failure, "genesis hash mismatch".
Status check_chain_identity(const config::Config& config, std::string_view network,
                            std::string_view magic, std::string_view genesis_hash);

// Connects, sends `local`, and returns the first Version the peer sends once it passed the
// protocol, chain identity and self checks. Other messages before it are skipped; the
// connection is closed before returning.
Result<VersionMessage> probe_peer_version(const config::Config& config, std::string_view address,
                                          std::chrono::nanoseconds timeout,
                                          const VersionMessage& local);

// Probe threads running in the process; spawners take a unit while fewer than 32 run.
std::atomic<uint32_t>& probe_thread_allowance();

struct ProbeSetup {
  std::shared_ptr<const config::Config> config;
  VersionMessage local;
};
struct ProbeResult {
  std::string address;
  VersionMessage version;
  uint64_t round_trip_ms = 0;
};

// Body of a probe thread: runs under a copy of the spawner's context and the probe deadline;
// every failure gives nothing. Gives back its unit of probe_thread_allowance.
std::optional<ProbeResult> peer_probe_thread(OperationContext parent,
                                             std::shared_ptr<const ProbeSetup> setup,
                                             std::string address, MonotonicInstant deadline);

}  // namespace orv::p2p
