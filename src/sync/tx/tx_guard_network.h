#pragma once
// The transaction guard's view of the network from a process that builds transactions (a
// daemon command, the desktop program's send workers): the storage engine's
// chain, the parallel tip probe of the peer targets, the official tip record, the exact
// quorum of the merged peer-target set, the process's catch-up writer, one automatic
// synchronisation run as the repair, and the process's published network tip.

#include <memory>

#include "wallet/tx_guard.h"

namespace orv::sync {

std::unique_ptr<wallet::TxGuardNetwork> make_tx_guard_network();

}  // namespace orv::sync
