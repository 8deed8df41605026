/*
 * Drives a running node in repeated passes over state it shares with the session threads. Each
 * pass dials peers, takes in what was committed to storage, saves a changed mempool, relays
 * transactions, starts background workers and reports status. Reconciling comes before saving
 * because it yields the committed identity that a save must still find in storage; a save that
 * finds another one reconciles and tries again. The shared dirty flag carries unsaved changes from
 * pass to pass, and timers hold back the slower tasks. Chain data is copied under its mutex and
 * committed after the mutex is released.
 */
#include "p2p/node/node_loop.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "mempool/admission.h"
#include "mempool/committed_mempool.h"
#include "p2p/node/reconcile.h"
#include "p2p/peers/dial_candidates.h"
#include "p2p/relay/diffusion.h"
#include "p2p/relay/pending_block_retry.h"
#include "p2p/session/local_version.h"
#include "platform/thread.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/data_dir.h"
#include "storage/load_chain.h"
#include "storage/maintenance_schedule.h"
#include "storage/storage_mutex.h"

namespace orv::p2p {
namespace {

// The sleep between passes is cut into pieces of this length, so a stop is noticed without waiting
// for the whole sleep.
constexpr std::chrono::milliseconds kStopPoll{200};

void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void print_error_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Clears a worker's process-wide flag however its body ends.
struct ClearFlagOnExit {
  std::atomic<bool>& flag;
  ~ClearFlagOnExit() { flag.store(false, std::memory_order_release); }
};

// Sorting a copy lets two mempools be compared by content, whatever order their indexes hold, and
// leaves the index itself untouched.
std::vector<chain::Hash32> sorted_txids(chain::ChainState& chain) {
  std::vector<chain::Hash32> txids = mempool::ensure_mempool_index(chain).txids;
  std::sort(txids.begin(), txids.end());
  return txids;
}

// The lock of a handle the loop cannot work without: a poisoned one ends the process, as a
// panic of the loop thread would.
PoisonMutex::Guard lock_or_die(PoisonMutex& mutex, const char* name) {
  Result<PoisonMutex::Guard> guard = mutex.lock();
  if (!guard.ok()) {
    std::fprintf(stderr, "%s mutex poisoned\n", name);
    std::abort();
  }
  return std::move(guard).value();
}

}  // namespace

// One flag for the whole process, so two loops in the same process can't both run a catch-up.
// Being static, it also outlives the worker threads that refer to it.
std::atomic<bool>& auto_catchup_running() {
  static std::atomic<bool> running{false};
  return running;
}

Result<bool> commit_if_still(const config::Config& config, const chain::ChainState& copy,
                             const std::optional<storage::ZadCommitSummary>& expected) {
  {
    ORV_ASSIGN_OR_RETURN(storage::StorageGuard guard, storage::lock_storage_mutex());
    ORV_ASSIGN_OR_RETURN(std::optional<storage::ZadCommitSummary> committed, storage::read_zad_identity(config));
    // Two empty identities are equal as well: a directory without a commit passes this test, skips
    // the guarded commit and reaches the plain save below.
    if (committed != expected) return false;
    if (committed) {
      // Checked again under the writer lock: another process may commit in between.
      ORV_ASSIGN_OR_RETURN(std::optional<storage::ZadCommitSummary> written,
                           storage::commit_chain_over_identity(
                               config, storage::data_dir_paths(config.node.data_dir), copy, *committed));
      if (!written) return false;
      mempool::note_own_commit(config, *written);
    }
  }
  // No engine yet: nothing committed can be dropped, the ordinary save creates it.
  if (!expected) {
    ORV_TRY(storage::save_chain(config, copy));
    return true;
  }
  // Reached only after the guarded commit succeeded, and after the storage guard of the inner
  // block was released.
  storage::publish_live_chain(config, copy);
  storage::schedule_storage_maintenance(config);
  return true;
}

LoopSeams node_loop_seams(const config::Config& config, const NodeHandles& handles) {
  LoopSeams seams;
  seams.collect_candidates = collect_dial_candidates;
  // The seams capture copies of the configuration and the handles, whose shared pointers keep the
  // state alive for as long as a seam exists.
  seams.start_outbound = [config, handles](const std::string& address) {
    return start_outbound_worker(address, config, handles.sessions, handles.dial_state,
                                 handles.outbound_sessions);
  };
  seams.relay = [config](std::vector<chain::Transaction> txs, uint64_t fan_out) {
    process_diffusion().relay_transactions(config, std::move(txs), "", fan_out);
  };
  seams.block_retry = [config, live = handles.live_chain] { run_pending_block_retry(config, *live); };
  seams.print_stdout = print_line;
  return seams;
}

// An interval of 0 gives 1 second, 2 stays 2, and 10 gives 3. The lower bound keeps the loop from
// spinning, the upper one keeps the timers below reasonably punctual.
std::chrono::seconds loop_sleep(const config::Config& config) {
  return std::chrono::seconds(std::min<uint64_t>(std::max<uint64_t>(config.p2p.connect_interval_secs, 1), 3));
}

NodeLoop::NodeLoop(config::Config config, NodeHandles handles, LoopSeams seams,
                   std::vector<std::string> dial_candidates)
    : config_(std::move(config)),
      h_(std::move(handles)),
      seams_(std::move(seams)),
      dial_candidates_(std::move(dial_candidates)) {
  // Callers may leave these seams empty; the loop calls them without a test, so they are filled
  // here. The relay and the worker bodies may stay empty and are tested where they are used.
  if (!seams_.print_stdout) seams_.print_stdout = print_line;
  if (!seams_.print_stderr) seams_.print_stderr = print_error_line;
  if (!seams_.start_worker) seams_.start_worker = platform::spawn_background_thread;
  // Dial refresh and the mempool save wait their first interval; the other tasks run in the
  // first pass (an unset timer is due at once).
  const MonotonicInstant start = seams_.now();
  dial_refresh_ = start;
  mempool_save_ = start;
}

bool NodeLoop::elapsed(const Timer& timer, std::chrono::seconds interval, MonotonicInstant now) {
  // The cast drops fractions: after 2.9 seconds a 3 second interval has not elapsed, at exactly 3
  // seconds it has.
  return !timer || std::chrono::duration_cast<std::chrono::seconds>(now - *timer) >= interval;
}

bool NodeLoop::due(Timer& timer, std::chrono::seconds interval, MonotonicInstant now) {
  if (!elapsed(timer, interval, now)) return false;
  // The timer restarts from now, not from the missed due time, so a slow pass is not followed by a
  // burst of catch-up runs.
  timer = now;
  return true;
}

// Refreshes the candidates when the list is empty or the interval is over, then starts workers for
// those that are neither this node, quarantined, connected, in flight nor backing off.
void NodeLoop::dial(MonotonicInstant now) {
  if (dial_candidates_.empty() || due(dial_refresh_, kDialRefreshInterval, now)) {
    // An empty list short-circuits the call to due, so the timer has to be moved here for that
    // case.
    dial_refresh_ = now;
    Result<std::vector<std::string>> fresh = seams_.collect_candidates(config_);
    if (fresh.ok()) {
      dial_candidates_ = std::move(fresh).value();
      // A few addresses peers told of get their chance; one that answers becomes known.
      if (Result<std::vector<std::string>> heard = take_heard_dial_candidates(*h_.peer_set, kHeardDialsPerRefresh);
          heard.ok()) {
        for (const std::string& a : *heard) admit_dial_candidate(config_, a, dial_candidates_);
      }
    } else {
      // When collecting fails, the addresses already in the peer set serve instead. If its mutex
      // is poisoned the list stays empty, and the next pass collects again.
      dial_candidates_.clear();
      if (Result<PoisonMutex::Guard> guard = h_.peer_set->mutex.lock(); guard.ok())
        dial_candidates_.assign(h_.peer_set->addresses.begin(), h_.peer_set->addresses.end());
    }
  }
  const std::vector<std::string> candidates = dial_candidates_;
  const uint64_t max = config_.p2p.max_outbound_peers;
  const uint64_t running = h_.outbound_sessions->load();
  // With a maximum of 8, 1 running session allows 4 dials and 6 allow 2. At or over the maximum
  // the answer is 0, which also avoids wrapping the unsigned subtraction.
  size_t allowed = running >= max ? 0 : static_cast<size_t>(std::min<uint64_t>(max - running, kDialsPerPass));
  for (const std::string& address : candidates) {
    if (allowed == 0) break;
    if (is_self_or_quarantined_peer(config_, address)) continue;
    {
      Result<PoisonMutex::Guard> guard = h_.sessions.active_peers->mutex.lock();
      if (guard.ok() && h_.sessions.active_peers->addresses.count(address) > 0) continue;
    }
    {
      // The test and the in_flight mark happen under one lock, so an address can't be claimed
      // twice. A new address gets the current time as its next attempt and is therefore due at
      // once.
      PoisonMutex::Guard guard = lock_dial_states(*h_.dial_state);
      auto [it, inserted] = h_.dial_state->entries.try_emplace(address);
      if (inserted) it->second.next_attempt = now;
      if (it->second.in_flight || it->second.next_attempt > now) continue;
      it->second.in_flight = true;
    }
    // A start that fails uses up its place too, so a pass makes no more attempts than allowed when
    // threads can't be created.
    --allowed;
    // Counted before the start, so that the new worker is already included while it begins to run;
    // a failed start takes the count back below.
    h_.outbound_sessions->fetch_add(1);
    Status started = seams_.start_outbound(address);
    if (started.ok()) continue;
    h_.outbound_sessions->fetch_sub(1);
    {
      // The lock was not held during the start, so the entry is looked up again. Clearing
      // in_flight makes the address eligible later; without it the address would never be dialed
      // again.
      PoisonMutex::Guard guard = lock_dial_states(*h_.dial_state);
      DialState& entry = h_.dial_state->entries[address];
      entry.in_flight = false;
      // Stops at the largest value, since wrapping to 0 would make a long-failing address look
      // fresh to the back-off.
      if (entry.failures < UINT32_MAX) ++entry.failures;
      entry.next_attempt = seams_.now() + dial_backoff(entry.failures);
    }
    seams_.print_stderr(
        fmt::format("p2p outbound worker allocation failed for {}: {}", address, started.error().full_text()));
  }
}

std::vector<chain::Transaction> NodeLoop::select_for_relay(MonotonicInstant now) {
  if (!due(relay_selection_, kRelaySelectionInterval, now)) return {};
  // The mempool is shared with other threads, so the selection runs under the chain mutex; a
  // poisoned mutex ends the process.
  PoisonMutex::Guard guard = lock_or_die(h_.live_chain->mutex, "chain");
  return select_relay_transactions(config_, *h_.live_chain->chain.mempool, kRelaySelectionLimit);
}

// Saves a copy of the live chain if storage still holds the identity last synced. Callers clear
// the dirty flag first, so each path that leaves something unsaved has to set it again. The second
// attempt exists for the case where another writer committed in between; losing twice leaves the
// work to a later pass.
void NodeLoop::coalesced_save() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    chain::ChainState copy;
    {
      PoisonMutex::TryState state;
      // The save never waits for the chain mutex. If another thread holds it, the flag is set
      // again and a later save takes over.
      std::optional<PoisonMutex::Guard> guard = h_.live_chain->mutex.try_lock(&state);
      if (!guard) {
        h_.mempool_dirty->store(true);
        return;
      }
      copy = h_.live_chain->chain;
    }
    Result<bool> committed = seams_.commit(config_, copy, synced_identity_);
    if (!committed.ok()) {
      h_.mempool_dirty->store(true);
      seams_.print_stderr(fmt::format("HF124 coalesced mempool persistence failed: {}", committed.error().full_text()));
      return;
    }
    if (!*committed) {
      // Another writer committed since the live chain last took in the committed state:
      // take that in first, then save a fresh copy.
      ReconcileOutcome outcome = reconcile_committed_state(config_, *h_.live_chain);
      synced_identity_ = outcome.synced_identity;
      if (!outcome.relay.empty() && seams_.relay) seams_.relay(std::move(outcome.relay), 8);
      continue;
    }
    // The live chain could change while the copy was being committed. A different tip or
    // transaction set means there is newer state to save, and a busy mutex is treated the same way
    // because nothing can be compared.
    std::optional<PoisonMutex::Guard> guard = h_.live_chain->mutex.try_lock();
    if (!guard || chain::chain_tip_hash(h_.live_chain->chain) != chain::chain_tip_hash(copy) ||
        sorted_txids(h_.live_chain->chain) != sorted_txids(copy)) {
      h_.mempool_dirty->store(true);
    }
    // The commit itself moved the identity. Keeping the old one would make the next
    // commit_if_still refuse this node's own work.
    if (Result<std::optional<storage::ZadCommitSummary>> id = storage::read_zad_identity(config_); id.ok())
      synced_identity_ = *id;
    return;
  }
  h_.mempool_dirty->store(true);
}

bool NodeLoop::start_one_worker(std::atomic<bool>& running, const char* name, std::function<void()> body,
                                const char* what) {
  // The exchange tests and claims the flag in one step, so of two callers only one starts a
  // worker. From then on the flag is cleared by the worker's exit, or below when no thread came
  // up. The lambda holds the flag by reference, so the flag must outlive the thread.
  if (running.exchange(true)) return false;
  Status started = seams_.start_worker(name, [&running, body = std::move(body)] {
    ClearFlagOnExit clear{running};
    try {
      body();
    } catch (const std::exception&) {
      // Nothing may leave the thread; the next due pass starts another.
    }
  });
  if (started.ok()) return true;
  running.store(false);
  seams_.print_stderr(fmt::format("{} worker allocation failed: {}", what, started.error().full_text()));
  return false;
}

void NodeLoop::start_workers(MonotonicInstant now) {
  // The timer is moved before the flag is looked at: if the previous worker still runs, this turn
  // is lost and the next try comes a full interval later. The same holds for the catch-up below.
  if (due(block_retry_, kBlockRetryInterval, now) && seams_.block_retry)
    start_one_worker(block_retry_running(), "orv-block-retry", seams_.block_retry, "pending block retry");
  if (due(auto_catchup_, kAutoCatchupInterval, now) && seams_.auto_catchup) {
    // The run is cancelled when the node or the process stops, so that neither waits for its
    // whole budget.
    auto body = [catch_up = seams_.auto_catchup, config = config_, stop = h_.sessions.stop] {
      // The node's token goes second: a body that installs the process token as its first
      // keeps inheriting it.
      OperationScope scope(OperationContext{std::nullopt, process_stop_token(), stop});
      catch_up(config);
    };
    start_one_worker(auto_catchup_running(), "orv-auto-catchup", std::move(body), "auto-catchup");
  }
}

// Takes the three mutexes one after another, never two together, so it adds no lock order to
// respect. The figures may therefore stem from slightly different moments. Printing happens after
// all three are released.
void NodeLoop::print_status(MonotonicInstant now) {
  if (!due(status_, kStatusInterval, now)) return;
  uint32_t height = 0;
  chain::Hash32 tip{};
  size_t mempool = 0;
  {
    PoisonMutex::Guard guard = lock_or_die(h_.live_chain->mutex, "chain");
    height = chain::chain_tip_height(h_.live_chain->chain);
    tip = chain::chain_tip_hash(h_.live_chain->chain);
    mempool = h_.live_chain->chain.mempool->size();
  }
  size_t peers = 0;
  {
    PoisonMutex::Guard guard = lock_or_die(h_.peer_set->mutex, "peer");
    peers = h_.peer_set->addresses.size();
  }
  size_t active = 0;
  {
    PoisonMutex::Guard guard = lock_or_die(h_.sessions.active_peers->mutex, "active peer");
    active = h_.sessions.active_peers->addresses.size();
  }
  std::string line = fmt::format("p2p status height={} tip={} mempool={} peers={} active={}", height,
                                 chain::hash32_to_hex(tip), mempool, peers, active);
  // Until a commit succeeds again the node keeps nothing new: the operator must see why.
  if (std::optional<std::string> failure =
          storage::last_commit_failure(storage::data_dir_paths(config_.node.data_dir)))
    line += " commit_failed=" + *failure;
  seams_.print_stdout(line);
}

void NodeLoop::save_peer_registry(bool force) {
  const std::shared_ptr<PeerRecords>& records = h_.sessions.peers.records;
  if (!records) return;
  // save_registry is called with the registry mutex held. A poisoned mutex skips the save without
  // a message, so peer records alone don't stop the node.
  Result<PoisonMutex::Guard> guard = records->registry_mutex().lock();
  if (!guard.ok()) return;
  if (Status saved = records->save_registry(config_, force); !saved.ok())
    seams_.print_stderr(fmt::format("peer registry save failed: {}", saved.error().full_text()));
}

void NodeLoop::run_pass() {
  const MonotonicInstant now = seams_.now();
  dial(now);
  // Records the sessions took in while no further message came to write them.
  save_peer_registry(false);

  ReconcileOutcome reconciled = reconcile_committed_state(config_, *h_.live_chain);
  // This identity is what coalesced_save will expect in storage, so it has to be taken over before
  // the save below.
  synced_identity_ = reconciled.synced_identity;
  if (reconciled.mark_dirty) h_.mempool_dirty->store(true);

  std::vector<chain::Transaction> selection = select_for_relay(now);

  // The timer only moves when a save runs, so a change right after an idle interval is
  // written in the next pass.
  if (elapsed(mempool_save_, kMempoolSaveInterval, now) && h_.mempool_dirty->exchange(false)) {
    mempool_save_ = now;
    coalesced_save();
  }

  std::vector<chain::Transaction> joined;
  std::unordered_set<chain::Hash32, chain::SaltedHash32Hasher> seen;
  // Reconciled transactions go first and win over duplicates in the periodic selection. The joined
  // list then passes through the selection again, so that both sources together share one limit.
  for (auto* list : {&reconciled.relay, &selection})
    for (chain::Transaction& tx : *list)
      if (seen.insert(chain::compute_txid(tx)).second) joined.push_back(std::move(tx));
  std::vector<chain::Transaction> relay = select_relay_transactions(config_, joined, kRelaySelectionLimit);
  if (!relay.empty() && seams_.relay) {
    // A maximum of 2 outbound peers still gives a fan-out of 4, 6 gives 6, and 20 gives 8.
    const uint64_t fan_out = std::min<uint64_t>(std::max<uint64_t>(config_.p2p.max_outbound_peers, 4), 8);
    seams_.relay(std::move(relay), fan_out);
  }

  start_workers(now);
  print_status(now);
}

void NodeLoop::run(const CancelToken& stop) {
  while (!stop.is_set()) {
    run_pass();
    // The sleep uses the real clock, not the now seam, so a replaced clock affects the timers but
    // not this wait. A pass already under way is finished before stop is looked at again.
    const MonotonicInstant until = std::chrono::steady_clock::now() + loop_sleep(config_);
    while (!stop.is_set() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(kStopPoll);
  }
}

void NodeLoop::flush_dirty_mempool() {
  // Ignores the save interval, unlike run_pass; with the flag clear nothing is written.
  if (h_.mempool_dirty->exchange(false)) coalesced_save();
}

void NodeLoop::flush_peer_registry() { save_peer_registry(true); }

}  // namespace orv::p2p
