/*
 * Supplies the network steps that the submit routes call, either the node's own or ones installed
 * for a time by a ScopedRpcSubmitNetwork. One process-wide record holds the installed steps behind
 * a mutex. Readers get a copy in which each empty member is filled with the default, so the steps
 * themselves run without that mutex.
 */
#include <mutex>
#include <utility>

#include "p2p/delivery/delivery.h"
#include "p2p/relay/block_relay.h"
#include "p2p/relay/relay_quorum.h"
#include "p2p/relay/tip_probe.h"
#include "rpc/rpc_submit.h"

namespace orv::rpc {
namespace {

constexpr size_t kTxSubmitDestinations = 16;

// Never destroyed: a request thread finishing during exit may still read it.
std::mutex& network_mutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
// The reference is to shared data: callers must hold network_mutex() for as long as they use it.
RpcSubmitNetwork& installed_network() {
  static RpcSubmitNetwork* n = new RpcSubmitNetwork;
  return *n;
}

Result<p2p::DeliveryReport> default_delivery_pass(const config::Config& config,
                                                  const chain::Transaction& tx) {
  return p2p::run_tx_submit_worker(config, tx, std::nullopt, kTxSubmitDestinations, true);
}

// The live tip evidence the quorum check weighs: the target probe, the official tip and the
// extra candidates' votes against the candidate parent.
p2p::QuorumEvidence gather_quorum_evidence(const config::Config& config, uint32_t height,
                                           const std::string& parent_hex, uint64_t budget_ms) {
  const p2p::TipEvidence tips = p2p::run_peer_tasks_scoped(config, height, parent_hex, budget_ms);
  p2p::QuorumEvidence evidence;
  // A missing official tip or probe stays absent in the evidence, so it cannot be mistaken for a
  // tip at height 0.
  if (tips.official_tip) {
    evidence.official_tip = p2p::QuorumEvidence::OfficialTip{tips.official_tip->height,
                                                             tips.official_tip->tip_hash};
  }
  if (tips.direct_tips) {
    evidence.direct_tips = p2p::QuorumEvidence::DirectTips{
        tips.direct_tips->reachable, tips.direct_tips->best_height, tips.direct_tips->best_tip_hash};
  }
  evidence.confirmed_conflicts = tips.votes.confirmed_conflicts;
  evidence.agreeing = tips.votes.agreeing;
  evidence.confirmed_ahead_height = tips.votes.confirmed_ahead_height;
  return evidence;
}

Status default_peer_quorum(const config::Config& config, uint32_t parent_height,
                           const chain::Hash32& parent_hash, std::chrono::milliseconds budget) {
  // The check returns its objection as text, so an empty result means that the parent may be built
  // on.
  std::optional<std::string> objection = p2p::check_direct_peer_quorum(
      config, parent_height, parent_hash, static_cast<uint64_t>(budget.count()),
      gather_quorum_evidence);
  if (objection) return Error(std::move(*objection));
  return {};
}

}  // namespace

ScopedRpcSubmitNetwork::ScopedRpcSubmitNetwork(RpcSubmitNetwork network) {
  std::lock_guard lock(network_mutex());
  // The former steps are kept for the destructor, so nested scopes must end in reverse order or an
  // older set is put back too early.
  previous_ = std::exchange(installed_network(), std::move(network));
}

ScopedRpcSubmitNetwork::~ScopedRpcSubmitNetwork() {
  std::lock_guard lock(network_mutex());
  installed_network() = std::move(previous_);
}

RpcSubmitNetwork rpc_submit_network() {
  RpcSubmitNetwork network;
  {
    std::lock_guard lock(network_mutex());
    network = installed_network();
  }
  // Defaults are filled in one by one and only in the copy: a test may replace a single step, and
  // the installed record keeps its empty members.
  if (!network.deliver_transaction) network.deliver_transaction = default_delivery_pass;
  if (!network.peer_quorum) network.peer_quorum = default_peer_quorum;
  if (!network.relay_block) {
    network.relay_block = [](const config::Config& config, const chain::Block& block) {
      return p2p::relay_mined_block(config, block);
    };
  }
  return network;
}

}  // namespace orv::rpc
