#include "orvd/rpc_api_command.h"

#include <cstdio>

#include "config/config.h"
#include "rpc/rpc_listener.h"
#include "rpc/rpc_server.h"

namespace orv::orvd {

Status run_rpc_api(const config::Config& config, const std::string& bind) {
  config::Config copy = config::clone_config(config);
  ORV_ASSIGN_OR_RETURN(platform::TcpListener listener, rpc::check_rpc_bind_settings(copy, bind));
  // A token or allow-list error drops the listener on the way out, closing the socket.
  ORV_ASSIGN_OR_RETURN(auto state, rpc::bind_rpc_listener(std::move(copy), nullptr));
  std::printf("ORV HF130 standalone read-only RPC listening on http://%s\n", bind.c_str());
  std::printf("State-changing endpoints require embedded `orvd node` mode.\n");
  std::fflush(stdout);
  rpc::run_rpc_listener(std::move(listener), std::move(state));
}

}  // namespace orv::orvd
