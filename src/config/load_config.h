#pragma once
// From a configuration file or its text to a checked Config: read, parse, force, validate.

#include <string>
#include <string_view>

#include "config/config.h"
#include "util/result.h"

namespace orv::config {

// Reads the file at `path` (as given, relative to the working directory) and parses it with
// parse_config_text. Fails with "failed to read <path>" and the system's error as cause.
Result<Config> load_config(const std::string& path);

// The text-to-record step: TOML text (a leading byte-order mark is skipped) to a Config.
Result<Config> parse_config_text(std::string_view text);

}  // namespace orv::config
