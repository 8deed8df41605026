/*
 * Sends one transaction to a set of destinations in parallel and decides from their answers
 * whether it counts as delivered. A pass first deals with the cases that dial nobody, then starts
 * one thread per destination, gathers results from a channel until the acknowledgement rule holds
 * or time ends, and for a durable pass writes the outcome and the next retry time to the outbox
 * record. The report is the state that ties the steps together: the attempt counts must be set
 * before collection starts, and the rule, the recorded status and the counters line are all
 * derived from it.
 */
#include "p2p/delivery/delivery.h"

#include <algorithm>
#include <thread>

#include "chain/transaction_rules.h"
#include "mempool/admission.h"
#include "p2p/peers/peer_targets.h"
#include "p2p/session/local_version.h"
#include "p2p/transport/handshake.h"
#include "platform/tcp.h"
#include "platform/thread.h"
#include "records/hashing.h"
#include "storage/readonly_load.h"
#include "util/clock.h"
#include "util/text.h"
#include "wallet/outbox.h"

namespace orv::p2p {
namespace {

using wallet::saturating_add;

// A "legacy_sent" result is left out, so it never counts toward the acknowledgement rule.
bool is_acknowledging_status(std::string_view status) {
  return status == "accepted" || status == "already_known" || status == "already_confirmed";
}

// The status alone is not enough here: the result must also have come over the "ack" transport.
bool is_explicit_ack(const PeerResult& r) {
  return r.transport == "ack" && is_acknowledging_status(r.status);
}

// Height and hash are read from the same chain view, so they describe one block.
struct LocalTip {
  uint32_t height = 0;
  std::string hash;
};

LocalTip local_tip(const chain::ChainState& chain) {
  return {chain::chain_tip_height(chain), hash32_to_hex(chain::chain_tip_hash(chain))};
}

// The outcome of a pass: the first match of official acks, any acks, official rejections,
// any rejections.
const PeerResult* recorded_result(const DeliveryReport& report) {
  // Acknowledgements go before rejections, and official peers before others within each kind. An
  // official rejection beside a direct "accepted" is therefore recorded as "accepted". If the pass
  // saw neither kind, the result is null and the caller falls back to its own status.
  const auto find = [&](bool official_only, bool (*status_matches)(std::string_view)) {
    for (const PeerResult& r : report.peer_results)
      if ((!official_only || r.official) && status_matches(r.status)) return &r;
    // The cast gives both returns of the lambda the same type, which return type deduction
    // demands.
    return static_cast<const PeerResult*>(nullptr);
  };
  const auto rejected = [](std::string_view s) { return s == "rejected"; };
  for (const PeerResult* r : {find(true, is_acknowledging_status), find(false, is_acknowledging_status),
                              find(true, rejected), find(false, rejected)})
    if (r != nullptr) return r;
  return nullptr;
}

std::string rejection_reasons(const DeliveryReport& report) {
  std::string out;
  size_t taken = 0;
  for (const PeerResult& r : report.peer_results) {
    // Eight reasons at most keep the stored text short. Peers with a blank reason are skipped
    // before the count, so they use up no place; two entries read "a: x | b: y".
    if (taken == 8) break;
    if (trim_white_space(r.reason).empty()) continue;
    if (taken++ > 0) out += " | ";
    out += r.peer + ": " + r.reason;
  }
  return out;
}

// Must run on the final list: `attempts` ends the collection loop and is the base of the timed-out
// count, and `official_attempts` decides whether a single direct acknowledgement can be enough.
void count_destinations(const config::Config& config, const std::vector<std::string>& list,
                        DeliveryReport& report) {
  report.attempts = list.size();
  report.official_attempts = static_cast<uint64_t>(std::count_if(
      list.begin(), list.end(), [&](const std::string& a) { return is_official_destination(config, a); }));
}

}  // namespace

void tally_delivery_ack(DeliveryReport& report, const PeerResult& result) {
  const std::string& s = result.status;
  // Anything but a transport error means the peer was reached, so a status unknown to the branches
  // below still raises `connected`.
  if (s != "transport_error") {
    report.connected = saturating_add(report.connected, 1);
    if (is_acknowledging_status(s)) {
      report.acknowledgements = saturating_add(report.acknowledgements, 1);
      if (result.official)
        report.official_acknowledgements = saturating_add(report.official_acknowledgements, 1);
      // The last branch can only be "already_confirmed", because the enclosing condition admits
      // just three statuses.
      uint64_t& counter = s == "accepted"        ? report.accepted
                          : s == "already_known" ? report.already_known
                                                 : report.already_confirmed;
      counter = saturating_add(counter, 1);
    } else if (s == "rejected") {
      report.rejected = saturating_add(report.rejected, 1);
    } else if (s == "legacy_sent") {
      report.legacy_sent = saturating_add(report.legacy_sent, 1);
    }
  }
  // Transport errors are kept as well. The distinct counts, the recorded outcome and the joined
  // reasons are read from this list, not from the counters.
  report.peer_results.push_back(result);
}

uint64_t count_distinct_acks(const std::vector<PeerResult>& results, AckClass cls) {
  std::vector<std::string> seen;
  for (const PeerResult& r : results) {
    if (!is_explicit_ack(r)) continue;
    if (cls == AckClass::kDirectPeers && r.official) continue;
    if (cls == AckClass::kOfficial && !r.official) continue;
    std::string peer = strip_tcp_scheme(r.peer);
    if (std::find(seen.begin(), seen.end(), peer) == seen.end()) seen.push_back(std::move(peer));
  }
  return seen.size();
}

// An official acknowledgement is judged by status alone, the other two ways need explicit ones.
// With official destinations in the pass that stay silent, one direct acknowledgement does not
// suffice but two distinct ones do; with no official destination, one is enough.
bool is_delivery_acknowledged(const DeliveryReport& report) {
  if (report.official_acknowledgements > 0) return true;
  if (count_distinct_acks(report.peer_results, AckClass::kDirectPeers) >= 2) return true;
  return report.official_attempts == 0 &&
         count_distinct_acks(report.peer_results, AckClass::kAll) >= 1;
}

uint64_t acknowledging_results(const DeliveryReport& report) {
  return saturating_add(saturating_add(report.accepted, report.already_known),
                        report.already_confirmed);
}

std::string delivery_counters_line(const DeliveryReport& r) {
  const auto n = [](uint64_t v) { return std::to_string(v); };
  return "acknowledged=" + n(acknowledging_results(r)) +
         " official_acknowledged=" + n(r.official_acknowledgements) +
         " direct_ack_peers=" + n(count_distinct_acks(r.peer_results, AckClass::kDirectPeers)) +
         " accepted=" + n(r.accepted) + " already_known=" + n(r.already_known) +
         " already_confirmed=" + n(r.already_confirmed) + " rejected=" + n(r.rejected) +
         " legacy_sent=" + n(r.legacy_sent) + " timed_out=" + n(r.timed_out) +
         " attempts=" + n(r.attempts) + " official_attempts=" + n(r.official_attempts);
}

uint64_t delivery_backoff_secs(uint64_t q) {
  // The exponent is capped before the shift, so a huge `q` cannot shift past 64 bits. Examples: 0
  // gives 2 s, 3 gives 8 s, 8 and above give 256 s.
  const uint64_t exponent = std::min<uint64_t>(q, 8);
  return std::min<uint64_t>(300, std::max<uint64_t>(2, uint64_t{1} << exponent));
}

Status persist_delivery_report(const config::Config& config, const chain::Hash32& txid,
                               uint64_t prior_attempts, uint32_t height, std::string_view tip,
                               const DeliveryReport& report) {
  // These defaults hold when no peer acknowledged or rejected: the record then shows our own tip.
  // Otherwise the chosen peer's height and tip hash replace them.
  std::string status = "pending_retry";
  std::string ack_tip(tip);
  uint32_t ack_height = height;
  if (const PeerResult* r = recorded_result(report)) {
    status = r->status;
    ack_height = r->height;
    ack_tip = r->tip_hash;
  }
  // A clock before 1970 is raised to 0, since the cast would turn a negative value into a huge
  // one.
  const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(wall_clock()->now_unix_secs(), 0));
  const bool delivered = is_delivery_acknowledged(report);
  // `prior_attempts` counts destinations, so dividing by this pass's count estimates the passes
  // already made: 48 earlier attempts at 16 a pass give 3, hence 8 s. The lower bound of 1 avoids
  // dividing by zero when nobody was dialled. A delivered record also gets a retry time, 300 s
  // ahead, because acknowledgement does not remove it from the outbox.
  const uint64_t wait =
      delivered ? kDeliveredRetrySecs
                : delivery_backoff_secs(prior_attempts / std::max<uint64_t>(report.attempts, 1));
  ORV_ASSIGN_OR_RETURN(
      bool found,
      wallet::record_delivery_attempt(config, txid, report.attempts, report.acknowledgements,
                                      report.official_acknowledgements, status, ack_height,
                                      ack_tip, rejection_reasons(report), delivered,
                                      saturating_add(now, wait)));
  if (!found)
    return Error("durable transaction delivery record disappeared before report persistence: " +
                 hash32_to_hex(txid));
  return {};
}

Result<DeliveryReport> run_tx_submit_worker(const config::Config& config,
                                            const chain::Transaction& tx,
                                            std::optional<std::string> except_address,
                                            size_t limit, bool durable) {
  // The budget starts before the files are loaded and the dial list is built, so slow preparation
  // shortens the time left for peers.
  const MonotonicInstant pass_deadline = std::chrono::steady_clock::now() + kDeliveryPassBudget;
  // Without a caller's second token the process stop token takes its place, so a pass run in
  // the background ends its collection (and its threads their waits) once the process stops.
  OperationContext request{pass_deadline, std::nullopt, std::nullopt};
  if (!current_operation_context().second_cancel_token) request.second_cancel_token = process_stop_token();
  OperationScope scope(request);
  // Read back after the scope opens, because the request itself carries no first token: one found
  // here was set by a caller, and it selects joined threads further down.
  const OperationContext context = current_operation_context();

  const chain::Hash32 txid = chain::compute_txid(tx);
  DeliveryReport report;
  report.txid = hash32_to_hex(txid);
  // Shares never enter the outbox: nothing to look up, nothing to persist.
  if (chain::is_pool_share_transaction(tx)) return report;

  uint64_t prior_attempts = 0;
  if (durable) {
    // Checked before any peer is contacted, so a durable pass does not send a transaction whose
    // outcome it could not store.
    ORV_ASSIGN_OR_RETURN(wallet::PendingTxFile outbox, wallet::load_pending_tx_file(config));
    auto record = std::find_if(outbox.txs.begin(), outbox.txs.end(),
                               [&](const wallet::PendingTxRecord& r) { return r.txid == txid; });
    if (record == outbox.txs.end())
      return Error("durable transaction delivery record missing before relay: " + report.txid);
    prior_attempts = record->delivery_attempts;
  }
  // The common end of passes that dial nobody. A durable one still gets a new retry time, and as
  // `attempts` is 0 the backoff uses the prior count itself: 3 gives 8 s.
  const auto finish_unsent = [&](uint32_t height, std::string_view tip) -> Result<DeliveryReport> {
    report.pending_retry = durable;
    if (durable) ORV_TRY(persist_delivery_report(config, txid, prior_attempts, height, tip, report));
    return report;
  };

  if (!config.p2p.enabled) return finish_unsent(0, "");
  if (Status policy = mempool::check_vuk_sale_mempool_policy(tx.outputs, config); !policy.ok()) {
    // Our own refusal is tallied like a peer's so that its reason reaches the outbox record. The
    // tally also raises `connected`, which is set back to 0 because no peer was reached.
    PeerResult local;
    local.status = "rejected";
    local.reason = policy.error().message();
    tally_delivery_ack(report, local);
    report.connected = 0;
    return finish_unsent(0, "");
  }

  std::optional<chain::ChainState> view = storage::snapshot_live_chain(config.node.data_dir);
  // Without a snapshot of a live chain the state is loaded from storage instead.
  if (!view) {
    ORV_ASSIGN_OR_RETURN(chain::ChainState loaded, storage::load_chain_snapshot(config));
    view = std::move(loaded);
  }
  const LocalTip tip = local_tip(*view);

  ORV_ASSIGN_OR_RETURN(std::vector<std::string> destinations, build_dial_list(config, limit));
  // The exclusion comes after the list is cut to `limit`, so such a pass may dial one destination
  // fewer.
  if (except_address) {
    const std::string excluded = strip_tcp_scheme(*except_address);
    if (!excluded.empty())
      std::erase_if(destinations, [&](const std::string& a) { return strip_tcp_scheme(a) == excluded; });
  }
  count_destinations(config, destinations, report);
  if (destinations.empty()) return finish_unsent(tip.height, tip.hash);

  // Launch: one thread per destination; with a caller's first token the pass joins them and
  // its stop flag cuts their waits, else they run on in the background (joined at process
  // exit, whose stop cuts their waits) and a late result is dropped.
  const CancelToken stop;
  const bool join = context.first_cancel_token.has_value();
  const OperationContext thread_context{
      context.deadline, context.first_cancel_token,
      join ? std::optional<CancelToken>(stop) : context.second_cancel_token};
  // Background threads can outlive this call and the caller's reference, so they share a copy of
  // the configuration.
  auto shared_config = std::make_shared<const config::Config>(config);
  auto [sender, receiver] = PeerResultChannel::make(destinations.size());
  std::vector<std::thread> kept;
  for (const std::string& address : destinations) {
    TxSubmitTask task{shared_config, address, tx, kDeliveryConnectTimeout, *view, thread_context};
    PeerResultChannel::Sender thread_sender = sender;
    auto body = [task = std::move(task), thread_sender = std::move(thread_sender)]() mutable {
      submit_transaction_to_peer(std::move(task), std::move(thread_sender));
    };
    Status started;
    if (join) {
      Result<std::thread> thread = platform::spawn_named_thread("orv-tx-submit", std::move(body));
      if (thread.ok()) kept.push_back(std::move(thread).value());
      else started = std::move(thread).error();
    } else {
      started = platform::spawn_background_thread("orv-tx-submit", std::move(body));
    }
    if (!started.ok()) {
      // A thread that could not start is answered for here. Otherwise the loop below would wait
      // for a result that never comes and then count it as timed out.
      sender.send(PeerResult{address, is_official_destination(config, address), "spawn_error",
                             "transport_error", 0, "",
                             "could not allocate tx-submit worker: " + started.error().message()});
      continue;
    }
  }
  // Drops this function's own sender. While it lives the channel stays connected, and the loop
  // could not notice that the last thread has gone.
  sender.reset();

  // Collect until the rule is met, everyone answered or time runs out.
  uint64_t results = 0;
  while (results < report.attempts) {
    if (std::chrono::steady_clock::now() >= *thread_context.deadline) break;
    Result<std::chrono::nanoseconds> remaining = operation_time_remaining(*thread_context.deadline);
    if (!remaining.ok()) break;
    // Waiting in slices of at most 200 ms lets the loop look again at the time left and at the
    // channel while peers stay silent.
    std::optional<PeerResult> result =
        receiver.receive_for(std::min<std::chrono::nanoseconds>(*remaining, std::chrono::milliseconds(200)));
    if (result) {
      ++results;
      tally_delivery_ack(report, *result);
      if (is_delivery_acknowledged(report)) break;
      continue;
    }
    if (receiver.disconnected()) break;
  }

  // The order matters: the stop flag cuts the waits of joined threads, the joins then end soon,
  // and only afterwards can the channel hold their last results. For background threads the drain
  // takes just what has already arrived.
  stop.set();
  for (std::thread& t : kept) t.join();
  while (std::optional<PeerResult> late = receiver.try_receive()) {
    ++results;
    tally_delivery_ack(report, *late);
  }

  // Applies only to an unacknowledged pass: 16 attempts with 10 results give 6. After an early
  // stop the missing answers are not timeouts.
  if (!is_delivery_acknowledged(report) && report.attempts > results)
    report.timed_out = report.attempts - results;
  report.pending_retry = durable && !is_delivery_acknowledged(report);
  // Comes after the drain, so late answers also shape the stored status and retry time.
  if (durable) ORV_TRY(persist_delivery_report(config, txid, prior_attempts, tip.height, tip.hash, report));
  return report;
}

// The arguments are taken by value, so the thread owns them for its whole life.
void tx_submit_worker_thread(config::Config config, chain::Transaction tx, std::string address) {
  (void)run_tx_submit_worker(config, tx, std::move(address), 8, false);
}

}  // namespace orv::p2p
