#pragma once
// Quick, bounded answers to "which tip do the peers we can reach hold right now?": a parallel
// Version probe of the peer targets, one of the extra dial candidates, a tally of the answers
// against the local tip, and one call that runs those two and the official tip fetch side by
// side. Every fan-out runs under the caller's OperationContext (its deadline and both cancel
// tokens reach every probe thread) and shares the process-wide limit of 32 probe threads.
// None of them fails: whatever cannot be asked shrinks the answer instead.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/relay/relay_quorum.h"
#include "p2p/wire/wire_message.h"
#include "util/operation_context.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::p2p {

inline constexpr uint32_t kProbeSlotLimit = 32;
inline constexpr size_t kTipProbeTargets = 4;
inline constexpr size_t kExtraDialCandidates = 12;
// The most probe threads one agreement probe starts.
inline constexpr size_t kAgreementProbePeers = 16;
inline constexpr std::string_view kTipProbeThreadName = "orv-tip-probe";

// Probe threads in flight in the process (the same counter as probe_thread_allowance).
std::atomic<uint32_t>& peer_probe_slots();
// Raises the counter from 31 or less; false when 32 probes already run.
bool take_probe_slot();
void give_probe_slot();

struct PeerTipProbe {
  unsigned __int128 elapsed_ms = 0;
  std::string address;
  std::string tip_hash;
  uint32_t height = 0;
  std::string node_id;
  friend bool operator==(const PeerTipProbe&, const PeerTipProbe&) = default;
};

struct PeerTipSummary {
  uint64_t reachable = 0;
  uint32_t best_height = 0;
  std::string best_tip_hash;
  friend bool operator==(const PeerTipSummary&, const PeerTipSummary&) = default;
};

struct PeerVersionProbe {
  std::string address;
  VersionMessage version;
};

struct PeerTipVotes {
  std::vector<std::string> confirmed_conflicts;
  std::vector<std::string> conflicting_hashes;
  uint64_t responding = 0;
  uint64_t agreeing = 0;
  uint32_t confirmed_ahead_height = 0;
  uint32_t max_ahead_height = 0;
};

struct ObservedTip {
  uint32_t height = 0;
  std::string tip_hash;
};

struct TipEvidence {
  std::optional<ObservedTip> official_tip;
  std::optional<PeerTipSummary> direct_tips;
  PeerTipVotes votes;
};

// Where the probes look. The official tip fetch belongs to synchronisation, above this layer,
// whose sources come with the process environment; without them there is no official tip.
struct TipProbeSources {
  // The configured peer targets, in their order.
  std::function<std::vector<std::string>(const config::Config&)> peer_targets;
  // Every dial candidate, in dial order.
  std::function<Result<std::vector<std::string>>(const config::Config&)> dial_candidates;
  // The official tip of a network within a budget in milliseconds.
  std::function<Result<std::optional<ObservedTip>>(std::string_view network, uint64_t budget_ms)>
      official_tip;
};
// The environment's sources; a member left empty keeps its default.
TipProbeSources tip_probe_sources();

// The local Version over a fresh chain snapshot, role "miner" when mining is enabled.
Result<VersionMessage> build_local_version(const config::Config& config);

// Stable order: greater height first, then shorter probe time, then address bytes.
void sort_peer_tip_probes(std::vector<PeerTipProbe>& probes);
// The summary of a sorted probe list.
PeerTipSummary summarize_peer_tips(const std::vector<PeerTipProbe>& probes);

// The first 4 peer targets that are not this node, probed at once within `budget_ms`;
// failed probes are listed with height 0. Sorted.
std::vector<PeerTipProbe> probe_peers_in_parallel(const config::Config& config, uint64_t budget_ms);
PeerTipSummary probe_peer_tips(const config::Config& config, uint64_t budget_ms);

// Up to 12 dial candidates that are not peer targets and not this node, as written.
std::vector<std::string> extra_dial_candidates(const config::Config& config);
// The extra candidates' Versions by `deadline`, one per distinct non-empty node id.
std::vector<PeerVersionProbe> probe_extra_peer_versions(const config::Config& config,
                                                        MonotonicInstant deadline);

// Answers with an empty or repeated node id are dropped, then the rest counted against the
// local tip.
PeerTipVotes tally_peer_tip_votes(uint32_t local_height, std::string_view local_tip_hash,
                                  const std::vector<PeerVersionProbe>& answers);

// The target probe and the official tip on two threads of their own while this thread probes
// the extra candidates; all within `budget_ms`.
TipEvidence run_peer_tasks_scoped(const config::Config& config, uint32_t local_height,
                                  std::string_view local_tip_hash, uint64_t budget_ms);

// The quorum check's evidence for a candidate parent: run_peer_tasks_scoped at it.
QuorumEvidence gather_quorum_evidence(const config::Config& config, uint32_t parent_height,
                                      const std::string& parent_hex, uint64_t budget_ms);

// Direct peers' tips against a reference tip (a candidate's parent or the local tip).
struct PeerAgreement {
  uint64_t responded = 0;
  // On "mainnet" the height above the reference that two answers share; elsewhere the
  // greatest height above it; 0 when none.
  uint32_t height = 0;
  // Other hashes at the reference height: on "mainnet" those two answers share, elsewhere all.
  std::vector<std::string> disagreeing_hashes;
};

// The first `peer_count` dial candidates (at most 16 threads) probed within `budget_ms`.
// Fails with the dial candidates' or the local Version's error.
Result<PeerAgreement> probe_peer_agreement(const config::Config& config, uint32_t reference_height,
                                           std::string_view reference_hash, uint64_t peer_count,
                                           uint32_t budget_ms);
// The agreement the network calls for, from votes already tallied.
PeerAgreement agreement_from_votes(std::string_view network, const PeerTipVotes& votes);

}  // namespace orv::p2p
