#pragma once
// Durable delivery: a new transaction is recorded in the outbox first and then passed once;
// every later pass belongs to the outbox worker, which retries due records, reconciles the
// outbox with the chain and retires records once their transaction is confirmed. Pool
// shares never enter the outbox: they are written straight to a few destinations.
//
// The HF127 lines go to standard error (or to the line sink a test installs).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "p2p/delivery/delivery.h"
#include "storage/live_registry.h"
#include "util/mutex.h"
#include "util/result.h"

namespace orv::p2p {

inline constexpr size_t kOutboxCapacity = 512;
inline constexpr uint32_t kOutboxConfirmationsRequired = 2;
inline constexpr uint64_t kOutboxMaxAgeSecs = 604800;
inline constexpr std::string_view kOutboxPersistContext =
    "could not persist the reliable transaction outbox";

struct TxConfirmation {
  uint32_t height = 0;
  uint32_t confirmations = 0;
  friend bool operator==(const TxConfirmation&, const TxConfirmation&) = default;
};

// The first block from height 1 up holding `txid` (the genesis block is never searched),
// with tip height − height + 1 confirmations.
std::optional<TxConfirmation> find_transaction_confirmations(const chain::ChainState& chain,
                                                             const chain::Hash32& txid);
// The same for many ids in one pass over the chain's transactions.
std::vector<std::optional<TxConfirmation>> find_transaction_confirmations(
    const chain::ChainState& chain, std::span<const chain::Hash32> txids);

// Records `tx` in the outbox (or refreshes its record) and runs one delivery pass. Gives the
// acknowledging results of that pass (0 when it failed: the outbox worker retries), or for a
// pool share the destinations that received it. Outbox errors carry the context above.
Result<uint64_t> deliver_transaction_durably(const config::Config& config,
                                             const chain::ChainState& chain,
                                             const chain::Transaction& tx, std::string_view label);

// Whether deliver_transaction_durably would record `tx` now: its outbox step run on the
// outbox as it is, writing nothing, with the same errors. A command asks before it saves the
// transaction where it can leave the node, so that a refusal leaves nothing behind.
Status check_outbox_accepts(const config::Config& config, const chain::ChainState& chain,
                            const chain::Transaction& tx);

// Writes a pool share to up to 8 destinations without waiting for answers; any other
// transaction gets an ordinary pass to 8 destinations.
Result<uint64_t> broadcast_pool_share(const config::Config& config, const chain::Transaction& tx);

// Passes of the outbox's records (pool shares skipped), due or not: at most 8, for about
// 30 s at most.
Result<std::vector<DeliveryReport>> relay_pending_outbox(const config::Config& config);

struct OutboxReconcileSummary {
  uint64_t still_pending = 0;
  uint64_t retired_confirmed = 0;
  uint64_t readmitted = 0;
  uint64_t dropped = 0;
  friend bool operator==(const OutboxReconcileSummary&, const OutboxReconcileSummary&) = default;
};

// Offers a transaction to the node's live mempool (under that chain's lock); an error is a
// refusal.
using MempoolReadmission = std::function<Status(const chain::Transaction&)>;

// Retires confirmed records, drops pool shares, repeated txids and records older than 7 days
// that are neither in `chain` nor in its mempool, and offers the younger ones to `readmit`.
// The file is rewritten only when its content changed.
Result<OutboxReconcileSummary> reconcile_pending_txs(const config::Config& config,
                                                     const chain::ChainState& chain,
                                                     const MempoolReadmission& readmit);

// The node's chain as the outbox worker sees it: the node's own live chain entry.
using CanonicalChain = storage::LiveChainEntry;

// What the worker waits with, reads monotonic time from and runs a pass with; tests replace
// them.
struct OutboxWorkerHooks {
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<MonotonicInstant()> now;
  std::function<Result<DeliveryReport>(const config::Config&, const chain::Transaction&)> pass;
};
OutboxWorkerHooks real_outbox_worker_hooks();

// One turn of the worker (see run_tx_outbox_worker). `state` keeps the two times between
// turns.
struct OutboxWorkerState {
  std::optional<MonotonicInstant> last_reconcile;
  std::optional<MonotonicInstant> last_failed_closed;
};
void run_tx_outbox_turn(const config::Config& config, CanonicalChain& canonical,
                        std::atomic<bool>& mempool_changed, OutboxWorkerState& state,
                        const OutboxWorkerHooks& hooks);

// Body of "orv-tx-delivery": turns until `stop` (the node never sets it) or the process stop
// token is set; its real waits look at the token at least every 200 ms. Re-admitted
// transactions go into the live chain and set `mempool_changed`; the node's own save then
// persists them.
void run_tx_outbox_worker(config::Config config, std::shared_ptr<CanonicalChain> canonical,
                          std::shared_ptr<std::atomic<bool>> mempool_changed,
                          std::shared_ptr<std::atomic<bool>> stop,
                          OutboxWorkerHooks hooks = real_outbox_worker_hooks());

// Where the HF127 lines go: standard error, unless a test installed a sink (nullptr puts
// standard error back). Each line comes without its line break.
using DeliveryLineSink = std::function<void(std::string_view)>;
void set_delivery_line_sink_for_tests(DeliveryLineSink sink);

}  // namespace orv::p2p
