#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace orv::orvd {

inline constexpr const char* kDefaultConfigPath = "config/regtest.toml";

// Takes the first "--config" and the element after it out of `args` and returns the path it
// names (the default when there is none or it stands last).
std::string take_config_path(std::vector<std::string>& args);

// Loads, forces and validates the configuration, then runs the one command `args` names.
Status run_command_line(std::vector<std::string> args);

}  // namespace orv::orvd
