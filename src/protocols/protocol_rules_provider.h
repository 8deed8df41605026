#pragma once
// The protocols' side of the chain's protocol-rules seam: what block validation asks of the
// markers. The daemon installs it at start-up.

#include <memory>

#include "chain/protocol_rules.h"

namespace orv::protocols {

// Marker classes and the Zoviz rules from the marker decoders. The fee and block rules of the
// other protocols are those of the inactive-protocols provider until their rules arrive.
std::shared_ptr<const chain::ProtocolRules> protocol_rules_provider();

}  // namespace orv::protocols
