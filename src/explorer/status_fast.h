#pragma once
// The status-fast report: a quick view of a data directory's committed chain built from the
// storage engine's status record alone, never by replaying the chain.

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::explorer {

inline constexpr const char* kStatusFastVersion = "1.8.6";

// The full report when the engine pointer or the legacy chain file is there, else the
// uninitialized one ("ok" false); the five path members only with `include_paths`. Fails with
// the status reader's error.
Result<nlohmann::json> status_fast_report(const config::Config& config, bool include_paths);

}  // namespace orv::explorer
