#pragma once
// The "node" command: runs a full node in the foreground until SIGINT or SIGTERM.

#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::orvd {

// Hands a copy of the configuration to the node runner with the daemon's RPC server and
// chain adoption. SIGINT and SIGTERM stop it cleanly: the loop ends, a changed mempool is
// saved and the command succeeds.
Status run_node_command(const config::Config& config);

}  // namespace orv::orvd
