/*
 * Runs delivery of transactions and of one pending block on demand, and prints what is stored
 * about both. The transaction commands work from the durable outbox, either relaying it and
 * summarising the delivery reports or listing its records without sending anything. The block
 * commands start from the single pending relay record and load the saved chain beside it, one to
 * show both and the other to decide whether the record still deserves a relay. Failures to load or
 * relay are returned before any report is printed.
 */
#include "orvd/relay_commands.h"

#include <nlohmann/json.hpp>

#include <cstdio>

#include "chain/chain_state.h"
#include "config/config.h"
#include "mempool/admission.h"
#include "mining/mining_guards.h"
#include "orvd/json_output.h"
#include "orvd/mine_command_services.h"
#include "p2p/delivery/delivery.h"
#include "p2p/delivery/delivery_outbox.h"
#include "p2p/relay/block_relay.h"
#include "p2p/relay/pending_block_relay.h"
#include "p2p/relay/relay_quorum.h"
#include "platform/user_file_lock.h"
#include "records/hashing.h"
#include "storage/chain_update_lock.h"
#include "storage/commit.h"
#include "storage/load_chain.h"
#include "storage/readonly_load.h"
#include "sync/tx/transaction_frame.h"
#include "wallet/outbox.h"

namespace orv::orvd {
namespace {

using nlohmann::json;

// The counters are copied as they stand, while the per-peer part is rendered by the p2p layer, so
// its shape is decided there.
json delivery_report_json(const p2p::DeliveryReport& r) {
  return {{"txid", r.txid},
          {"attempts", r.attempts},
          {"official_attempts", r.official_attempts},
          {"connected", r.connected},
          {"acknowledgements", r.acknowledgements},
          {"official_acknowledgements", r.official_acknowledgements},
          {"accepted", r.accepted},
          {"already_known", r.already_known},
          {"already_confirmed", r.already_confirmed},
          {"rejected", r.rejected},
          {"legacy_sent", r.legacy_sent},
          {"timed_out", r.timed_out},
          {"pending_retry", r.pending_retry},
          {"peer_results", p2p::peer_results_json(r.peer_results)}};
}

// Counts transactions, not peers: each report adds the bool as 0 or 1, so three reports of which
// two are acknowledged give 2, however many peers answered.
uint64_t delivered_count(const std::vector<p2p::DeliveryReport>& reports) {
  uint64_t delivered = 0;
  for (const p2p::DeliveryReport& r : reports) delivered += p2p::is_delivery_acknowledged(r);
  return delivered;
}

// Shared by the two ways a relay can find nothing to do, no record and an outdated record, so
// callers see the same successful answer for both.
json no_pending_block() {
  return {{"ok", true}, {"pending", false}, {"detail", "no pending local block relay"}};
}

}  // namespace

Status run_relay_mempool(const config::Config& config) {
  // Reconciling comes first, so that the mempool size read below is that of the chain it returns.
  // The size is taken before anything is sent.
  ORV_ASSIGN_OR_RETURN(const chain::ChainState chain, sync::reconcile_outbox_into_saved_chain(config));
  const uint64_t mempool_txs = chain.mempool->size();
  ORV_ASSIGN_OR_RETURN(std::vector<p2p::DeliveryReport> reports, p2p::relay_pending_outbox(config));
  const uint64_t delivered = delivered_count(reports);
  uint64_t acknowledged = 0;
  for (const p2p::DeliveryReport& r : reports) {
    const uint64_t n = p2p::acknowledging_results(r);
    // Saturating sum: the test compares with the room left, so the addition cannot wrap. With
    // acknowledged at UINT64_MAX - 1 the room is 1, and n = 3 gives UINT64_MAX instead of 1.
    acknowledged = n > UINT64_MAX - acknowledged ? UINT64_MAX : acknowledged + n;
  }
  std::unique_ptr<mining::MiningGuardServices> services = make_command_guard_services();
  // A second path besides the outbox relay above; its result is a number of peer writes, which is
  // reported apart from the acknowledgements because a write does not show that a peer accepted
  // anything.
  ORV_ASSIGN_OR_RETURN(uint64_t writes, mining::relay_mempool_to_peers(config, *services));
  std::printf("mempooltx: %llu\nreliable_pending_attempted: %zu\nreliable_pending_delivered: %llu\n"
              "acknowledged_by_peers: %llu\nlegacy_batch_tx_peer_writes: %llu\n",
              static_cast<unsigned long long>(mempool_txs), reports.size(),
              static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(acknowledged),
              static_cast<unsigned long long>(writes));
  // Flushed before the warning, so the figures come out ahead of it when both streams share a
  // terminal.
  std::fflush(stdout);
  // Warns only when both paths came to nothing although there was something to send. With 5
  // mempool transactions, 0 writes and 1 delivered the command stays quiet. The warning does not
  // change the returned status.
  if (writes == 0 && mempool_txs != 0 && delivered == 0)
    std::fputs("WARNING: no acknowledgement or compatibility relay write succeeded; the durable "
               "HF127 delivery worker will keep retrying ordinary transactions.\n",
               stderr);
  return {};
}

Status run_relay_pending_txs(const config::Config& config) {
  // Makes a real delivery attempt; an empty outbox result still prints a report, with attempted 0
  // and an empty list.
  ORV_ASSIGN_OR_RETURN(std::vector<p2p::DeliveryReport> reports, p2p::relay_pending_outbox(config));
  json list = json::array();
  for (const p2p::DeliveryReport& r : reports) list.push_back(delivery_report_json(r));
  print_json_document({{"ok", true},
                  {"network", config.network.name},
                  {"attempted", reports.size()},
                  {"delivered", delivered_count(reports)},
                  {"hf127_reliable_transaction_delivery", true},
                  {"reports", std::move(list)}});
  return {};
}

Status run_tx_delivery_status(const config::Config& config, const std::optional<std::string>& txid) {
  std::optional<chain::Hash32> wanted;
  if (txid) {
    // Parsed before the file is read, so a malformed id ends the command with the parse error
    // instead of an empty list.
    ORV_ASSIGN_OR_RETURN(wanted, chain::parse_hash32_hex(*txid));
  }
  ORV_ASSIGN_OR_RETURN(wallet::PendingTxFile file, wallet::load_pending_tx_file(config));
  json list = json::array();
  for (const wallet::PendingTxRecord& r : file.txs) {
    // Without an id every record passes. An id that matches no record is not an error: the report
    // has count 0 and ok true.
    if (wanted && r.txid != *wanted) continue;
    list.push_back({{"txid", chain::hash32_to_hex(r.txid)},
                    {"label", r.label},
                    {"created_height", r.created_height},
                    {"created_unix", r.created_unix},
                    {"confirmations_required", r.confirmations_required},
                    {"delivery_attempts", r.delivery_attempts},
                    {"last_delivery_attempt_unix", r.last_delivery_attempt_unix},
                    {"next_delivery_retry_unix", r.next_delivery_retry_unix},
                    {"peer_ack_count", r.peer_ack_count},
                    {"official_seed_ack_count", r.official_seed_ack_count},
                    {"last_ack_status", r.last_ack_status},
                    {"last_ack_height", r.last_ack_height},
                    {"last_ack_tip", r.last_ack_tip},
                    {"last_rejection_reason", r.last_rejection_reason},
                    {"delivered_unix", r.delivered_unix},
                    {"network_delivered", r.delivered_unix != 0}});
  }
  // Taken before the list is moved into the document, so the count does not depend on the order in
  // which the members are built.
  const size_t count = list.size();
  print_json_document({{"ok", true},
                  {"network", config.network.name},
                  {"hf127_reliable_transaction_delivery", true},
                  {"delivery_rule", kDeliveryRuleText},
                  {"count", count},
                  {"transactions", std::move(list)}});
  return {};
}

Status run_block_relay_status(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(std::optional<p2p::PendingBlockRelay> record, p2p::load_pending_block_relay(config));
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, storage::load_chain_snapshot(config));
  json doc = {{"ok", true},
              {"network", config.network.name},
              {"local_height", chain::chain_tip_height(chain)},
              {"local_tip", chain::hash32_to_hex(chain::chain_tip_hash(chain))},
              {"hf125_reliable_block_delivery", true},
              {"hf126_equal_height_recovery", true},
              {"delivery_rule", kDeliveryRuleText},
              {"pending", record.has_value()}};
  // These members exist only while a record is pending; readers of the report must test "pending"
  // before using them.
  if (record) {
    doc["block_height"] = record->height;
    doc["block_hash"] = record->block_hash;
    doc["created_unix"] = record->created_unix;
    doc["last_attempt_unix"] = record->last_attempt_unix;
    doc["attempts"] = record->attempts;
    doc["last_acknowledgements"] = record->last_acknowledgements;
    doc["last_error"] = record->last_error;
    doc["competing_tip_height"] = record->last_stale_parent_height;
    doc["competing_tip_hash"] = record->last_stale_parent_tip;
    doc["competing_tip_reports"] = record->last_stale_parent_reports;
    doc["official_competing_tip_reports"] = record->last_official_stale_parent_reports;
  }
  print_json_document(doc);
  return {};
}

Status run_relay_pending_block(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(std::optional<p2p::PendingBlockRelay> record, p2p::load_pending_block_relay(config));
  if (!record) {
    print_json_document(no_pending_block());
    return {};
  }
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, storage::load_chain_snapshot(config));
  const std::vector<chain::Block>& blocks = *chain.blocks;
  // The order of the tests matters: the height must be below the block count before it is used as
  // an index. With 101 blocks the last index is 100, so a record for height 101 stops at the
  // second test. The hash comparison then catches a record whose block was replaced by another at
  // the same height.
  const bool current = !record->block_hash.empty() && record->height < blocks.size() &&
                       chain::hash32_to_hex(chain::block_header_hash(blocks[record->height].header)) ==
                           record->block_hash;
  if (!current) {
    // Only the record examined goes: one a running node wrote meanwhile for a newer block
    // stays. A failed delete is left for the retry worker.
    (void)p2p::clear_pending_block_relay_if_names(config, record->block_hash);
    print_json_document(no_pending_block());
    return {};
  }
  // Sends the block stored in the record, which the test above has matched by hash with the saved
  // chain. The report is printed whatever delivery result it holds; only an error from the relay
  // itself fails the command.
  ORV_ASSIGN_OR_RETURN(p2p::BlockRelayReport report,
                       p2p::run_block_submit_relay(config, record->block, std::nullopt, true));
  print_json_document(p2p::block_relay_report_json(report));
  return {};
}

}  // namespace orv::orvd
