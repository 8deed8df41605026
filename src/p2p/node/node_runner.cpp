/*
 * Brings a node up in a fixed order, runs its loop on the calling thread and winds it down through
 * destructors. The loaded chain moves into one shared entry that RPC, sessions, the delivery
 * worker and the loop receive. Two stop signals exist: the cancel token for the loop and the
 * sessions, and a plain flag for RPC and delivery. A failed bind or LAN discovery start costs just
 * that feature, while a failure to load the chain, save the peer book or start the accept or
 * delivery worker ends run_node with an error.
 */
#include "p2p/node/node_runner.h"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "mempool/committed_mempool.h"
#include "mempool/rebuild.h"
#include "p2p/node/node_lock.h"
#include "p2p/peers/dial_candidates.h"
#include "p2p/discovery/lan_discovery.h"
#include "p2p/relay/diffusion.h"
#include "p2p/session/listener.h"
#include "p2p/peers/local_address.h"
#include "p2p/peers/peer_book.h"
#include "p2p/discovery/peer_registry_records.h"
#include "p2p/peers/peer_targets.h"
#include "p2p/delivery/delivery_outbox.h"
#include "p2p/transport/handshake.h"
#include "platform/tcp.h"
#include "platform/thread.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/load_chain.h"
#include "storage/maintenance_schedule.h"
#include "util/warning.h"

namespace orv::p2p {
namespace {

constexpr size_t kBindAddressLimit = 16;

void print_stdout(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Stdout is normally fully buffered when it is a pipe or a file, so without the flush a start-up
  // line could stay unseen while the node runs.
  std::fflush(stdout);
}

// Keeps the order of the input, since the caller treats a reordered mempool as a changed one.
std::vector<chain::Hash32> txids_in_order(const std::vector<chain::Transaction>& txs) {
  std::vector<chain::Hash32> out;
  out.reserve(txs.size());
  for (const chain::Transaction& tx : txs) out.push_back(chain::compute_txid(tx));
  return out;
}

// The first address of p2p.bind that binds; the last error when none does.
Result<platform::TcpListener> bind_inbound_listener(const std::string& bind) {
  ORV_ASSIGN_OR_RETURN(std::vector<platform::SocketAddress> addresses,
                       platform::resolve_host_port(bind, kBindAddressLimit));
  if (addresses.empty()) return Error("could not resolve to any addresses");
  Error last("could not resolve to any addresses");
  for (const platform::SocketAddress& address : addresses) {
    // With two resolved addresses, a failure on the first is kept in `last` and dropped again if
    // the second binds; if both fail, the caller gets the second error.
    Result<platform::TcpListener> listener = platform::TcpListener::bind(address);
    if (listener.ok()) return listener;
    last = std::move(listener).error();
  }
  return last;
}

Result<std::shared_ptr<PeerSet>> seed_peer_book(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(std::set<std::string> book, load_peer_book(config));
  auto peers = std::make_shared<PeerSet>();
  {
    ORV_ASSIGN_OR_RETURN(PoisonMutex::Guard guard, peers->mutex.lock());
    peers->addresses = std::move(book);
    // The set absorbs seeds that the saved book already holds, and the node's own address is kept
    // from entering as a seed.
    for (const std::string& seed : official_seed_addresses(config))
      if (!is_own_peer_address(config, seed)) peers->addresses.insert(strip_tcp_scheme(seed));
  }
  // The first guard ended with its block, so this lock does not wait on one the same thread still
  // holds.
  ORV_ASSIGN_OR_RETURN(PoisonMutex::Guard guard, peers->mutex.lock());
  ORV_TRY(save_peer_book(config, peers->addresses));
  return peers;
}

Status start_node_lan_discovery(const config::Config& config, const NodeHandles& h) {
  // Takes records and stop out of h.sessions, so run_node has to fill those before discovery
  // starts.
  return start_lan_discovery(config, LanDiscoveryHandles{h.live_chain, h.peer_set, h.sessions.peers.records, h.sessions.stop});
}

}  // namespace

Status apply_startup_mempool_policy(const config::Config& config, chain::ChainState& chain) {
  if (chain.mempool->empty()) return {};
  const std::vector<chain::Hash32> before = txids_in_order(*chain.mempool);
  std::vector<chain::Transaction> offered = *chain.mempool;
  const uint64_t kept = mempool::rebuild_mempool(chain, std::move(offered), config);
  // Comparing ordered txids instead of counts also catches a pure reorder: A, B turned into B, A
  // is saved, while an identical list costs no write.
  if (txids_in_order(*chain.mempool) == before) return {};
  std::printf("HF124 startup mempool policy retained %llu/%zu transaction(s)\n",
              static_cast<unsigned long long>(kept), before.size());
  std::fflush(stdout);
  return storage::save_chain(config, chain);
}

Status run_node(config::Config config, RunnerSeams seams) {
  if (!config.p2p.enabled) return Error("p2p.enabled=false in config; set it true for node mode");
  // Before anything is read or written: a second node would keep a second mempool over the
  // same chain and wallet. Held until the runner returns.
  ORV_ASSIGN_OR_RETURN(NodeDirectoryLock node_lock, lock_node_data_dir(config.node.data_dir));
  ORV_ASSIGN_OR_RETURN(chain::ChainState loaded, storage::load_chain(config));
  ORV_TRY(apply_startup_mempool_policy(config, loaded));
  storage::refresh_chain_status_if_behind(config);

  NodeHandles h;
  // `loaded` is moved from here on; later steps reach the chain through this entry and its mutex.
  h.live_chain = std::make_shared<storage::LiveChainEntry>(std::move(loaded));
  h.mempool_dirty = std::make_shared<std::atomic<bool>>(false);
  ORV_TRY(storage::LiveChainRegistry::instance().register_entry(config.node.data_dir, h.live_chain));

  // Workers that take a plain flag stop with the node's token, through this mirror.
  auto stop_flag = std::make_shared<std::atomic<bool>>(false);
  // The guard object is declared before the RPC server starts, so an error return from a later
  // step still raises the flag for that server. Locals die in reverse order, so join_accept
  // finishes first and the flag goes up after it.
  struct RaiseOnExit {
    std::shared_ptr<std::atomic<bool>> flag;
    ~RaiseOnExit() { flag->store(true); }
  } raise_stop{stop_flag};
  if (config.rpc.enabled) {
    if (seams.start_rpc) {
      ORV_TRY(seams.start_rpc(config, h.live_chain, stop_flag));
    } else {
      warn("rpc.enabled is set but this build has no embedded RPC server; the node runs without one");
    }
  }

  // Created now, while the disk has room: every session's Version carries it, and a disk
  // that fills up later must not refuse every session for want of it.
  if (Result<std::string> id = local_node_id(config.node.data_dir); !id.ok())
    warn("node_id unavailable; sessions will try to create it again: " + id.error().full_text());

  ORV_ASSIGN_OR_RETURN(h.peer_set, seed_peer_book(config));

  std::optional<platform::TcpListener> listener;
  if (Result<platform::TcpListener> bound = bind_inbound_listener(config.p2p.bind); bound.ok()) {
    listener = std::move(bound).value();
    // A bound socket that cannot be made non-blocking is a start-up error, unlike a failed bind,
    // which leaves the node outbound-only.
    ORV_TRY(listener->set_nonblocking());
  } else {
    std::fprintf(stderr, "p2p inbound listener disabled on %s: %s. Continuing outbound-only.\n",
                 config.p2p.bind.c_str(), bound.error().full_text().c_str());
  }

  h.sessions.stop = seams.stop;
  h.sessions.peers.live_chain = h.live_chain;
  h.sessions.peers.peer_set = h.peer_set;
  h.sessions.peers.mempool_dirty = h.mempool_dirty;
  h.sessions.peers.records = std::make_shared<FilePeerRecords>();
  h.sessions.peers.sync = seams.sync;
  h.sessions.peers.diffusion = &process_diffusion();
  // A block, a submitted transaction or an adopted chain never drops what a command beside
  // the node committed meanwhile.
  h.sessions.peers.save = mempool::save_chain_keeping_committed_mempool;
  h.sessions.peers.write_ahead = storage::write_journal_ahead;

  if (config.network.name == "regtest-lan") {
    if (!seams.start_lan_discovery) seams.start_lan_discovery = start_node_lan_discovery;
    if (Status started = seams.start_lan_discovery(config, h); !started.ok())
      std::fprintf(stderr, "orv-lan-discovery worker allocation failed: %s\n", started.error().full_text().c_str());
  }

  std::optional<std::thread> accept_thread;
  if (!listener) {
    print_stdout(fmt::format("ORV P2P node running outbound-only; inbound bind {} unavailable", config.p2p.bind));
  } else {
    Result<std::thread> started = start_listener(std::move(*listener), config, h.sessions, h.inbound_sessions);
    if (!started.ok())
      return Error("failed to start the P2P inbound accept worker").caused_by(std::move(started).error());
    accept_thread = std::move(started).value();
    print_stdout(fmt::format("ORV P2P node listening on {}", config.p2p.bind));
  }
  // From here on every way out stops and joins the accept thread.
  struct JoinOnExit {
    std::optional<std::thread>& thread;
    const CancelToken& stop;
    // The token has to be set before the join: if the delivery worker fails to start, nothing else
    // may have asked the accept thread to stop, and the join could wait forever. Skipping the join
    // is no option either, because destroying a joinable std::thread terminates the process.
    ~JoinOnExit() {
      stop.set();
      if (thread && thread->joinable()) thread->join();
    }
  } join_accept{accept_thread, seams.stop};

  print_stdout(fmt::format("Network={} advertise_addr={} automatic_discovery={} public_seed_domains={}",
                           config.network.name, local_advertised_address(config),
                           config.network.name == "regtest-lan" ? "lan" : "dns",
                           official_seed_addresses(config).size()));

  // Failing to collect candidates is not fatal: the loop then starts with an empty list.
  Result<std::vector<std::string>> candidates = collect_dial_candidates(config);
  LoopSeams loop_seams = node_loop_seams(config, h);
  loop_seams.auto_catchup = seams.auto_catchup;
  // Runs after auto_catchup is set, so an override made here wins over that one too.
  if (seams.adjust_loop) seams.adjust_loop(loop_seams);
  NodeLoop loop(config, h, std::move(loop_seams),
                candidates.ok() ? std::move(candidates).value() : std::vector<std::string>{});

  // The worker gets its own copy of the configuration and shares ownership of the chain entry and
  // both flags. No thread handle comes back to join, so it must not refer to locals of run_node,
  // which may be gone while it still runs.
  Status delivery = platform::spawn_background_thread(
      "orv-tx-delivery", [config, live = h.live_chain, dirty = h.mempool_dirty, stop_flag] {
        run_tx_outbox_worker(config, live, dirty, stop_flag);
      });
  if (!delivery.ok())
    return Error("failed to start the durable transaction-delivery worker").caused_by(std::move(delivery).error());

  // Blocks until the stop token ends the loop. The two flushes then run on this same thread,
  // before the destructors join the accept thread and raise stop_flag.
  loop.run(seams.stop);
  // A change the node took in may not be lost to the stop.
  loop.flush_dirty_mempool();
  loop.flush_peer_registry();
  return {};
}

}  // namespace orv::p2p
