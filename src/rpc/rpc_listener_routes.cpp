// The accept loop and the connection body bound to the route table. Kept apart from the
// loop itself so that tests drive the loop with a fake router without linking every route.
#include <cstdlib>

#include "rpc/rpc_listener.h"
#include "rpc/rpc_routes.h"

namespace orv::rpc {

void run_rpc_listener(platform::TcpListener listener, std::shared_ptr<RpcServerState> state) {
  static const std::atomic<bool> kNever{false};
  serve_rpc_listener(std::move(listener), std::move(state), route_rpc_request, kNever);
  std::abort();  // unreachable: kNever is never set
}

void handle_rpc_connection(platform::TcpSocket socket, platform::SocketAddress peer,
                           std::shared_ptr<RpcServerState> state) {
  serve_rpc_connection(std::move(socket), peer, std::move(state), route_rpc_request);
}

}  // namespace orv::rpc
