// The accept loop and the connection body bound to the route table. Kept apart from the
// loop itself so that tests drive the loop with a fake router without linking every route.
#include <cstdio>
#include <cstdlib>

#include "rpc/rpc_listener.h"
#include "platform/thread.h"
#include "rpc/rpc_routes.h"

namespace orv::rpc {

// Binds the accept loop to the route table and decides which requests may hold a thread. Both
// accept-loop entries pass this predicate through route_table_options; an event loop calls it once
// a request is read whole, and true moves the connection to a thread of its own. A route that can
// wait but is not matched here runs on its event loop and holds up that loop's other connections.
bool rpc_request_may_block(const RpcServerState& state, const RpcRequest& request) {
  const std::string path = split_rpc_target(request.target).path;
  if (path == "/rpc/v1/events/tip") return true;
  // Standalone, these routes only refuse.
  return state.is_embedded() &&
         (path == "/rpc/v1/mining/template" || path == "/rpc/v1/mining/template-batch" ||
          path == "/rpc/v1/mining/submit-block" || path == "/rpc/v1/tx/submit");
}

namespace {

RpcListenerOptions route_table_options() {
  RpcListenerOptions options;
  options.may_block = rpc_request_may_block;
  return options;
}

}  // namespace

void run_rpc_listener(platform::TcpListener listener, std::shared_ptr<RpcServerState> state) {
  static const std::atomic<bool> kNever{false};
  serve_rpc_listener(std::move(listener), std::move(state), route_rpc_request, kNever,
                     route_table_options());
  std::abort();  // unreachable: kNever is never set
}

void handle_rpc_connection(platform::TcpSocket socket, platform::SocketAddress peer,
                           std::shared_ptr<RpcServerState> state) {
  serve_rpc_connection(std::move(socket), peer, std::move(state), route_rpc_request);
}

Status start_embedded_rpc(const config::Config& config,
                          std::shared_ptr<storage::LiveChainEntry> live_chain,
                          std::shared_ptr<const std::atomic<bool>> stop) {
  config::Config copy = config::clone_config(config);
  // Taken before copy is moved into bind_rpc_listener, since the start-up line still prints it.
  const std::string bind = copy.rpc.bind;
  ORV_ASSIGN_OR_RETURN(platform::TcpListener listener, check_rpc_bind_settings(copy, bind));
  ORV_ASSIGN_OR_RETURN(auto state, bind_rpc_listener(std::move(copy), std::move(live_chain)));
  std::printf("ORV HF130 embedded RPC listening on http://%s\n", bind.c_str());
  std::printf("RPC mode=%s remote=%s state_changes=true mining_templates=true\n",
              state->mode_text(), state->config.rpc.allow_remote ? "true" : "false");
  // Stdout may be fully buffered when it is not a terminal, so the lines are pushed out now.
  std::fflush(stdout);
  static const auto kNever = std::make_shared<const std::atomic<bool>>(false);
  // The accept thread dereferences stop on every turn, so null becomes a flag that stays false.
  if (!stop) stop = kNever;
  // The lambda's captures are const, but the listener behind a shared pointer can still be moved
  // out.
  auto owned = std::make_shared<platform::TcpListener>(std::move(listener));
  auto started = platform::spawn_background_thread(
      "orv-rpc-accept", [owned, state = std::move(state), stop = std::move(stop)] {
        // The loop holds only a reference to the flag; the captured pointer keeps it alive until
        // the loop returns.
        serve_rpc_listener(std::move(*owned), state, route_rpc_request, *stop,
                           route_table_options());
      });
  // The start-up lines are already printed when this error is returned.
  if (!started.ok()) {
    return Error("failed to spawn embedded RPC accept loop").caused_by(std::move(started).error());
  }
  return {};
}

}  // namespace orv::rpc
