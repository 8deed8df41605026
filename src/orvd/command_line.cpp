/*
 * Takes the config path out of the arguments, loads that configuration and hands the rest to the
 * dispatcher; a failed load returns before any command, help included.
 */
#include "orvd/command_line.h"

#include "config/config.h"
#include "config/load_config.h"
#include "orvd/dispatch.h"

namespace orv::orvd {

std::string take_config_path(std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--config") continue;
    std::string path = kDefaultConfigPath;
    if (i + 1 < args.size()) {
      path = args[i + 1];
      // The value goes first, while i still points at the flag; the other order would shift it.
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    return path;
  }
  return kDefaultConfigPath;
}

Status run_command_line(std::vector<std::string> args) {
  std::string config_path = take_config_path(args);
  ORV_ASSIGN_OR_RETURN(config::Config config, config::load_config(config_path));
  return dispatch_command(args, config, config_path);
}

}  // namespace orv::orvd
