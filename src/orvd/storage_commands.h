#pragma once
// Operator commands about the chain store: its committed state with the process counters, and
// the export of the committed chain as one legacy chain file.

#include <optional>
#include <string>

#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::orvd {

Status run_storage_stats(const config::Config& config);
Status run_export_chain_json(const config::Config& config, const std::optional<std::string>& path);

}  // namespace orv::orvd
