#pragma once
// The desktop program's own summary of how its node is reached and which block sources it
// sees right now, built from nothing on every call.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "p2p/discovery/reachability_report.h"
#include "util/result.h"

namespace orv::desktop {

// The same peer rows and totals the node's own reachability report gives.
using ReachabilityEntry = p2p::PeerReachabilityEntry;
using NetworkReachabilityReport = p2p::PeerReachabilityReport;

// A record of the peer registry as the report reads it.
struct RegistryPeer {
  std::string node_id;
  std::string observed_addr;
  std::string listen_addr;
  std::optional<uint32_t> height;
  std::string tip_hash;
  std::string user_agent;
  std::string role;
  std::string miner_address;
  uint64_t last_seen_unix = 0;
};

struct ProbedTip {
  std::string address;
  std::string tip_hash;
  uint32_t height = 0;  // 0: no answer
  std::string node_id;
};

struct OfficialTipSeen {
  uint32_t height = 0;
  std::string tip_hash;
};

// What the report reads and asks; the node library's own by default, fakes in tests.
struct ReachabilitySources {
  std::function<uint64_t(const config::Config&)> dial_candidate_count;
  std::function<std::string(const config::Config&)> advertised_address;
  // True when the text resolves to a publicly routable address.
  std::function<bool(std::string_view)> is_public_address;
  std::function<Result<std::optional<OfficialTipSeen>>(std::string_view network, uint64_t budget_ms)>
      official_tip;
  std::function<std::vector<ProbedTip>(const config::Config&, uint64_t budget_ms)> probe;
  std::function<Result<std::string>(std::string_view data_dir)> node_id;
  std::function<Result<std::vector<RegistryPeer>>(std::string_view data_dir)> registry;
  std::function<std::vector<std::string>(const config::Config&)> seed_addresses;
  std::function<uint64_t()> now_unix;
};
ReachabilitySources node_reachability_sources();

// The official tip publication's place, shown without a scheme.
inline constexpr std::string_view kOfficialTipLocation = "downloads.orvexcoin.org/mainnet/snapshots/tip.json";
inline constexpr uint64_t kRegistryLiveSecs = 900;

// Never fails: a source that fails contributes nothing.
NetworkReachabilityReport network_reachability_report(const config::Config& config,
                                                      const ReachabilitySources& sources);
NetworkReachabilityReport network_reachability_report(const config::Config& config);

}  // namespace orv::desktop
