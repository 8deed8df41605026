#pragma once
// The daemon's "rpc-api" command: the RPC server alone, without a node, answering the
// read-only routes from the data directory's committed chain.

#include <string>

#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::orvd {

// Binds `bind` and serves until the process ends; returns only the start-up errors.
Status run_rpc_api(const config::Config& config, const std::string& bind);

}  // namespace orv::orvd
