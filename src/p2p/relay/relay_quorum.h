#pragma once
// The checks around a mined block's parent: whether the live network still builds on it
// (the direct peer quorum), the eviction of mining jobs that can no longer win, and the JSON
// form of a relay report that the RPC block submission returns.

#include <chrono>
#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "p2p/relay/block_relay.h"
#include "records/records.h"

namespace orv::config {
struct Config;
}

namespace orv::p2p {

// What the quorum check needs of the live tip evidence (the parallel tip probes): the
// official tip, the direct peers' best tip, and the votes of the extra candidates against
// the candidate parent.
struct QuorumEvidence {
  struct OfficialTip {
    uint32_t height = 0;
    std::string tip_hash;
  };
  struct DirectTips {
    uint64_t reachable = 0;
    uint32_t best_height = 0;
    std::string best_tip_hash;
  };
  std::optional<OfficialTip> official_tip;
  std::optional<DirectTips> direct_tips;
  std::vector<std::string> confirmed_conflicts;
  uint64_t agreeing = 0;
  uint32_t confirmed_ahead_height = 0;
};

// Gathers the evidence for (configuration, parent height, parent hash text, budget in ms)
// under the caller's operation context.
using QuorumEvidenceSource = std::function<QuorumEvidence(
    const config::Config&, uint32_t height, const std::string& parent_hex, uint64_t budget_ms)>;

// Nothing when the live network builds on the candidate parent (height, hash), else the
// objection: "live network view advanced to #{} while candidate parent is #{}", "direct peer
// quorum disagrees at candidate parent #{}" (not on mainnet) or, on mainnet when nothing
// confirms the parent, "candidate parent #{} awaits live acknowledgement; sampled seed is
// #{}". Regtest networks and a node without P2P never object and contact nobody. A mainnet
// seed at or above the parent with any tip hash passes, as the network has always allowed.
std::optional<std::string> check_direct_peer_quorum(const config::Config& config, uint32_t height,
                                                    const chain::Hash32& parent_hash,
                                                    uint64_t budget_ms,
                                                    const QuorumEvidenceSource& gather);

// Per-destination results as a value tree (transaction reports use the same form).
nlohmann::json peer_results_json(const std::vector<BlockRelayPeerResult>& results);

// The relay report as a value tree; its objects keep their keys in ascending byte order.
nlohmann::json block_relay_report_json(const BlockRelayReport& report);

}  // namespace orv::p2p
