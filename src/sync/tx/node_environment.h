#pragma once
// The seams a process hosting the node library runs with (the daemon, the desktop program):
// the protocol rules of blocks, transactions and templates, the mempool's rebuild, the
// official tip sources, and the catch-up writer's hold on chain announcements.

#include "util/environment.h"

namespace orv::sync {

Environment node_library_environment();

}  // namespace orv::sync
