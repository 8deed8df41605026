#include "rpc/full_node.h"

#include <algorithm>
#include <iterator>

#include "mempool/rebuild.h"
#include "mining/protocol_template_rules.h"
#include "protocols/protocol_rules_provider.h"
#include "rpc/rpc_listener.h"
#include "sync/coordinator/sync_coordinator.h"
#include "sync/evidence/tip_evidence.h"
#include "sync/run/catch_up_writer.h"
#include "sync/session/chain_sync_service.h"

namespace orv::rpc {

Environment full_node_environment() {
  Environment env;
  env.protocol_rules = protocols::protocol_rules_provider();
  env.transaction_rules = protocols::protocol_transaction_rules_provider();
  env.template_protocols = mining::protocol_template_rules();
  // Block connection and the live chain re-admit through the mempool's own rules.
  env.mempool_rebuild = mempool::mempool_rebuild_fn();
  env.tip_probe_sources = sync::official_tip_probe_sources();
  // An adoption under the catch-up writer announces the chain once the writer has committed
  // it and let go, not the half-way chain of a run still going.
  env.chain_diffusion_parker = sync::park_while_writer_held;
  return env;
}

std::vector<std::string_view> unfilled_node_seams(const Environment& env) {
  std::vector<std::string_view> unfilled;
  for (const EnvironmentSeam& seam : environment_seams(env)) {
    const bool kept = std::find(std::begin(kDefaultSeamsOfTheNode), std::end(kDefaultSeamsOfTheNode),
                                seam.name) != std::end(kDefaultSeamsOfTheNode);
    if (seam.at_default && !kept) unfilled.push_back(seam.name);
  }
  return unfilled;
}

p2p::RunnerSeams full_node_runner_seams() {
  p2p::RunnerSeams seams;
  seams.sync = sync::make_chain_sync_service();
  seams.start_rpc = start_embedded_rpc;
  // The loop starts the thread and owns its flag; the body is one automatic run.
  seams.auto_catchup = [](config::Config own) { sync::run_auto_catchup_thread(std::move(own)); };
  return seams;
}

}  // namespace orv::rpc
