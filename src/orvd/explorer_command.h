#pragma once
// The daemon's "explorer-api" command: the read-only block-explorer HTTP API.

#include <string>

#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::orvd {

// Binds `bind` and serves until the process ends; returns only the bind failure.
Status run_explorer_api_command(const config::Config& config, const std::string& bind);

}  // namespace orv::orvd
