/*
 * Supplies the preflight checks with working callbacks and runs them against standard output. The
 * chain loaded through one callback comes back as an argument to the two second-asset readers,
 * which look up the protocol state at its tip. Failures travel as Result values, so a reader that
 * cannot get the state reports an error instead of a zero figure.
 */
#include "orvd/preflight_command.h"

#include <iostream>

#include "config/config.h"
#include "orvd/preflight.h"
#include "p2p/peers/peer_targets.h"
#include "protocols/protocol_rules_provider.h"
#include "rpc/rpc_token.h"
#include "storage/load_chain.h"

namespace orv::orvd {
namespace {

Result<u128> protocol_vuk_reserve(const config::Config& config, const chain::ChainState& chain) {
  // The shared pointer keeps the ledger alive while the iterator found in it is read below.
  ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const protocols::ProtocolState> state,
                       protocols::tip_protocol_state(chain, config));
  const auto held = state->vuk.ledger.find(config.vuk.protocol_address);
  return held == state->vuk.ledger.end() ? u128{0} : held->second;
}

Result<config::InfusionSummary> infusion_state(const config::Config& config,
                                               const chain::ChainState& chain) {
  ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const protocols::ProtocolState> state,
                       protocols::tip_protocol_state(chain, config));
  // Positional initialisation: the order must follow the members of InfusionSummary.
  return config::InfusionSummary{state->vuk.infusion.lifetime_infused_vuk_units,
                                 state->vuk.infusion.bootstrap_applied};
}

}  // namespace

config::PreflightServices default_preflight_services() {
  config::PreflightServices services;
  services.load_chain = storage::load_chain;
  services.seed_addresses = p2p::official_seed_addresses;
  // Only the loader's success leaves this lambda; the token is dropped together with the temporary
  // result.
  services.rpc_token_loads = [](const config::Config& config) {
    return rpc::load_rpc_token(config).ok();
  };
  services.resolve = config::resolve_with_system;
  services.protocol_vuk_reserve = protocol_vuk_reserve;
  services.infusion_state = infusion_state;
  services.official_seed_domain = std::string(p2p::kOfficialSeedDomain);
  return services;
}

Status run_preflight_command(const config::Config& config) {
  return config::run_preflight(config, default_preflight_services(), std::cout);
}

}  // namespace orv::orvd
