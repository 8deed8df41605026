#include "protocols/protocol_state.h"


namespace orv::protocols {

Result<ProtocolState> initial_protocol_state(const config::Config& config) {
  ProtocolState state;
  ORV_ASSIGN_OR_RETURN(state.ons, reserved_ons_index(config));
  return state;
}

Result<VukLedger> governance_spendable_vuk(const ProtocolState& state, uint32_t height,
                                           const config::Config& config) {
  // The carried ledger holds every VUK effect of the chain and no governance lock: the locks
  // active at the tip below come out here, as the ledger replay's last step takes them out.
  return governance_spendable_ledger(state.vuk.ledger, state.governance,
                                     height == 0 ? 0 : height - 1, config);
}

GovernancePoolLookup governance_pool_lookup(const ProtocolState&) {
  // No pool registry is carried yet: no pool is known to a pool application.
  return []() -> Result<std::shared_ptr<const PoolRegistry>> {
    static const auto none = std::make_shared<const PoolRegistry>();
    return none;
  };
}

GovernanceVukStep governance_vuk_step(const ProtocolState&, const chain::Block*) {
  // The VUK rules' per-transaction step joins here; until then a transaction changes no
  // balance.
  return [](const chain::Transaction&, VukLedger&, const chain::UtxoView&, uint32_t) -> Status {
    return {};
  };
}

Status validate_block_governance_against(const ProtocolState& state,
                                         std::span<const chain::Transaction> transactions,
                                         const chain::UtxoSet& utxos, uint32_t height,
                                         const config::Config& config) {
  // Blocks without an action cost the scan alone, before any ledger is derived.
  bool any = false;
  for (size_t t = 1; t < transactions.size() && !any; ++t) {
    any = has_governance_marker(transactions[t].outputs, config);
  }
  if (!any) return {};
  ORV_ASSIGN_OR_RETURN(const VukLedger spendable, governance_spendable_vuk(state, height, config));
  return validate_block_governance_rules(transactions, state.governance, spendable, utxos, height,
                                         config, governance_pool_lookup(state),
                                         governance_vuk_step(state, nullptr));
}

Status connect_protocol_block(ProtocolState& state, const chain::Block& block,
                              const chain::UtxoSet& utxos, uint32_t height,
                              const config::Config& config) {
  // The names of the block are judged against the index below it, then added.
  ORV_TRY(validate_block_ons_rules_against(block.transactions, state.ons, height, config));
  ORV_TRY(state.library.connect_block(block, utxos, height, config));
  ORV_TRY(validate_block_governance_against(state, block.transactions, utxos, height, config));
  ORV_TRY(apply_governance_block(state.governance, block, height, config));
  return index_ons_block(state.ons, block, height, config);
}

Status validate_protocol_block(const ProtocolState& state, const chain::Block& block,
                               const chain::UtxoSet& utxos, uint32_t height,
                               const config::Config& config) {
  ORV_TRY(validate_block_ons_rules_against(block.transactions, state.ons, height, config));
  ORV_TRY(state.library.validate_block(block, utxos, height, config));
  return validate_block_governance_against(state, block.transactions, utxos, height, config);
}

Status apply_protocol_block(ProtocolState& state, const chain::Block& block, uint32_t height,
                            const config::Config& config) {
  ORV_TRY(state.library.apply_block(block, height, config));
  ORV_TRY(apply_governance_block(state.governance, block, height, config));
  return index_ons_block(state.ons, block, height, config);
}

}  // namespace orv::protocols
