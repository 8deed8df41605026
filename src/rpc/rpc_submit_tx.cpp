/*
 * Takes a submitted transaction from request body to mempool, outbox and peers. The handler parses
 * the body, asks whether the outbox would take the record, admits the transaction under the chain
 * lock, writes the outbox record and then runs one delivery pass. This order decides the answers:
 * before admission a refusal means that nothing was kept, while after it the transaction is saved
 * and later trouble is reported inside a 200. The chain is copied out for the outbox work, so
 * neither file nor network steps there hold the chain lock.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chain/records_json.h"
#include "chain/transaction_rules.h"
#include "mempool/admission.h"
#include "mempool/committed_mempool.h"
#include "p2p/delivery/delivery_outbox.h"
#include "p2p/relay/relay_quorum.h"
#include "records/hashing.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_submit.h"
#include "storage/commit.h"
#include "storage/live_registry.h"
#include "util/clock.h"
#include "util/json_reader.h"
#include "util/warning.h"
#include "wallet/outbox.h"

namespace orv::rpc {
namespace {

constexpr const char* kRpcSubmitLabel = "rpc-submit-transaction";

// The transaction member's text, or the whole body; nothing when the body is not one JSON
// value.
std::optional<std::string> transaction_text(std::string_view body) {
  JsonReader reader(body);
  Result<JsonKind> kind = reader.peek_kind();
  if (!kind.ok()) return std::nullopt;
  std::optional<std::string> member;
  // An object without a "transaction" member is taken to be the transaction itself, which is why
  // the whole body is the fallback at the end.
  if (*kind == JsonKind::kObject) {
    if (!reader.begin_object().ok()) return std::nullopt;
    for (;;) {
      std::string_view key;
      Result<bool> more = reader.next_member(key);
      if (!more.ok()) return std::nullopt;
      if (!*more) break;
      if (key == "transaction") {
        // The member is kept as raw text, so the record reader applies its own checks to what the
        // client wrote.
        Result<std::string_view> raw = reader.raw_value();
        if (!raw.ok()) return std::nullopt;
        member = std::string(*raw);  // a repeated member: the last one counts
      } else if (!reader.skip_value().ok()) {
        return std::nullopt;
      }
    }
  } else if (!reader.skip_value().ok()) {
    return std::nullopt;
  }
  if (!reader.finish().ok()) return std::nullopt;
  return member ? std::move(member) : std::string(body);
}

Result<chain::ChainState> copy_live_chain(RpcServerState& state) {
  auto guard = state.embedded_node->mutex.lock();
  if (!guard.ok()) return Error("chain mutex poisoned");
  // The copy is made while the guard is still held. It is a snapshot: the live chain may move on
  // as soon as this returns.
  return state.embedded_node->chain;
}

uint32_t unix_now_u32() { return unix_time_now(); }

wallet::PendingTxRecord new_outbox_record(const chain::ChainState& chain,
                                          const chain::Transaction& tx, const chain::Hash32& txid) {
  wallet::PendingTxRecord record;
  record.txid = txid;
  record.tx = tx;
  record.label = kRpcSubmitLabel;
  // The height is that of the snapshot passed in, which may already be behind the live tip.
  record.created_height = chain::chain_tip_height(chain);
  record.created_unix = unix_now_u32();
  record.confirmations_required = p2p::kOutboxConfirmationsRequired;
  return record;
}

// The change recording makes, under the pending-transaction lock (and the outbox's file
// lock): refresh the record of this txid, or retire the deeply confirmed ones and append a
// new one while room remains.
Result<bool> stage_outbox_record(wallet::PendingTxFile& file, const chain::ChainState& chain,
                                 const chain::Transaction& tx, const chain::Hash32& txid) {
  file.version = wallet::kPendingTxFileVersion;
  // A known txid is handled before any counting, so sending a transaction again works even with a
  // full outbox. The record keeps its creation height, its time and its required confirmations.
  for (wallet::PendingTxRecord& record : file.txs) {
    if (record.txid != txid) continue;
    record.tx = tx;
    record.label = kRpcSubmitLabel;
    return true;
  }
  std::vector<chain::Hash32> ids;
  ids.reserve(file.txs.size());
  for (const wallet::PendingTxRecord& record : file.txs) ids.push_back(record.txid);
  const auto found = p2p::find_transaction_confirmations(chain, ids);
  std::vector<wallet::PendingTxRecord> kept;
  kept.reserve(file.txs.size() + 1);
  for (size_t i = 0; i < file.txs.size(); ++i) {
    // A transaction that is not found in the chain has no entry and is kept. If a record required
    // 6 confirmations, it would stay at 5 and be dropped at 6.
    if (found[i] && found[i]->confirmations >= file.txs[i].confirmations_required) continue;
    // Records are moved out of `file`, so after the error below its list is no longer usable: a
    // caller that gets an error must discard it, not write it.
    kept.push_back(std::move(file.txs[i]));
  }
  // Room is measured after the confirmed records are gone, so a full outbox with one settled
  // record still takes a new one. The test is >= because one more record is about to be added.
  if (kept.size() >= p2p::kOutboxCapacity) {
    return Error("durable transaction outbox is full (" + std::to_string(p2p::kOutboxCapacity) +
                 " records); wait for confirmations or inspect wallet-pending-txs.json before "
                 "creating another transaction");
  }
  kept.push_back(new_outbox_record(chain, tx, txid));
  file.txs = std::move(kept);
  return true;
}

// The record is on disk before any delivery pass starts.
Status record_in_outbox(const config::Config& config, const chain::ChainState& chain,
                        const chain::Transaction& tx, const chain::Hash32& txid) {
  // The change is staged by the same function as in check_outbox_before_admission; keep it so, or
  // the early check would stop predicting what happens here.
  return wallet::update_pending_tx_file(config, [&](wallet::PendingTxFile& file) {
    return stage_outbox_record(file, chain, tx, txid);
  });
}

// What recording would refuse, asked before the admission saves a new transaction: once it
// is in the saved mempool the node relays it, and a refusal then could no longer undo it.
// Nothing is asked for a transaction the chain already holds (its answer does not depend on
// the outbox), nor when the chain cannot be read (the admission reports that).
Status check_outbox_before_admission(RpcServerState& state, const chain::Transaction& tx,
                                     const chain::Hash32& txid) {
  // Pool shares are never recorded in the outbox by this route, and a server without a node is
  // refused by the admission itself, so neither needs room.
  if (!state.embedded_node || chain::is_pool_share_transaction(tx)) return {};
  Result<chain::ChainState> chain = copy_live_chain(state);
  if (!chain.ok()) return {};
  // Staging works on the chain snapshot, so no chain lock is held while the outbox is consulted.
  Status room = wallet::check_pending_tx_update(state.config, [&](wallet::PendingTxFile& file) {
    return stage_outbox_record(file, *chain, tx, txid);
  });
  // The chain is searched only when the outbox refuses. A transaction that is confirmed or already
  // in the mempool goes on regardless, since refusing it now could not take it back.
  if (room.ok() || p2p::find_transaction_confirmations(*chain, txid)) return {};
  for (const chain::Transaction& pending : *chain->mempool)
    if (chain::transaction_has_txid(pending, txid)) return {};
  return room;
}

RpcAnswer rejected_answer(uint16_t status, std::string_view error, const Error& why,
                          const std::string& txid) {
  // Serves both the rule refusal and the storage failure; the status and the error code tell the
  // client which of them it was.
  nlohmann::json body = nlohmann::json::object();
  body["accepted_locally"] = false;
  body["detail"] = why.message();
  body["error"] = error;
  body["ok"] = false;
  body["txid"] = txid;
  return RpcAnswer(status, std::move(body));
}

RpcAnswer already_confirmed_answer(const std::string& txid) {
  nlohmann::json body = nlohmann::json::object();
  body["accepted_locally"] = true;
  body["already_confirmed"] = true;
  body["delivery_pending_retry"] = false;
  body["local_status"] = "already_confirmed";
  // No delivery pass stands behind this value: being in a block after genesis is taken as proof
  // that the network has the transaction.
  body["network_delivery_confirmed"] = true;
  body["ok"] = true;
  body["txid"] = txid;
  return RpcAnswer(200, std::move(body));
}

constexpr const char* kRepairOutbox =
    "repair the durable transaction outbox before relying on network delivery";

// The outbox refused a transaction before the node took it: nothing was kept, and the same
// transaction may be submitted again once the outbox is repaired.
RpcAnswer outbox_unavailable_answer(const Error& why, const std::string& txid) {
  nlohmann::json body = nlohmann::json::object();
  body["accepted_locally"] = false;
  body["delivery_pending_retry"] = false;
  body["detail"] = why.message();
  body["error"] = "reliable_outbox_unavailable";
  body["local_status"] = "not_accepted";
  body["network_delivery_confirmed"] = false;
  body["ok"] = false;
  body["operator_action"] = kRepairOutbox;
  body["txid"] = txid;
  return RpcAnswer(503, std::move(body));
}

// The node's mempool holds the transaction (it is saved and relayed from there) but the
// outbox did not record it: a success, since the payment has left, with the warning in
// "note" and no delivery pass (a pass needs the record).
RpcAnswer saved_without_outbox_answer(const Error& why, const std::string& local_status,
                                      const std::string& txid) {
  nlohmann::json body = nlohmann::json::object();
  body["accepted_locally"] = true;
  body["acknowledged_by_peers"] = 0;
  body["delivery_error"] = why.message();
  // False because no outbox record exists for a worker to pick up; local_status still tells
  // whether the transaction was new or already known.
  body["delivery_pending_retry"] = false;
  body["local_status"] = local_status;
  body["network_delivery_confirmed"] = false;
  body["note"] =
      "transaction is saved in the node's mempool and will be relayed from it; the durable "
      "outbox did not record it, so no delivery worker retries it";
  body["official_seed_acknowledgements"] = 0;
  body["ok"] = true;
  body["operator_action"] = kRepairOutbox;
  body["relayed_to_peers"] = 0;
  body["txid"] = txid;
  return RpcAnswer(200, std::move(body));
}

RpcAnswer delivered_answer(const p2p::DeliveryReport& report, const std::string& local_status,
                           const std::string& txid) {
  // One count fills both acknowledged_by_peers and relayed_to_peers, so the two members are equal
  // in every answer of this route.
  const uint64_t acknowledged = p2p::acknowledging_results(report);
  nlohmann::json body = nlohmann::json::object();
  body["accepted_locally"] = true;
  body["acknowledged_by_peers"] = acknowledged;
  body["delivery_pending_retry"] = report.pending_retry;
  body["local_status"] = local_status;
  body["network_delivery_confirmed"] = p2p::is_delivery_acknowledged(report);
  body["official_seed_acknowledgements"] = report.official_acknowledgements;
  body["ok"] = true;
  body["relay_report"] = delivery_report_json(report);
  body["relayed_to_peers"] = acknowledged;
  body["txid"] = txid;
  return RpcAnswer(200, std::move(body));
}

RpcAnswer delivery_failed_answer(const Error& why, const std::string& local_status,
                                 const std::string& txid) {
  // Still a 200 with ok set: the transaction was admitted before the pass began, and an error
  // status would suggest to the client that it had been refused.
  nlohmann::json body = nlohmann::json::object();
  body["accepted_locally"] = true;
  body["acknowledged_by_peers"] = 0;
  body["delivery_error"] = why.message();
  body["delivery_pending_retry"] = true;
  body["local_status"] = local_status;
  body["network_delivery_confirmed"] = false;
  body["note"] = "transaction is durable locally and the independent delivery worker will retry";
  body["official_seed_acknowledgements"] = 0;
  body["ok"] = true;
  body["relayed_to_peers"] = 0;
  body["txid"] = txid;
  return RpcAnswer(200, std::move(body));
}

}  // namespace

Result<chain::Transaction> parse_tx_submit_body(std::string_view body) {
  std::optional<std::string> text = transaction_text(body);
  if (!text) return Error("invalid tx-submit JSON");
  // Syntax was settled in the step before, so {"transaction": 5} fails here as an invalid object,
  // while a cut-off body has already failed as invalid JSON.
  Result<chain::Transaction> tx = chain::record_from_json_text<chain::Transaction>(*text);
  if (!tx.ok()) return Error("invalid transaction object");
  return std::move(tx).value();
}

nlohmann::json delivery_report_json(const p2p::DeliveryReport& report) {
  nlohmann::json j = nlohmann::json::object();
  j["accepted"] = report.accepted;
  j["acknowledgements"] = report.acknowledgements;
  j["already_confirmed"] = report.already_confirmed;
  j["already_known"] = report.already_known;
  j["attempts"] = report.attempts;
  j["connected"] = report.connected;
  j["legacy_sent"] = report.legacy_sent;
  j["official_acknowledgements"] = report.official_acknowledgements;
  j["official_attempts"] = report.official_attempts;
  j["peer_results"] = p2p::peer_results_json(report.peer_results);
  j["pending_retry"] = report.pending_retry;
  j["rejected"] = report.rejected;
  j["timed_out"] = report.timed_out;
  j["txid"] = report.txid;
  return j;
}

Result<std::string> admit_submitted_transaction(RpcServerState& state,
                                                const chain::Transaction& tx,
                                                AdmissionFault* fault) {
  // The local variable stands in when the caller passes no `fault`, so the code below can assign
  // through `why` without testing the pointer.
  AdmissionFault ignored;
  AdmissionFault& why = fault ? *fault : ignored;
  // Storage is the assumed cause from the start, so each early return reports it without further
  // work; only a refusal by the admission rules changes it. After a success the value has no
  // meaning.
  why = AdmissionFault::kStorage;
  if (!state.embedded_node) return Error("embedded_node_required");
  const chain::Hash32 txid = chain::compute_txid(tx);

  // One lock over the checks, the admission and the save: of two concurrent submissions of
  // one transaction exactly one is "accepted".
  auto guard = state.embedded_node->mutex.lock();
  if (!guard.ok()) return Error("chain mutex poisoned");
  chain::ChainState& live = state.embedded_node->chain;
  // Transactions committed beside the node are taken in before the lookups, so one of them is
  // found as already known instead of being admitted a second time.
  mempool::take_in_committed_mempool(state.config, live);
  // Confirmation is looked up first, so a transaction in a block is reported as confirmed whatever
  // the mempool holds.
  if (p2p::find_transaction_confirmations(live, txid)) return std::string("already_confirmed");
  for (const chain::Transaction& pending : *live.mempool) {
    if (chain::transaction_has_txid(pending, txid)) return std::string("already_known");
  }
  // Admission changes a copy, so neither a refusal nor a failed save can leave the new transaction
  // in the chain that other threads read.
  chain::ChainState copy = live;
  Result<chain::Hash32> admitted = mempool::admit_transaction_to_mempool(copy, tx, state.config);
  if (!admitted.ok()) {
    why = AdmissionFault::kRejected;
    return std::move(admitted).error();
  }
  // The save must come before the install. The other way round, a failed save would leave a
  // transaction in memory that the disk lacks and a restart would lose.
  ORV_TRY(mempool::save_chain_keeping_committed_mempool(state.config, copy));
  live = std::move(copy);
  return std::string("accepted");
}

Result<RpcAnswer> handle_tx_submit_request(RpcServerState& state, std::string_view body) {
  Result<chain::Transaction> parsed = parse_tx_submit_body(body);
  if (!parsed.ok()) return rpc_error_answer(400, "bad_request", parsed.error().message());
  const chain::Transaction& tx = *parsed;
  const chain::Hash32 txid = chain::compute_txid(tx);
  const std::string txid_hex = chain::hash32_to_hex(txid);

  // This is a forecast and reserves nothing: another writer may fill the outbox before the record
  // is written, which is why a failed recording is handled again below.
  if (Status room = check_outbox_before_admission(state, tx, txid); !room.ok())
    return outbox_unavailable_answer(room.error(), txid_hex);

  AdmissionFault fault = AdmissionFault::kRejected;
  Result<std::string> local = admit_submitted_transaction(state, tx, &fault);
  if (!local.ok()) {
    // A valid transaction the node could not keep is not a rule rejection: the client may
    // retry once the node's storage is repaired.
    if (fault == AdmissionFault::kStorage) {
      // A server without an embedded node ends here too, with "embedded_node_required" as the
      // detail.
      return rejected_answer(503, "chain_storage_unavailable", local.error(), txid_hex);
    }
    return rejected_answer(422, "transaction_rejected", local.error(), txid_hex);
  }
  const std::string& local_status = *local;
  // A confirmed transaction needs neither a record nor a delivery. One that is already known goes
  // on, so submitting it again refreshes its record and starts another pass.
  if (local_status == "already_confirmed") return already_confirmed_answer(txid_hex);

  // The snapshot is taken anew after the admission, so confirmations are counted against a current
  // chain and not the one used for the early check.
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, copy_live_chain(state));
  // A pool share skips the outbox but is still handed to the delivery pass below.
  if (!chain::is_pool_share_transaction(tx)) {
    Status recorded = record_in_outbox(state.config, chain, tx, txid);
    if (!recorded.ok()) {
      warn("transaction " + txid_hex + " is saved in the mempool and will be relayed from it, "
           "but the durable outbox did not record it: " + recorded.error().full_text());
      return saved_without_outbox_answer(recorded.error(), local_status, txid_hex);
    }
  }

  // Runs with no chain lock held, so slow peers delay this request and not the node.
  Result<p2p::DeliveryReport> report = rpc_submit_network().deliver_transaction(state.config, tx);
  if (!report.ok()) return delivery_failed_answer(report.error(), local_status, txid_hex);
  return delivered_answer(*report, local_status, txid_hex);
}

}  // namespace orv::rpc
