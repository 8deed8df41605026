#pragma once
// HF126: the way off a block that only this node holds. On mainnet a node that has just mined
// a block can find itself alone on it: its tip is still the pending relay block while the
// peers answer "stale_parent" and name another tip at the same height. Ordinary catch-up
// cannot resolve this (the other chain is no higher), so this workflow collects independent
// evidence for one competing tip at the local height and, when it is strong enough,
// re-anchors onto it from the official tail files (HF114 tail re-anchor) or, failing those,
// from the official full snapshot. A candidate must match the evidence and carry at least the
// local chain's work; equal work goes through the verified equal-work re-anchor.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "p2p/relay/pending_block_relay.h"
#include "sync/evidence/tip_evidence.h"
#include "sync/official/official_files.h"
#include "sync/run/sync_report.h"
#include "util/result.h"

namespace orv::sync {

// Reports for one competing tip at the local height, keyed by its text as reported.
struct EqualHeightEvidence {
  std::string hash;
  uint32_t height = 0;
  uint64_t http = 0;          // the official HTTPS tip
  uint64_t official_tcp = 0;  // peer targets, and the relay's official stale-parent reports
  uint64_t direct = 0;        // direct peers, and the relay's other stale-parent reports

  bool qualifies() const;
  uint64_t score() const;  // 100 x official_tcp + 25 x http + direct, saturating
};
using EqualHeightEvidenceMap = std::map<std::string, EqualHeightEvidence>;

// The qualifying entry with the highest score (the first in key order among equals).
std::optional<EqualHeightEvidence> winning_equal_height_evidence(const EqualHeightEvidenceMap& map);

// One official full snapshot: whether it was downloaded, and the chain rebuilt from it (or
// the download's or the rebuild's error).
struct ReanchorSnapshot {
  bool downloaded = false;
  uint64_t blocks_applied = 0;  // blocks the rebuild replayed
  Result<chain::ChainState> candidate = Error("snapshot not fetched");
};

struct ReanchorSources {
  EvidenceSources evidence = default_evidence_sources();
  std::function<Result<chain::ChainState>(const config::Config&)> load_chain;
  std::function<Result<std::optional<p2p::PendingBlockRelay>>(const config::Config&)>
      load_pending_relay;
  std::function<std::vector<p2p::PeerTipProbe>(const config::Config&, uint64_t budget_ms)>
      probe_peer_targets;
  std::function<bool(const config::Config&, std::string_view address)> is_self_or_quarantined;
  // The official tail files of a network and the size each names; empty: no tail phase.
  std::function<std::vector<std::string>(std::string_view network)> tail_urls;
  std::function<uint32_t(std::string_view url)> tail_size;
  std::function<Result<OfficialTailSnapshot>(const config::Config&, std::string_view url,
                                             uint64_t budget_ms)>
      fetch_tail;
  // The official full snapshots; empty: no snapshot phase.
  std::function<std::vector<std::string>(std::string_view network)> snapshot_urls;
  std::function<ReanchorSnapshot(const config::Config&, std::string_view url, uint64_t budget_ms,
                                 const chain::ChainState& local)>
      fetch_snapshot;
  // Validates blocks from genesis into a candidate chain.
  std::function<Result<chain::ChainState>(const config::Config&, std::vector<chain::Block>)>
      replay;
  std::function<Status(std::string_view network, uint32_t height, const chain::Hash32& hash)>
      checkpoint;
  std::function<Status(const config::Config&, const chain::ChainState&)> save_chain;
  // Commits a candidate of exactly the local chain's work; empty: such a candidate fails.
  std::function<Status(const config::Config&, const chain::ChainState& candidate)>
      verify_equal_work_reanchor;
  // Deletes the pending relay file while it still names the block.
  std::function<Status(const config::Config&, std::string_view block_hash)> clear_pending_relay;
};
// The stored chain, the real probes, the official tail and snapshot files, the verified
// equal-work re-anchor and the relay's compare-and-delete.
ReanchorSources default_reanchor_sources();

// The evidence phase over the local chain (height `local_height`, tip text `local_tip`).
EqualHeightEvidenceMap gather_equal_height_evidence(const config::Config& config,
                                                    uint32_t local_height,
                                                    std::string_view local_tip,
                                                    const ReanchorSources& sources);

// The workflow. Fails when the local chain cannot be loaded, chain work, a save or the
// verified equal-work re-anchor fails in the tail phase, or the report cannot be finished;
// every other failure is counted in the report.
Result<SyncReport> sync_reanchor_equal_height(const config::Config& config, uint32_t budget_ms);
Result<SyncReport> sync_reanchor_equal_height(const config::Config& config, uint32_t budget_ms,
                                              const ReanchorSources& sources);

// Whether the pending relay record names the chain's tip exactly.
using p2p::pending_relay_matches_tip;

}  // namespace orv::sync
