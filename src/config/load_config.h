#pragma once
// From a configuration file or its text to a checked Config: read, parse, force, validate.

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "util/result.h"

namespace orv::config {

// Configuration files are short; a larger one is not a configuration file.
inline constexpr uint64_t kMaxConfigFileBytes = uint64_t{1} << 20;

// Reads the file at `path` (as given, relative to the working directory) and parses it with
// parse_config_text. Fails with "failed to read <path>" and the system's error as cause
// (also for a path that is not a regular file or is larger than kMaxConfigFileBytes).
Result<Config> load_config(const std::string& path);

// The text-to-record step: TOML text (a leading byte-order mark is skipped) to a Config.
Result<Config> parse_config_text(std::string_view text);

}  // namespace orv::config
