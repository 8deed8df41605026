#include "protocols/classification.h"

#include "chain/transaction_rules.h"
#include "protocols/zoviz/zoviz.h"

namespace orv::protocols {

MarkerClass classify_marker_transaction(const config::Config& config,
                                        const chain::Transaction& tx) {
  const std::string& prefix = config.network.address_prefix;
  if (chain::is_pool_share_transaction(tx)) return kMarkerClassPoolShare;
  if (has_blast_claim_marker(tx.inputs, prefix)) return kMarkerClassZovizClaim;
  return kMarkerClassNone;
}

}  // namespace orv::protocols
