#pragma once
// The mining guards' view of the network from a daemon command: the storage engine's chain,
// the parallel tip probes, the direct peer quorum, the process's catch-up writer, the pending
// block relay and the published network tip. The synchronisation runs and the official seed
// confirmation come with the synchronisation coordinator; until then a run fails with a text
// that says so and no confirmation is given, so the guards pause instead of passing.

#include <memory>

#include "mining/mining_guards.h"

namespace orv::orvd {

std::unique_ptr<mining::MiningGuardServices> make_command_guard_services();

}  // namespace orv::orvd
