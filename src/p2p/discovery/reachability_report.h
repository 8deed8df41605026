#pragma once
// The operator's view of the peer network, built on demand: who is out there, whom this node
// reaches right now, and whether they agree with its chain. Building it refreshes the peer
// registry from the official seeds and the probed peers; nothing else of it is stored.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "p2p/wire/wire_message.h"
#include "util/result.h"

namespace orv::chain {
struct ChainState;
}

namespace orv::p2p {

class PeerRecords;

inline constexpr std::string_view kRecentMinerRole = "miner \u00b7 recent block";
inline constexpr std::string_view kRecentMinerAgent = "observed-from-active-chain";
// Seen by the network within this many seconds counts as live.
inline constexpr uint64_t kLiveWindowSecs = 900;

struct PeerReachabilityEntry {
  std::string addr;
  bool reachable = false;
  bool global_live = false;
  std::optional<uint32_t> height;
  std::optional<std::string> tip_hash;
  std::optional<std::string> user_agent;
  std::optional<std::string> error;
  std::optional<std::string> node_id;
  std::optional<std::string> observed_addr;
  std::optional<std::string> listen_addr;
  std::optional<std::string> role;
  std::optional<std::string> miner_address;
  std::optional<uint64_t> last_seen_unix;
  std::optional<uint64_t> seen_age_secs;
  friend bool operator==(const PeerReachabilityEntry&, const PeerReachabilityEntry&) = default;
};

struct PeerReachabilityReport {
  bool enabled = false;
  uint64_t known_peers = 0;
  uint64_t reachable_peers = 0;
  uint64_t direct_reachable_peers = 0;
  uint64_t globally_live_peers = 0;
  bool relay_capable = false;
  bool nat_private = false;
  std::string stale_warning;
  std::vector<PeerReachabilityEntry> peers;
};

// What the report reads and asks; each member empty means the node's own (files, sockets,
// the system clock). Tests put fakes here.
struct ReachabilityServices {
  std::function<Result<std::vector<std::string>>(const config::Config&)> dial_candidates;
  // One peer's Version within the time limit.
  std::function<Result<VersionMessage>(const config::Config&, std::string_view address,
                                       std::chrono::nanoseconds limit)>
      query_peer;
  std::function<Result<std::vector<P2PObservedPeer>>(const config::Config&,
                                                     std::string_view address)>
      request_peer_list;
  std::function<Result<chain::ChainState>(const config::Config&)> chain_snapshot;
  // The peer registry's reader and writers.
  PeerRecords* records = nullptr;
  // Whole seconds since 1970; negative before it.
  std::function<int64_t()> now_unix;
};

// Never fails: a step that fails only loses its contribution. With P2P off the report is
// empty and nothing is read or probed.
PeerReachabilityReport peer_reachability_report(const config::Config& config,
                                                const ReachabilityServices& services = {});

// Asks `address` for its peer list: connect within 320 ms, the local Version and get_peer_list,
// then frames until 640 ms have passed. An empty list when the peer says nothing in time.
Result<std::vector<P2PObservedPeer>> request_peer_list(const config::Config& config,
                                                       std::string_view address);

// The steps with names of their own, for the report and its tests. `now` is the report's
// clock reading (negative before 1970).
const P2PObservedPeer* find_registry_peer(const std::vector<P2PObservedPeer>& registry,
                                          std::string_view address);
void merge_registry_peer(PeerReachabilityEntry& entry, const P2PObservedPeer& record,
                         int64_t now);
bool merge_into_existing_entry(std::vector<PeerReachabilityEntry>& entries,
                               const P2PObservedPeer& record, int64_t now);
void sort_reachability_entries(std::vector<PeerReachabilityEntry>& entries);
// The recent miners of `chain`'s last 48 blocks (never the genesis block), newest first.
std::vector<P2PObservedPeer> recent_chain_miners(const chain::ChainState& chain,
                                                 std::string_view address_prefix,
                                                 const std::optional<std::string>& local_miner,
                                                 int64_t now);
// Steps 9–11 of the report: identity keys, liveness and counts, over sorted entries.
void dedupe_and_count(PeerReachabilityReport& report, uint64_t dial_candidates,
                      uint64_t successful_probes);
// The headline from the disagreeing and unvalidated peers at local height `height`.
void check_headline(PeerReachabilityReport& report, uint32_t height, std::string_view tip_hash);

}  // namespace orv::p2p
