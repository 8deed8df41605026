#include "sync/tx/node_environment.h"

#include "mempool/rebuild.h"
#include "mining/protocol_template_rules.h"
#include "protocols/protocol_rules_provider.h"
#include "sync/evidence/tip_evidence.h"
#include "sync/run/catch_up_writer.h"

namespace orv::sync {

Environment node_library_environment() {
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

}  // namespace orv::sync
