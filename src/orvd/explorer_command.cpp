/*
 * Starts the explorer server with a clone of the caller's configuration and returns its status.
 */
#include "orvd/explorer_command.h"

#include "config/config.h"
#include "explorer/explorer_server.h"

namespace orv::orvd {

Status run_explorer_api_command(const config::Config& config, const std::string& bind) {
  return explorer::run_explorer_api(config::clone_config(config), bind);
}

}  // namespace orv::orvd
