#pragma once
// The transaction guard's view of the network from a daemon command: the storage engine's
// chain, the parallel tip probe of the peer targets, the official tip record, the exact
// quorum of the merged peer-target set, the process's catch-up writer, one automatic
// synchronisation run as the repair, and the process's published network tip.

#include <memory>

#include "wallet/tx_guard.h"

namespace orv::orvd {

std::unique_ptr<wallet::TxGuardNetwork> make_command_tx_guard_network();

}  // namespace orv::orvd
