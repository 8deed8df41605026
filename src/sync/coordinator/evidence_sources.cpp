// The production sources of the tip evidence. Kept apart from the evidence code because the
// direct catch-up source is the adaptive strategy, which itself reaches the evidence probes.
#include "p2p/peers/dial_candidates.h"
#include "p2p/relay/pending_block_relay.h"
#include "p2p/relay/tip_probe.h"
#include "p2p/transport/handshake.h"
#include "sync/evidence/tip_evidence.h"
#include "sync/official/official_fetch.h"
#include "sync/strategies/strategy_adaptive.h"

namespace orv::sync {

const EvidenceSources& default_evidence_sources() {
  static const EvidenceSources sources = [] {
    EvidenceSources s;
    s.now = [] { return std::chrono::steady_clock::now(); };
    s.official_tip = fetch_official_tip;
    s.probe_peer_tips = p2p::probe_peer_tips;
    s.dial_list = p2p::build_dial_list;
    s.probe_peer_version = p2p::probe_peer_version;
    s.local_version = p2p::build_local_version;
    s.peer_tasks = p2p::run_peer_tasks_scoped;
    s.direct_versions = p2p::probe_extra_peer_versions;
    s.quick_sync_with_peer = quick_sync_with_peer;
    s.publish_network_tip = p2p::publish_network_tip;
    s.read_network_tip = p2p::read_network_tip;
    s.pending_relay_matches_tip = p2p::pending_relay_matches_tip;
    return s;
  }();
  return sources;
}

}  // namespace orv::sync
