/*
 * Keeps transactions in a file until the chain has confirmed them, and sends them again until
 * then. A new transaction is first staged in that file and then given one delivery pass; the
 * worker later repeats two steps, reconciling the file with chain and mempool and delivering the
 * records whose retry time has come. The file is changed under the pending-transaction lock, and
 * the live chain is touched only under its own mutex. Pool shares take a separate route: they are
 * written straight to peers and get no record.
 */
#include "p2p/delivery/delivery_outbox.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>
#include <cstring>
#include <unordered_set>

#include "chain/salted_hash.h"
#include "chain/transaction_rules.h"
#include "mempool/admission.h"
#include "p2p/session/local_version.h"
#include "p2p/transport/connect.h"
#include "p2p/transport/framing.h"
#include "records/hashing.h"
#include "storage/readonly_load.h"
#include "util/clock.h"
#include "util/text.h"
#include "wallet/outbox.h"

namespace orv::p2p {
namespace {

using wallet::PendingTxFile;
using wallet::PendingTxRecord;
using wallet::saturating_add;

// Destinations per durable pass, against 8 for a pool share. One turn makes at most 8 passes, so a
// long outbox is worked off over several turns.
constexpr size_t kDurablePassLimit = 16;
constexpr size_t kPoolShareDestinations = 8;
constexpr size_t kPassesPerTurn = 8;
constexpr auto kPoolShareTimeout = std::chrono::milliseconds(850);
constexpr auto kRelayBudget = std::chrono::seconds(30);
constexpr auto kReconcileInterval = std::chrono::seconds(15);
constexpr auto kFailedClosedInterval = std::chrono::seconds(30);
constexpr auto kPassPause = std::chrono::milliseconds(100);
constexpr auto kTurnPause = std::chrono::seconds(2);

// Guards the sink and keeps lines of different threads apart. It is held while the sink runs, so a
// sink must not print a delivery line or replace the sink itself: the mutex is not recursive.
std::mutex g_line_mutex;
DeliveryLineSink g_line_sink;

void delivery_line(const std::string& line) {
  std::lock_guard lock(g_line_mutex);
  if (g_line_sink) {
    g_line_sink(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

uint64_t unix_secs_now() {
  // Raises a negative clock reading to 0 before the unsigned cast.
  return static_cast<uint64_t>(std::max<int64_t>(wall_clock()->now_unix_secs(), 0));
}

Result<DeliveryReport> durable_pass(const config::Config& config, const chain::Transaction& tx) {
  return run_tx_submit_worker(config, tx, std::nullopt, kDurablePassLimit, true);
}

PendingTxRecord new_record(const chain::ChainState& chain, const chain::Transaction& tx,
                           const chain::Hash32& txid, std::string_view label) {
  PendingTxRecord r;
  r.txid = txid;
  r.tx = tx;
  r.label = std::string(label);
  r.created_height = chain::chain_tip_height(chain);
  // The age limit in reconciliation counts from this moment.
  r.created_unix = unix_time_now();
  r.confirmations_required = kOutboxConfirmationsRequired;
  return r;
}

// The change recording makes, under the pending-transaction lock: refresh an existing
// record, or retire the confirmed ones and append a new one while room remains.
Result<bool> stage_outbox_record(PendingTxFile& file, const chain::ChainState& chain,
                                 const chain::Transaction& tx, std::string_view label) {
  const chain::Hash32 txid = chain::compute_txid(tx);
  file.version = wallet::kPendingTxFileVersion;
  for (PendingTxRecord& r : file.txs) {
    if (r.txid != txid) continue;
    // Only the transaction and a non-blank label are replaced. Creation time and delivery history
    // stay, so submitting again neither restarts the age limit nor resets the backoff.
    r.tx = tx;
    if (!trim_white_space(label).empty()) r.label = std::string(label);
    return true;
  }
  std::vector<chain::Hash32> ids;
  ids.reserve(file.txs.size());
  for (const PendingTxRecord& r : file.txs) ids.push_back(r.txid);
  // One scan of the chain answers for all records; `found[i]` belongs to `file.txs[i]`.
  const auto found = find_transaction_confirmations(chain, ids);
  std::vector<PendingTxRecord> kept;
  for (size_t i = 0; i < file.txs.size(); ++i) {
    // A stored requirement of 0 counts as 1, so an unconfirmed record is not retired here.
    const uint32_t needed = std::max<uint32_t>(file.txs[i].confirmations_required, 1);
    if (found[i] && found[i]->confirmations >= needed) continue;
    kept.push_back(std::move(file.txs[i]));
  }
  // One place must remain for the record appended below. The kept records have already been moved
  // out of `file` by now, so after this error its contents must not be saved.
  if (kept.size() > kOutboxCapacity - 1)
    return Error("durable transaction outbox is full (" + std::to_string(kept.size()) +
                 " records); wait for confirmations or inspect wallet-pending-txs.json before "
                 "creating another transaction");
  kept.push_back(new_record(chain, tx, txid, label));
  file.txs = std::move(kept);
  return true;
}

Status record_in_outbox(const config::Config& config, const chain::ChainState& chain,
                        const chain::Transaction& tx, std::string_view label) {
  return wallet::update_pending_tx_file(config, [&](PendingTxFile& file) {
    return stage_outbox_record(file, chain, tx, label);
  });
}

// Prints the HF127 failed-closed line unless one went out less than 30 s ago.
void failed_closed(OutboxWorkerState& state, MonotonicInstant now, const std::string& line) {
  // Reconciliation and file reading share this timestamp, so a line about one also holds back a
  // line about the other for 30 s.
  if (state.last_failed_closed && now - *state.last_failed_closed < kFailedClosedInterval) return;
  state.last_failed_closed = now;
  delivery_line(line);
}

void reconcile_turn(const config::Config& config, CanonicalChain& canonical,
                    std::atomic<bool>& mempool_changed, OutboxWorkerState& state,
                    const OutboxWorkerHooks& hooks) {
  const MonotonicInstant now = hooks.now();
  // The first turn has no earlier time and reconciles at once. The time is set before the work, so
  // a failed try waits 15 s too.
  if (state.last_reconcile && now - *state.last_reconcile < kReconcileInterval) return;
  state.last_reconcile = now;
  // Looking for confirmations may walk the whole chain. It runs on a copy, and the mutex is held
  // just to take the copy and for each single readmission.
  chain::ChainState copy;
  {
    Result<PoisonMutex::Guard> guard = canonical.mutex.lock();
    if (!guard.ok()) return;
    copy = canonical.chain;
  }
  // Admission is CPU-only and goes into the live chain itself, so a chain that moved on
  // meanwhile is never overwritten by this older copy; the node's save persists it.
  const MempoolReadmission readmit = [&](const chain::Transaction& tx) -> Status {
    // Called while reconciliation holds the pending-transaction lock, so the order is that lock
    // first, then the chain mutex. Code that holds the chain mutex must not wait for the other
    // lock, or the two could block each other.
    ORV_ASSIGN_OR_RETURN(PoisonMutex::Guard guard, canonical.mutex.lock());
    ORV_TRY(mempool::admit_transaction_to_mempool(canonical.chain, tx, config));
    return {};
  };
  Result<OutboxReconcileSummary> summary = reconcile_pending_txs(config, copy, readmit);
  if (!summary.ok()) {
    failed_closed(state, now,
                  "HF127 durable transaction outbox reconciliation failed closed: " +
                      summary.error().full_text());
    return;
  }
  // Raised only when the live mempool gained a transaction; nothing here lowers it.
  if (summary->readmitted > 0) mempool_changed.store(true);
}

void deliver_due_records(const config::Config& config, const PendingTxFile& file, uint64_t now,
                         const OutboxWorkerHooks& hooks) {
  size_t passes = 0;
  for (const PendingTxRecord& record : file.txs) {
    // A pass begun while the process stops would only record a cancelled attempt.
    if (passes == kPassesPerTurn || process_stop_token().is_set()) break;
    // Records not yet due are passed over before the count, so they take none of the turn's
    // passes. `now` is fixed for the turn, so a record that falls due during it waits for the
    // next.
    if (chain::is_pool_share_transaction(record.tx) || record.next_delivery_retry_unix > now)
      continue;
    ++passes;
    const std::string txid = hash32_to_hex(record.txid);
    Result<DeliveryReport> report = hooks.pass(config, record.tx);
    if (report.ok()) {
      if (is_delivery_acknowledged(*report)) {
        delivery_line("HF127 transaction delivery acknowledged " + txid + ": " +
                      delivery_counters_line(*report));
      } else if (report->pending_retry) {
        delivery_line("HF127 transaction delivery pending " + txid + ": " +
                      delivery_counters_line(*report));
      }
    } else {
      const Error& e = report.error();
      // A failed pass leaves no report to divide by, so the record's attempt count is itself the
      // exponent: 5 gives 32 s. The failure is stored as one attempt, and the wait runs from the
      // start of the turn.
      const uint64_t retry = saturating_add(now, delivery_backoff_secs(record.delivery_attempts));
      Result<bool> recorded = wallet::record_delivery_attempt(
          config, record.txid, 1, 0, 0, "delivery_error", 0, "", e.message(), false, retry);
      if (recorded.ok()) {
        delivery_line("HF127 transaction delivery error " + txid + ": " + e.full_text() +
                      "; retry scheduled");
      } else {
        delivery_line("HF127 transaction delivery error " + txid + ": " + e.full_text() +
                      "; additionally failed to persist retry state: " +
                      recorded.error().full_text());
      }
    }
    // Also runs after a failed pass, which spaces out the bursts of connections.
    hooks.sleep(kPassPause);
  }
}

}  // namespace

void set_delivery_line_sink_for_tests(DeliveryLineSink sink) {
  std::lock_guard lock(g_line_mutex);
  g_line_sink = std::move(sink);
}

std::vector<std::optional<TxConfirmation>> find_transaction_confirmations(
    const chain::ChainState& chain, std::span<const chain::Hash32> txids) {
  // One entry per requested id, in the same order; an id that is not found keeps an empty entry.
  std::vector<std::optional<TxConfirmation>> found(txids.size());
  // The wanted ids in an open-addressing table at most a quarter full, indexed by the first
  // bytes of the id: a miss, which nearly every transaction of the chain is, costs one or two
  // slot reads beside its txid. Only our own ids occupy slots, so the probe lengths do not
  // depend on what the chain holds.
  size_t slots = 64;
  while (slots < 4 * txids.size()) slots *= 2;
  // With 16 ids the table keeps its 64 slots, with 17 it grows to 128. A power of two lets a bit
  // mask do the work of a remainder.
  std::vector<uint32_t> table(slots, 0);  // position + 1, 0 for empty
  const auto slot_of = [&](const chain::Hash32& id) {
    uint64_t v = 0;
    // Copying the bytes avoids reading the hash through a pointer of another type or alignment.
    std::memcpy(&v, id.data(), sizeof v);
    return static_cast<size_t>(v) & (slots - 1);
  };
  for (size_t i = 0; i < txids.size(); ++i) {
    size_t s = slot_of(txids[i]);
    while (table[s] != 0) s = (s + 1) & (slots - 1);
    // The position is stored plus one, because 0 marks an empty slot and ends a probe.
    table[s] = static_cast<uint32_t>(i + 1);
  }
  size_t open = txids.size();
  const std::vector<chain::Block>& blocks = *chain.blocks;
  const uint32_t tip = chain::chain_tip_height(chain);
  // Block 0 is not searched. The scan goes upwards and ends once every id has been found, so an
  // old transaction costs few blocks and a missing one costs all of them.
  for (size_t height = 1; height < blocks.size() && open > 0; ++height) {
    for (const chain::Transaction& tx : blocks[height].transactions) {
      const chain::Hash32 id = chain::compute_txid(tx);
      for (size_t s = slot_of(id); table[s] != 0; s = (s + 1) & (slots - 1)) {
        const size_t i = table[s] - 1;
        // Probing goes on after a match, so an id requested twice fills both entries. An entry
        // already filled keeps its lower height.
        if (txids[i] != id || found[i]) continue;
        const uint32_t h = static_cast<uint32_t>(height);
        const uint32_t depth = tip >= h ? tip - h : 0;
        // The containing block counts as the first confirmation: tip 100 and height 98 give 3. The
        // check keeps the addition from wrapping to 0.
        found[i] = TxConfirmation{h, depth == UINT32_MAX ? UINT32_MAX : depth + 1};
        --open;
      }
    }
  }
  return found;
}

std::optional<TxConfirmation> find_transaction_confirmations(const chain::ChainState& chain,
                                                             const chain::Hash32& txid) {
  // The list form returns one entry per id, so `front` exists even when the transaction is not
  // found.
  return find_transaction_confirmations(chain, std::span<const chain::Hash32>(&txid, 1)).front();
}

Status check_outbox_accepts(const config::Config& config, const chain::ChainState& chain,
                            const chain::Transaction& tx) {
  if (chain::is_pool_share_transaction(tx)) return {};
  // Runs the same staging step as real recording, so both refuse a full outbox by one rule. The
  // blank label leaves an existing record's label alone.
  Status accepted = wallet::check_pending_tx_update(config, [&](PendingTxFile& file) {
    return stage_outbox_record(file, chain, tx, "");
  });
  if (!accepted.ok()) return std::move(accepted).error().context(std::string(kOutboxPersistContext));
  return {};
}

// Recording comes before sending: if the process ends in between, the worker still finds the
// transaction. A failure to record is an error and nothing is sent, whereas a failed pass after it
// returns 0, since the record stays for later retries.
Result<uint64_t> deliver_transaction_durably(const config::Config& config,
                                             const chain::ChainState& chain,
                                             const chain::Transaction& tx, std::string_view label) {
  if (chain::is_pool_share_transaction(tx)) {
    Result<uint64_t> sent = broadcast_pool_share(config, tx);
    return sent.ok() ? *sent : 0;
  }
  if (Status recorded = record_in_outbox(config, chain, tx, label); !recorded.ok())
    return std::move(recorded).error().context(std::string(kOutboxPersistContext));

  Result<DeliveryReport> report = durable_pass(config, tx);
  if (!report.ok()) {
    delivery_line("HF127 transaction delivery attempt failed; durable retry remains active: " +
                  report.error().full_text());
    return 0;
  }
  const std::string counters = delivery_counters_line(*report);
  delivery_line(is_delivery_acknowledged(*report)
                    ? "HF127 transaction delivery acknowledged: " + counters
                    : "HF127 transaction delivery pending automatic retry: " + counters);
  // Counts acknowledging results even when the acknowledgement rule was not met, so a nonzero
  // value does not prove delivery.
  return acknowledging_results(*report);
}

Result<uint64_t> broadcast_pool_share(const config::Config& config, const chain::Transaction& tx) {
  if (!config.p2p.enabled) return 0;
  if (!chain::is_pool_share_transaction(tx)) {
    // An ordinary transaction goes through a durable pass, which fails unless the outbox already
    // holds its record.
    ORV_ASSIGN_OR_RETURN(DeliveryReport report,
                         run_tx_submit_worker(config, tx, std::nullopt, kPoolShareDestinations, true));
    return acknowledging_results(report);
  }
  ORV_ASSIGN_OR_RETURN(chain::ChainState view, storage::load_chain_snapshot(config));
  ORV_ASSIGN_OR_RETURN(std::vector<std::string> destinations,
                       build_dial_list(config, kPoolShareDestinations));
  uint64_t sent = 0;
  // Peers are served one after another, and an unreachable one is skipped. No answer is read, so
  // the result counts messages written, not acknowledgements.
  for (const std::string& address : destinations) {
    if (is_self_or_quarantined_peer(config, address)) continue;
    Result<platform::TcpSocket> socket = connect_peer(address, kPoolShareTimeout);
    if (!socket.ok()) continue;
    (void)socket->set_send_timeout(kPoolShareTimeout);
    (void)send_local_version(*socket, config, view);
    if (serialize_wire_message(*socket, msg::Tx{tx}).ok()) sent = saturating_add(sent, 1);
  }
  return sent;
}

// Takes records in file order without looking at their retry times. The budget is checked after
// each pass, so a pass begun shortly before 30 s still runs to its end. An error ends the call and
// drops the reports gathered so far, though those passes have already stored their outcomes.
Result<std::vector<DeliveryReport>> relay_pending_outbox(const config::Config& config) {
  const MonotonicInstant start = std::chrono::steady_clock::now();
  ORV_ASSIGN_OR_RETURN(PendingTxFile file, wallet::load_pending_tx_file(config));
  std::vector<DeliveryReport> reports;
  for (const PendingTxRecord& record : file.txs) {
    if (chain::is_pool_share_transaction(record.tx)) continue;
    ORV_ASSIGN_OR_RETURN(DeliveryReport report, durable_pass(config, record.tx));
    reports.push_back(std::move(report));
    if (reports.size() == kPassesPerTurn || std::chrono::steady_clock::now() - start >= kRelayBudget)
      break;
  }
  return reports;
}

Result<OutboxReconcileSummary> reconcile_pending_txs(const config::Config& config,
                                                     const chain::ChainState& chain,
                                                     const MempoolReadmission& readmit) {
  // Held from load to save, so a record added or updated by another holder of this lock cannot be
  // lost when the new list is written.
  ORV_ASSIGN_OR_RETURN(wallet::PendingTxLock lock, wallet::lock_pending_txs(config));
  ORV_ASSIGN_OR_RETURN(PendingTxFile file, wallet::load_pending_tx_file(config));
  // Serialised before anything changes and compared at the end, so a turn that alters nothing
  // writes no file. A differing version or network name also leads to a save.
  const std::string fingerprint = wallet::pending_tx_file_to_json(file, false);
  const uint64_t now = unix_time_now();

  std::vector<chain::Hash32> ids;
  ids.reserve(file.txs.size());
  for (const PendingTxRecord& r : file.txs) ids.push_back(r.txid);
  const auto confirmations = find_transaction_confirmations(chain, ids);
  std::unordered_set<chain::Hash32, chain::SaltedHash32Hasher> in_mempool;
  for (const chain::Transaction& tx : *chain.mempool) in_mempool.insert(chain::compute_txid(tx));

  OutboxReconcileSummary summary;
  const auto count = [](uint64_t& counter) { counter = saturating_add(counter, 1); };
  std::unordered_set<chain::Hash32, chain::SaltedHash32Hasher> seen;
  PendingTxFile next{wallet::kPendingTxFileVersion, config.network.name, {}};
  for (size_t i = 0; i < file.txs.size(); ++i) {
    PendingTxRecord& r = file.txs[i];
    // The first record of a txid wins; a repeated one vanishes from the new list without being
    // counted.
    if (!seen.insert(r.txid).second) continue;
    if (chain::is_pool_share_transaction(r.tx)) {
      count(summary.dropped);
      continue;
    }
    if (confirmations[i]) {
      // This test comes first, so a record with enough confirmations retires whatever its age. One
      // with too few stays and is not offered to the mempool again.
      if (confirmations[i]->confirmations >= r.confirmations_required) {
        count(summary.retired_confirmed);
        continue;
      }
      count(summary.still_pending);
    } else if (in_mempool.contains(r.txid)) {
      count(summary.still_pending);
    } else if ((now > r.created_unix ? now - r.created_unix : 0) > kOutboxMaxAgeSecs) {
      // Age matters only for a transaction found neither in the chain nor in the mempool. A
      // creation time ahead of the clock counts as age 0, so a clock set back drops nothing.
      count(summary.dropped);
      continue;
    } else if (readmit(r.tx).ok()) {
      r.last_rebroadcast_unix = now;
      count(summary.readmitted);
    } else {
      // A refused readmission is not final: the record stays until a later try succeeds, the chain
      // confirms it or it grows too old.
      count(summary.still_pending);
    }
    next.txs.push_back(std::move(r));
  }
  if (wallet::pending_tx_file_to_json(next, false) != fingerprint)
    ORV_TRY(wallet::save_pending_tx_file(config, next));
  return summary;
}

OutboxWorkerHooks real_outbox_worker_hooks() {
  // The pauses end early once the process stops, so shutdown does not wait for them.
  return {[](std::chrono::milliseconds d) { (void)sleep_unless_process_stops(d); },
          [] { return std::chrono::steady_clock::now(); }, durable_pass};
}

void run_tx_outbox_turn(const config::Config& config, CanonicalChain& canonical,
                        std::atomic<bool>& mempool_changed, OutboxWorkerState& state,
                        const OutboxWorkerHooks& hooks) {
  // Reconciling before the file is loaded means that records just retired or dropped are not sent
  // again in this turn.
  reconcile_turn(config, canonical, mempool_changed, state, hooks);
  // Retry times in the file are wall-clock seconds, which keep their meaning after a restart; the
  // intervals in `state` use the monotonic clock.
  const uint64_t now = unix_secs_now();
  Result<PendingTxFile> file = wallet::load_pending_tx_file(config);
  if (!file.ok()) {
    failed_closed(state, hooks.now(),
                  "HF127 durable transaction outbox read failed closed: " + file.error().full_text());
  } else {
    deliver_due_records(config, *file, now, hooks);
  }
  // Runs after a failed read as well, so a broken file does not make the worker spin.
  hooks.sleep(kTurnPause);
}

void run_tx_outbox_worker(config::Config config, std::shared_ptr<CanonicalChain> canonical,
                          std::shared_ptr<std::atomic<bool>> mempool_changed,
                          std::shared_ptr<std::atomic<bool>> stop, OutboxWorkerHooks hooks) {
  // Lives across turns, since it carries the times that space out reconciliations and failure
  // lines.
  OutboxWorkerState state;
  // Either signal ends the worker, but only between turns; within a turn the process stop also
  // halts further passes.
  while (!stop->load() && !process_stop_token().is_set()) {
    // Nothing may end the worker: a failed turn is reported and the next one follows.
    try {
      run_tx_outbox_turn(config, *canonical, *mempool_changed, state, hooks);
    } catch (const std::exception& e) {
      delivery_line(std::string("HF127 durable transaction outbox turn failed: ") + e.what());
      // An exception skips the pause at the end of the turn, so it is made up for here.
      hooks.sleep(kTurnPause);
    }
  }
}

}  // namespace orv::p2p
