#pragma once
// The protocols' side of the chain's protocol-rules seam: what block validation asks of the
// markers (the daemon installs it at start-up), and the one way builders, commands, reports
// and admission read the protocols' state of a chain's tip instead of replaying its blocks.

#include <memory>

#include "chain/chain_state.h"
#include "chain/protocol_rules.h"
#include "config/config.h"
#include "protocols/protocol_state.h"
#include "protocols/protocol_tx_rules.h"

namespace orv::protocols {

// Marker classes, the Zoviz rules, and the fees and block rules of every protocol: names, VUK,
// its sale, pools, the Library and governance.
std::shared_ptr<const chain::ProtocolRules> protocol_rules_provider();

// Admission's rules of every protocol, judged against the protocol state of the chain's tip.
std::shared_ptr<const TransactionProtocolRules> protocol_transaction_rules_provider();

// The protocol state at `chain`'s tip: the one the chain keeps when the protocols' provider
// made it, else derived from the nearest state it keeps below the tip, else rebuilt from the
// blocks. What builders, commands and reports read instead of replaying the chain.
Result<std::shared_ptr<const ProtocolState>> tip_protocol_state(const chain::ChainState& chain,
                                                                const config::Config& config);

// The same, kept in `chain` for the next reader.
Result<std::shared_ptr<const ProtocolState>> keep_tip_protocol_state(chain::ChainState& chain,
                                                                     const config::Config& config);

}  // namespace orv::protocols
