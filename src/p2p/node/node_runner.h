#pragma once
// The node runner: turns one configuration into a running full node. It takes the data
// directory's node lock (one node per directory, for the runner's whole life), loads the chain,
// applies the start-up mempool policy, registers the chain for the process, starts the
// embedded RPC server, seeds and saves the peer book, opens the inbound listener (or runs
// outbound-only), starts the accept and transaction delivery threads and runs the periodic
// loop until the stop token is set. Servers of higher layers come in as seams.

#include <functional>
#include <memory>

#include "config/config.h"
#include "p2p/node/node_loop.h"
#include "storage/live_registry.h"
#include "util/operation_context.h"
#include "util/result.h"

namespace orv::p2p {

struct RunnerSeams {
  // The embedded RPC server over the live chain: prints its two lines and starts
  // "orv-rpc-accept" (stopping with `stop`). Called only when rpc.enabled is set; empty
  // means this build has none.
  std::function<Status(const config::Config&, std::shared_ptr<storage::LiveChainEntry>,
                       std::shared_ptr<const std::atomic<bool>> stop)>
      start_rpc;
  // The sessions' chain adoption; empty for none.
  std::shared_ptr<ChainSyncService> sync;
  // Starts LAN discovery on "regtest-lan"; empty: the UDP beacons of lan_discovery.h.
  std::function<Status(const config::Config&, const NodeHandles&)> start_lan_discovery;
  // Body of "orv-auto-catchup", given its own copy of the configuration: one catch-up run
  // within its budget. It runs under the node's stop token (cancelled when the node stops).
  // Empty: the node never catches up on its own.
  std::function<void(config::Config)> auto_catchup;
  // Set to stop the node: the loop ends, a dirty mempool is saved, the listener is joined and
  // run_node returns success.
  CancelToken stop;
  // Lets tests replace loop seams after the real ones are built.
  std::function<void(LoopSeams&)> adjust_loop;
};

// "HF124 startup mempool policy retained {kept}/{before} transaction(s)" and a save when the
// rebuilt mempool differs from the loaded one (order included); nothing for an empty one.
Status apply_startup_mempool_policy(const config::Config& config, chain::ChainState& chain);

// Returns a start-up error, or success once `seams.stop` was set and the node wound down.
Status run_node(config::Config config, RunnerSeams seams = {});

}  // namespace orv::p2p
