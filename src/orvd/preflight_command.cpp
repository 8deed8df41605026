#include "orvd/preflight_command.h"

#include <iostream>

#include "config/config.h"
#include "orvd/preflight.h"
#include "p2p/peers/peer_targets.h"
#include "rpc/rpc_token.h"
#include "storage/load_chain.h"

namespace orv::orvd {
namespace {

// Stand-ins until the second asset's replays exist; each keeps the checks that need it
// failing rather than passing unseen.
Result<std::map<std::string, u128>> vuk_ledger_for_preflight(const config::Config&,
                                                             std::span<const chain::Block>) {
  return Error("VUK ledger replay not available");
}

Result<config::InfusionSummary> infusion_state_for_preflight(const config::Config&,
                                                             std::span<const chain::Block>) {
  return Error("infusion state replay not available");
}

}  // namespace

config::PreflightServices default_preflight_services() {
  config::PreflightServices services;
  services.load_chain = storage::load_chain;
  services.seed_addresses = p2p::official_seed_addresses;
  services.rpc_token_loads = [](const config::Config& config) {
    return rpc::load_rpc_token(config).ok();
  };
  services.resolve = config::resolve_with_system;
  services.build_vuk_ledger = vuk_ledger_for_preflight;
  services.build_infusion_state = infusion_state_for_preflight;
  services.official_seed_domain = std::string(p2p::kOfficialSeedDomain);
  return services;
}

Status run_preflight_command(const config::Config& config) {
  return config::run_preflight(config, default_preflight_services(), std::cout);
}

}  // namespace orv::orvd
