/*
 * Sends blocks, transactions and the recent chain on to peers in the background. RelayDiffusion
 * copies what a job needs and queues it in one of two DiffusionPools, one for transactions and one
 * for block and chain work; their workers start on demand and exit once the queue is empty. A job
 * either hands over to a relay function or loads a chain snapshot and writes to the dialled
 * targets one after another, leaving out the source. Job results are discarded and a full queue
 * loses its oldest job, so delivery is best effort.
 */
#include "p2p/relay/diffusion.h"

#include <cstdio>

#include "config/config.h"
#include "p2p/delivery/delivery.h"
#include "p2p/peers/peer_targets.h"
#include "p2p/session/dispatch.h"
#include "p2p/session/local_version.h"
#include "p2p/transport/connect.h"
#include "p2p/transport/framing.h"
#include "platform/thread.h"
#include "storage/readonly_load.h"
#include "util/environment.h"

namespace orv::p2p {
namespace {

const RelayDialList& dial_or_default(const RelayDialList& dial_list) {
  static const RelayDialList kDefault = build_dial_list;
  return dial_list ? dial_list : kDefault;
}

// Connects to every target but the source and writes what `write` writes; a target that
// cannot be reached or written is skipped. Fails only when the system refuses the socket
// timeouts.
Result<uint64_t> write_to_targets(const std::vector<std::string>& targets,
                                  const std::optional<std::string>& source,
                                  std::chrono::milliseconds receive_timeout,
                                  std::chrono::milliseconds send_timeout,
                                  const std::function<Status(platform::TcpSocket&)>& write) {
  const std::string skip = source ? strip_tcp_scheme(*source) : std::string();
  uint64_t count = 0;
  for (const std::string& entry : targets) {
    const std::string target = strip_tcp_scheme(entry);
    if (target.empty() || target == skip) continue;
    Result<platform::TcpSocket> socket = connect_peer(target, kDiffusionConnectTimeout);
    if (!socket.ok()) continue;
    ORV_TRY(socket->set_receive_timeout(receive_timeout));
    ORV_TRY(socket->set_send_timeout(send_timeout));
    if (write(*socket).ok() && count < UINT64_MAX) ++count;
  }
  return count;
}

// Diffusion jobs stop with the process: the pass joins its sessions and cuts their waits.
OperationContext diffusion_context() {
  return OperationContext{std::nullopt, process_stop_token(), std::nullopt};
}

}  // namespace

DiffusionPool::DiffusionPool(size_t workers, size_t capacity)
    : max_workers_(workers), capacity_(capacity) {}

// Workers run on a raw `this`, so destruction waits for them, for an hour at most.
DiffusionPool::~DiffusionPool() { wait_idle(std::chrono::hours(1)); }

void DiffusionPool::submit(std::string thread_name, std::function<void()> job) {
  std::string name = thread_name;
  {
    std::lock_guard lock(mutex_);
    // The new job gets in even at capacity: the oldest waiting one is dropped and counted. Jobs a
    // worker has already taken are no longer in the queue and run on.
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      dropped_.fetch_add(1);
    }
    queue_.push_back(Job{std::move(thread_name), std::move(job)});
    if (workers_ >= max_workers_) return;
    // The slot is reserved before the lock is released, so submits racing on other threads cannot
    // start more than `max_workers_`.
    ++workers_;
  }
  Status started = platform::spawn_background_thread(name, [this] { work(); });
  if (started.ok()) return;
  std::fprintf(stderr, "%s worker allocation failed: %s\n", name.c_str(),
               started.error().full_text().c_str());
  // A failed start gives its slot back. If other workers remain, the job stays queued for them.
  std::lock_guard lock(mutex_);
  --workers_;
  // With no worker left nobody would run the queue: its jobs are lost, as a failed start
  // loses its own job.
  if (workers_ == 0) {
    dropped_.fetch_add(queue_.size());
    queue_.clear();
  }
  idle_.notify_all();
}

size_t DiffusionPool::running() const {
  std::lock_guard lock(mutex_);
  return workers_;
}

// A worker keeps its slot while a job runs, so an empty queue alone does not count as idle. False
// means the timeout passed first.
bool DiffusionPool::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, timeout, [&] { return workers_ == 0 && queue_.empty(); });
}

void DiffusionPool::work() {
  for (;;) {
    Job job;
    {
      std::lock_guard lock(mutex_);
      // The slot is given up in the same locked section that finds the queue empty. With the lock
      // released in between, submit could still count this worker, start no other, and leave its
      // job behind with nobody to run it.
      if (queue_.empty()) {
        --workers_;
        idle_.notify_all();
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    platform::set_current_thread_name(job.name);
    try {
      OperationScope scope(diffusion_context());
      job.run();
    } catch (const std::exception&) {
      // A diffusion's results and failures are dropped; the worker goes on.
    }
  }
}

RelayDiffusion::RelayDiffusion()
    : tx_pool_(kTxDiffusionWorkers, kDiffusionQueueCapacity),
      block_pool_(kBlockDiffusionWorkers, kDiffusionQueueCapacity) {}

// Hands out a copy under the lock, so jobs already queued keep the list they were given when it is
// replaced.
RelayDialList RelayDiffusion::dial_list() {
  std::lock_guard lock(mutex_);
  return dial_list_;
}

// The job owns copies of everything, `source` as a string, since it can run after the caller's
// arguments are gone. `persist` is false, so this relay does not record the block in the pending
// file.
void RelayDiffusion::diffuse_block(const config::Config& config, const chain::Block& block,
                                   std::string_view source) {
  BlockRelayOptions options{dial_list()};
  block_pool_.submit("orv-block-diffusion",
                     [config, block, source = std::string(source), options] {
                       (void)run_block_submit_relay(config, block, source, false, options);
                     });
}

void RelayDiffusion::diffuse_transaction(const config::Config& config, const chain::Transaction& tx,
                                         std::string_view source) {
  tx_pool_.submit("orv-tx-diffusion", [config, tx, source = std::string(source)] {
    (void)run_tx_submit_worker(config, tx, source, kDiffusionTxDialLimit, false);
  });
}

void RelayDiffusion::relay_transactions(const config::Config& config,
                                        std::vector<chain::Transaction> txs, std::string_view skip,
                                        uint64_t fan_out) {
  RelayDialList dial = dial_list();
  tx_pool_.submit("orv-tx-diffusion", [config, txs = std::move(txs), skip = std::string(skip),
                                       fan_out, dial] {
    (void)relay_transactions_to_peers(config, txs, skip, fan_out, dial);
  });
}

void RelayDiffusion::queue_chain_diffusion(const config::Config& config, std::string_view source) {
  const std::shared_ptr<const Environment> env = environment();
  std::string owned(source);
  // A parker that returns true has taken the callback, and nothing is queued until it is called.
  // With no parker, or a false return, the job is queued at once. The callback holds `this`, so
  // this object has to outlive it.
  if (env->chain_diffusion_parker &&
      env->chain_diffusion_parker([this, config, owned] { spawn_sync_chain_diffusion(config, owned); }))
    return;
  spawn_sync_chain_diffusion(config, std::move(owned));
}

void RelayDiffusion::spawn_sync_chain_diffusion(const config::Config& config, std::string source) {
  RelayDialList dial = dial_list();
  block_pool_.submit("orv-sync-chain-diffusion", [config, source = std::move(source), dial] {
    // The deadline is set when the job starts, not when it is queued, so waiting in the queue uses
    // up none of the budget.
    OperationScope scope(OperationContext{
        std::chrono::steady_clock::now() + kSyncChainDiffusionBudget, std::nullopt, std::nullopt});
    (void)push_recent_chain_to_peers(config, source, dial);
  });
}

void RelayDiffusion::spawn_block_chain_diffusion(const config::Config& config, chain::Block block,
                                                 std::string source) {
  RelayDialList dial = dial_list();
  // The block goes first and its outcome is ignored, so the recent chain is pushed even when the
  // relay failed.
  block_pool_.submit("orv-block-chain-diffusion",
                     [config, block = std::move(block), source = std::move(source), dial] {
                       (void)run_block_submit_relay(config, block, source, false,
                                                    BlockRelayOptions{dial});
                       (void)push_recent_chain_to_peers(config, source, dial);
                     });
}

void RelayDiffusion::set_dial_list_for_tests(RelayDialList dial_list) {
  std::lock_guard lock(mutex_);
  dial_list_ = std::move(dial_list);
}

RelayDiffusion& process_diffusion() {
  // Never destroyed: a worker finishing while the process exits still reaches its pool.
  static RelayDiffusion* diffusion = new RelayDiffusion();
  return *diffusion;
}

Result<uint64_t> relay_transactions_to_peers(const config::Config& config,
                                             const std::vector<chain::Transaction>& txs,
                                             std::optional<std::string> source, uint64_t fan_out,
                                             const RelayDialList& dial_list) {
  if (txs.empty() || !config.p2p.enabled) return uint64_t{0};
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, storage::load_chain_snapshot(config));
  msg::Mempool message;
  // Transactions past the cap are left out, not sent in a second message; the first ones in list
  // order go out.
  message.txs.assign(txs.begin(), txs.begin() + static_cast<std::ptrdiff_t>(
                                                    std::min(txs.size(), kRelayMempoolMessageCap)));
  const WireMessage wire = std::move(message);
  ORV_ASSIGN_OR_RETURN(std::vector<std::string> targets,
                       dial_or_default(dial_list)(config, static_cast<size_t>(fan_out)));
  // A dial list may return more than it was asked for, so the limit is enforced again. The cut
  // comes before the source is skipped: a fan-out of 8 with the source among those 8 reaches at
  // most 7 peers.
  if (targets.size() > fan_out) targets.resize(static_cast<size_t>(fan_out));
  return write_to_targets(targets, source, std::chrono::milliseconds(2000),
                          std::chrono::milliseconds(2000), [&](platform::TcpSocket& socket) -> Status {
                            ORV_TRY(send_local_version(socket, config, chain));
                            return serialize_wire_message(socket, wire);
                          });
}

Result<uint64_t> push_recent_chain_to_peers(const config::Config& config,
                                            std::optional<std::string> source,
                                            const RelayDialList& dial_list) {
  if (!config.p2p.enabled) return uint64_t{0};
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, storage::load_chain_snapshot(config));
  const uint32_t height = chain::chain_tip_height(chain);
  const uint32_t from = height >= kRecentChainDepth ? height - kRecentChainDepth : 0;
  // Clamped to 16..48: a setting of 8 dials up to 16 targets, one of 100 up to 48.
  const size_t limit = static_cast<size_t>(
      std::min<uint64_t>(std::max<uint64_t>(config.p2p.max_outbound_peers, 16), 48));
  ORV_ASSIGN_OR_RETURN(std::vector<std::string> targets, dial_or_default(dial_list)(config, limit));
  if (targets.size() > limit) targets.resize(limit);
  // The span points into the local snapshot, which stays alive because write_to_targets finishes
  // before this function returns.
  const std::span<const chain::Block> blocks(*chain.blocks);
  const uint64_t max = config.p2p.max_blocks_per_message;
  return write_to_targets(targets, source, std::chrono::milliseconds(2000),
                          std::chrono::milliseconds(4000), [&](platform::TcpSocket& socket) -> Status {
                            ORV_TRY(send_local_version(socket, config, chain));
                            ORV_TRY(send_tip_inv(socket, blocks));
                            ORV_TRY(send_headers_message(socket, max, blocks, from));
                            return send_chain_message(socket, max, blocks, from);
                          });
}

}  // namespace orv::p2p
