#pragma once
// Evidence about the network's tip and the checks that hold it against the local chain: the
// official HTTPS tip, the peer targets (official seeds first), the direct peers and, off
// mainnet, the dial list. No gather fails as a whole: a source that does not answer in time
// is missing from the evidence. Each operation bounds itself by its budget inside the
// caller's operation context and restores that context before it returns.
//
// The probes come in through EvidenceSources, so that the coordinator's decisions can be
// driven by fakes (and a clock of their own) in tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "mining/mining_guards.h"
#include "p2p/relay/tip_probe.h"
#include "p2p/session/intake.h"
#include "p2p/wire/wire_message.h"
#include "sync/official/official_tip.h"
#include "sync/run/sync_report.h"
#include "util/operation_context.h"
#include "util/result.h"

namespace orv::sync {

// A target tip; height 0 means no evidence.
struct TipId {
  uint32_t height = 0;
  std::string hash;
  friend bool operator==(const TipId&, const TipId&) = default;
};

struct EvidenceSources {
  // The clock every deadline and "time left" of the synchronisation code is read from.
  std::function<MonotonicInstant()> now;
  OfficialTipFetcher official_tip;
  std::function<p2p::PeerTipSummary(const config::Config&, uint64_t budget_ms)> probe_peer_tips;
  std::function<Result<std::vector<std::string>>(const config::Config&, size_t limit)> dial_list;
  // One peer's Version within `timeout`, given the local Version.
  std::function<Result<p2p::VersionMessage>(const config::Config&, std::string_view address,
                                            std::chrono::nanoseconds timeout,
                                            const p2p::VersionMessage& local)>
      probe_peer_version;
  std::function<Result<p2p::VersionMessage>(const config::Config&)> local_version;
  // The official tip, the peer targets and the extra candidates side by side.
  std::function<p2p::TipEvidence(const config::Config&, uint32_t local_height,
                                 std::string_view local_tip_hash, uint64_t budget_ms)>
      peer_tasks;
  // The extra dial candidates' Versions by the deadline, one per node id.
  std::function<std::vector<p2p::PeerVersionProbe>(const config::Config&, MonotonicInstant)>
      direct_versions;
  // A short catch-up from one direct peer by the deadline, counted into the report; an error
  // means the peer was not served. Empty: this build has none, and the direct-peer catch-up
  // only looks.
  std::function<Status(const config::Config&, const std::string& address,
                       MonotonicInstant deadline, SyncReport& report)>
      quick_sync_with_peer;
  std::function<void(std::string_view network, const chain::ChainState&)> publish_network_tip;
  std::function<std::optional<p2p::NetworkTipRecord>()> read_network_tip;
  std::function<bool(const config::Config&, const chain::ChainState&)> pending_relay_matches_tip;
};

// The real probes, the official tip fetch, the steady clock.
const EvidenceSources& default_evidence_sources();
// The tip probe sources of the process environment: the peer layer's probes (seed evidence,
// relay quorum) with the official tip fetch.
std::shared_ptr<const p2p::TipProbeSources> official_tip_probe_sources();

// Milliseconds left under the calling thread's operation context at `now`, saturating;
// 0 once the deadline passed or a cancel token fired; the largest value without a deadline.
uint64_t remaining_ms_at(MonotonicInstant now);
uint64_t remaining_ms();

// The coordinator's pass target: the official tip, then the peer targets, then (off mainnet,
// when still nothing) six dial-list peers.
TipId fetch_official_tip_evidence(const config::Config& config, SyncReport& report,
                                  uint64_t budget_ms,
                                  const EvidenceSources& sources = default_evidence_sources());
// The final target: the peer targets and the official tip on two threads, then (off mainnet,
// when still nothing) eight dial-list peers.
p2p::PeerTipSummary gather_final_tip_evidence(
    const config::Config& config, uint64_t budget_ms,
    const EvidenceSources& sources = default_evidence_sources());
// The first `count` dial targets asked one after the other, 700 ms each at most, 4 s in all.
// Fails only when the dial list cannot be built.
Result<p2p::PeerTipSummary> probe_dial_list_tips(
    const config::Config& config, size_t count, uint64_t budget_ms,
    const EvidenceSources& sources = default_evidence_sources());
Result<p2p::VersionMessage> query_peer_with_deadline(
    const config::Config& config, std::string_view address, std::chrono::nanoseconds budget,
    const EvidenceSources& sources = default_evidence_sources());

// True when the evidence says the local chain needs no catch-up; may publish the network tip
// and prove the local tip in `report`.
bool probe_official_seed_tip(const config::Config& config, SyncReport& report,
                             const chain::ChainState& chain, uint64_t budget_ms,
                             const EvidenceSources& sources = default_evidence_sources());
// Re-confirms a local tip published as the network tip at most 45 s ago.
bool confirm_published_tip(const config::Config& config, const chain::ChainState& chain,
                           uint64_t budget_ms,
                           const EvidenceSources& sources = default_evidence_sources());

// Shared with the mining guards, which sit below this folder:
// official_tip_matches_local (on "mainnet" exactly the local tip, hash trimmed; elsewhere a
// height not above the local tip whose hash is blank or held locally) and
// block_hash_hex_at_equals (exactly that hash text, never a blank one, at that height).
using mining::block_hash_hex_at_equals;
using mining::official_tip_matches_local;

// Same height, and a non-blank second hash that differs (trimmed) from the first.
bool tips_conflict_at_height(uint32_t height_a, std::string_view hash_a, uint32_t height_b,
                             std::string_view hash_b);

// The process's official target slot: testnet records a tip left behind an official target,
// and that tip counts as confirmed while it has not moved, for at most 900 s.
inline constexpr std::chrono::seconds kOfficialTargetFreshness{900};
bool accept_official_target(std::string_view network, const chain::ChainState& chain,
                            uint32_t target_height,
                            MonotonicInstant now = std::chrono::steady_clock::now());
void note_official_target_height(std::string_view network, const chain::ChainState& chain,
                                 uint32_t target_height,
                                 MonotonicInstant now = std::chrono::steady_clock::now());

// The run's first step: the best four direct peers (highest first), each in its share of the
// time left, catch the node up.
void catch_up_from_direct_peers(const config::Config& config, SyncReport& report,
                                uint64_t budget_ms,
                                const EvidenceSources& sources = default_evidence_sources());

}  // namespace orv::sync
