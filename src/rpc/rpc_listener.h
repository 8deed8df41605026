#pragma once
// The RPC accept loop and its admission control: the peer allow-list, a fixed 60-second
// request window per peer address, then the places of `RpcServerState::connection_slots`: a
// cap on concurrent connections, a share of them per address, and the oldest incomplete head
// displaced by a newcomer when every place is taken. A fixed set of event-loop threads
// "orv-rpc-request" take connections from the listening socket themselves and serve many at
// once without blocking; a request that may wait for long gets a thread "orv-rpc-request" of
// its own.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "config/config.h"
#include "platform/tcp.h"
#include "rpc/rpc_http.h"
#include "rpc/rpc_server.h"

namespace orv::rpc {

inline constexpr std::chrono::seconds kRequestWindowLength{60};
inline constexpr size_t kRequestWindowPruneThreshold = 4096;
inline constexpr std::chrono::seconds kRequestWindowPruneAge{120};

// Loopback peers always; others only with rpc.allow_remote and a matching entry of their
// own family.
bool rpc_peer_allowed(const RpcServerState& state, const IpAddress& peer);

// Counts one request of `peer` in its window at `now`; false (429) when the window is used
// up or the window table's lock is poisoned.
bool admit_rpc_request_window(RpcServerState& state, const IpAddress& peer,
                              std::chrono::steady_clock::time_point now);

// Whether the answer to `request` may wait for long (a long poll, a submission that validates
// and saves under the node's chain lock, template building).
using RpcMayBlock = std::function<bool(const RpcServerState&, const RpcRequest&)>;

// Event loops when none are asked for: half the cores, at least one. The server's clients run
// on the same machine (RPC is loopback only unless rpc.allow_remote): a miner, a wallet. With
// one request per connection a client's connect, send and close cost it about as much as the
// answer costs the server, so loops on every core take turns on them with the clients, and a
// loop that is switched out while it holds the accept turn stalls every loop behind it; under
// load that is where the slowest answers came from.
size_t default_rpc_loops();

struct RpcListenerOptions {
  // Event-loop threads; 0 for default_rpc_loops().
  size_t loops = 0;
  // Requests for which it holds are answered on a thread of their own; without it every
  // request is answered on its loop.
  RpcMayBlock may_block;
};

// Runs the accept loop until `stop` is set (checked at least every 200 ms); answers admitted
// connections through `router`. The loops finish the connections they hold, then end.
void serve_rpc_listener(platform::TcpListener listener, std::shared_ptr<RpcServerState> state,
                        const RpcRouter& router, const std::atomic<bool>& stop,
                        const RpcListenerOptions& options = {});

// The routes of the table that may wait for long: the tip event's long poll always, and in
// embedded mode the template, template-batch, block and transaction submission routes.
bool rpc_request_may_block(const RpcServerState& state, const RpcRequest& request);

// The server's accept loop over the route table; never returns.
[[noreturn]] void run_rpc_listener(platform::TcpListener listener,
                                   std::shared_ptr<RpcServerState> state);

// The node's embedded server: checks and binds rpc.bind, builds the state over the node's
// live chain, prints the two start-up lines and starts "orv-rpc-accept". The loop stops when
// `stop` is set (never when it is null). Returns the start-up errors.
Status start_embedded_rpc(const config::Config& config,
                          std::shared_ptr<storage::LiveChainEntry> live_chain,
                          std::shared_ptr<const std::atomic<bool>> stop);

// One connection's whole exchange over the route table, blocking the calling thread.
void handle_rpc_connection(platform::TcpSocket socket, platform::SocketAddress peer,
                           std::shared_ptr<RpcServerState> state);

}  // namespace orv::rpc
