/*
 * Counts verified wallets, verified pools, report cases and active moderators from the protocol
 * state at the chain's tip. An error in getting that state is returned in place of the counts.
 */
#include "orvd/governance_counts.h"

#include "config/config.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/protocol_state.h"

namespace orv::orvd {

// Read from the state the tip carries, which the protocol oracle holds equal to the replay.
Result<GovernanceCounts> governance_counts(const config::Config& config,
                                           const chain::ChainState& chain) {
  ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const protocols::ProtocolState> state,
                       protocols::tip_protocol_state(chain, config));
  const protocols::GovernanceState& governance = state->governance;
  GovernanceCounts counts;
  counts.verified_wallets = governance.verified_wallets.size();
  counts.verified_pools = governance.verified_pools.size();
  counts.report_cases = governance.report_cases.size();
  // The table can hold entries with another status, so its size could overstate the figure: three
  // entries with two active count as 2.
  for (const auto& [address, candidate] : governance.moderators) {
    if (candidate.status == protocols::kGovernanceActive) ++counts.moderators;
  }
  return counts;
}

}  // namespace orv::orvd
