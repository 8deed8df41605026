#pragma once
// The daemon's "preflight" command: the self-checks wired to this build's chain loader, seed
// list, RPC token reader and system resolver.

#include "util/result.h"

namespace orv::config {
struct Config;
struct PreflightServices;
}

namespace orv::orvd {

// The services run_preflight uses in this build.
config::PreflightServices default_preflight_services();

// Prints the report on standard output; the error of run_preflight.
Status run_preflight_command(const config::Config& config);

}  // namespace orv::orvd
