// The VUK replay ends with governance's locks taken out; it sits above both folders so that
// the VUK ledger does not reach up into governance, which itself reads VUK balances.
#include "protocols/governance/governance_state.h"
#include "protocols/vuk/vuk_ledger.h"

namespace orv::protocols {

Result<VukLedger> build_vuk_ledger(const config::Config& config,
                                   std::span<const chain::Block> blocks,
                                   const VukPoolBlocks& pools) {
  ORV_ASSIGN_OR_RETURN(VukLedger ledger, replay_vuk_ledger_unlocked(config, blocks, pools));
  ORV_TRY(subtract_governance_locks(ledger, config, blocks));
  return ledger;
}

}  // namespace orv::protocols
