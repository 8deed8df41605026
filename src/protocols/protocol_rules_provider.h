#pragma once
// The protocols' side of the chain's protocol-rules seam: what block validation asks of the
// markers. The daemon installs it at start-up.

#include <memory>

#include "chain/protocol_rules.h"
#include "protocols/protocol_tx_rules.h"

namespace orv::protocols {

// Marker classes, the Zoviz rules, and the fees and block rules of names and the Library. The
// fee and block rules of the other protocols are those of the inactive-protocols provider
// until their rules arrive.
std::shared_ptr<const chain::ProtocolRules> protocol_rules_provider();

// Admission's rules of names and the Library; those of the other protocols are the default
// provider's until their rules arrive.
std::shared_ptr<const TransactionProtocolRules> protocol_transaction_rules_provider();

}  // namespace orv::protocols
