/*
 * Runs one coordinator pass and prints its outcome on standard output as JSON. A coordinator error
 * is returned before anything is printed; a report that does come back is printed and counts as
 * success, even when it records peer errors or a busy writer.
 */
#include "orvd/sync_command.h"

#include <cstdio>

#include "config/config.h"
#include "sync/coordinator/sync_coordinator.h"
#include "util/json_writer.h"
#include "util/operation_context.h"

namespace orv::orvd {

// The order of these calls is the order of the members in the printed document.
std::string sync_report_json(const sync::SyncReport& r) {
  std::string out;
  JsonWriter w(out, JsonLayout::kPretty);
  const auto u = [&w](std::string_view k, uint64_t v) { w.key(k); w.value_uint(v); };
  const auto b = [&w](std::string_view k, bool v) { w.key(k); w.value_bool(v); };
  const auto s = [&w](std::string_view k, std::string_view v) { w.key(k); w.value_string(v); };
  w.begin_object();
  u("peers_contacted", r.peers_contacted);
  u("peer_errors", r.peer_errors);
  u("best_peer_height", r.best_peer_height);
  u("chains_adopted", r.chains_adopted);
  u("blocks_connected", r.blocks_connected);
  u("txs_accepted", r.txs_accepted);
  u("height", r.height);
  s("tip_hash", r.tip_hash);
  b("writer_acquired", r.writer_acquired);
  b("writer_busy", r.writer_busy);
  b("progressed", r.progressed);
  b("fresh_at_tip", r.fresh_at_tip);
  b("canonical_tip_proven", r.canonical_tip_proven);
  s("terminal", r.terminal);
  s("sync_reason", r.sync_reason);
  u("before_height", r.before_height);
  s("before_tip_hash", r.before_tip_hash);
  s("best_peer_tip_hash", r.best_peer_tip_hash);
  w.end_object();
  return out;
}

Status run_sync(const config::Config& config) {
  // The lambda ends the operation scope, and the context it was given, before the report is
  // formatted and written.
  Result<sync::SyncReport> report = [&] {
    OperationContext bounded;
    bounded.deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kManualSyncBudgetMs);
    OperationScope scope(bounded);
    return sync::run_sync_coordinator(config, kManualSyncBudgetMs, "manual");
  }();
  if (!report.ok()) return report.error();
  const std::string text = sync_report_json(*report) + "\n";
  // fwrite may only fill the buffer, so the flush is checked too; otherwise a full disk could pass
  // for success.
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return Error("write sync report to standard output failed");
  }
  return {};
}

}  // namespace orv::orvd
