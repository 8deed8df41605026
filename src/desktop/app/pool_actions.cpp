/*
 * Keeps the pool selection and forms consistent and starts the pool transactions. Each start
 * checks what it needs, builds a request from trimmed form texts and passes it to one shared
 * helper, which opens a channel, marks the row Submitting and spawns the worker. A failed check
 * goes through the shared refusal instead, and no worker is started. The selected pool, the
 * managed pool and the remembered pool are three separate ids: selecting a listed row sets the
 * first two, and choosing by id also sets the remembered one.
 */
#include "desktop/app/pool_actions.h"

#include <fmt/format.h>

#include "desktop/app/send_form.h"
#include "desktop/base/formatters.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

const PoolRow* listed_pool(const DesktopApp& app, std::string_view id) {
  for (const PoolRow& row : app.snapshot.pool_rows)
    if (row.pool_id == id) return &row;
  return nullptr;
}

// The address pool joining and pool mining use, when the field is still empty.
void fill_miner_address(DesktopApp& app) {
  if (!trim_white_space(app.pool_miner_address).empty()) return;
  app.pool_miner_address =
      !trim_white_space(app.prefs.payout_address).empty() ? app.prefs.payout_address : app.snapshot.default_address;
}

// Ends an attempt before a channel is made. The row and the error notice show the same words, so
// `text` is copied first and moved last.
void refuse(DesktopApp& app, std::string text) {
  app.pool_action_state = kTxFailed;
  app.pool_action_status_text = text;
  app.error_notice = std::move(text);
}

void start(DesktopApp& app, PoolAction action, std::string progress, const ProtocolSpawns& spawns) {
  auto [sender, receiver] = make_channel<WorkerOutcome<GuiPoolActionDone>>();
  // An earlier receiver is dropped: its worker still sends its transaction, but the row
  // follows this one.
  app.pool_action_rx.emplace(std::move(receiver));
  app.pool_action_state = kTxSubmitting;
  // The word is taken here because `action` is moved into the request at the end.
  app.pool_action_kind = std::string(pool_action_word(action));
  app.pool_action_status_text = std::move(progress);
  app.pool_action_txid.clear();
  if (spawns.pool_action) (void)spawns.pool_action(std::move(sender), {node_config_source(app), std::move(action)});
}

// The manage actions use the id field, whichever pool the window shows.
bool manage_pool_chosen(DesktopApp& app) {
  if (!trim_white_space(app.manage_pool_id).empty()) return true;
  refuse(app, "Select a managed pool first.");
  return false;
}

}  // namespace

// Overwrites whatever was typed in the manage form's name and commission fields, while its fee and
// top-up slots stay. The commission is written as plain basis points, so 250 appears as "250" and
// not as a percentage.
void select_pool_into_forms(DesktopApp& app, const PoolRow& row) {
  app.selected_pool_id = row.pool_id;
  app.manage_pool_id = row.pool_id;
  app.manage_pool_name_input = row.name;
  app.manage_pool_commission_input = std::to_string(row.commission_bps);
  fill_miner_address(app);
}

void select_pool_id(DesktopApp& app, std::string_view id) {
  // An owned copy, so `id` may point into one of the strings that are overwritten below.
  const std::string wanted = trimmed(id);
  if (wanted.empty()) return;
  app.prefs.last_pool_id = wanted;
  app.prefs_dirty = true;
  if (const PoolRow* row = listed_pool(app, wanted)) {
    select_pool_into_forms(app, *row);
  } else {
    // The manage form keeps its previous pool here, so the selected and the managed id can differ
    // until a listed pool is selected.
    app.selected_pool_id = wanted;
  }
}

void restore_last_pool_selection(DesktopApp& app) {
  const std::string selected = trimmed(app.selected_pool_id);
  if (!selected.empty() && listed_pool(app, selected)) return;
  const std::string last = trimmed(app.prefs.last_pool_id);
  if (!last.empty()) {
    if (const PoolRow* row = listed_pool(app, last)) {
      select_pool_into_forms(app, *row);
      return;
    }
  }
  // Only the selection is cleared. The remembered id stays in the settings, so a later call can
  // restore the pool once the snapshot lists it.
  app.selected_pool_id.clear();
}

std::string format_pool_mining_label(const DesktopApp& app) {
  const std::string last = trimmed(app.prefs.last_pool_id);
  if (const PoolRow* row = last.empty() ? nullptr : listed_pool(app, last)) return fmt::format("Pool ({})", row->name);
  // A remembered pool that the snapshot does not list has no known name, so its shortened id
  // stands in.
  if (!last.empty()) return fmt::format("Pool ({})", shorten_middle(app.prefs.last_pool_id));
  return "Pool (select/join a pool first)";
}

void open_pools_window(DesktopApp& app) {
  app.pools_window_open = true;
  fill_miner_address(app);
  restore_last_pool_selection(app);
  if (trim_white_space(app.create_pool_fee_input).empty()) app.create_pool_fee_input = "0.00001";
  if (trim_white_space(app.manage_pool_fee_input).empty()) app.manage_pool_fee_input = "0.00001";
}

bool pool_action_busy(const DesktopApp& app) {
  // Pending still counts as busy although the worker has already answered, because the row then
  // waits for its transaction to confirm.
  return app.pool_action_state == kTxSubmitting || app.pool_action_state == kTxPending;
}

void reset_pool_action(DesktopApp& app) {
  app.pool_action_state = kTxIdle;
  app.pool_action_status_text.clear();
  app.pool_action_txid.clear();
}

void start_pool_create(DesktopApp& app, const ProtocolSpawns& spawns) {
  if (app.snapshot.wallet_key_count == 0) {
    refuse(app, "No local wallet key is available for pool creation.");
    return;
  }
  PoolCreateRequest request;
  request.name = trimmed(app.create_pool_name_input);
  request.commission = trimmed(app.create_pool_commission_input);
  // The payout address manages the new pool when one is set, else the snapshot's default address
  // does.
  request.manager_address =
      !trim_white_space(app.prefs.payout_address).empty() ? trimmed(app.prefs.payout_address) : app.snapshot.default_address;
  request.fee = trimmed(app.create_pool_fee_input);
  request.capacity_slots = app.create_pool_slots;
  start(app, std::move(request), "Creating pool transaction and relaying it...", spawns);
}

void start_pool_rename(DesktopApp& app, const ProtocolSpawns& spawns) {
  if (!manage_pool_chosen(app)) return;
  start(app,
        PoolRenameRequest{trimmed(app.manage_pool_id), trimmed(app.manage_pool_name_input),
                          trimmed(app.manage_pool_fee_input)},
        "Creating pool rename transaction...", spawns);
}

void start_pool_commission_decrease(DesktopApp& app, const ProtocolSpawns& spawns) {
  if (!manage_pool_chosen(app)) return;
  start(app,
        PoolCommissionRequest{trimmed(app.manage_pool_id), trimmed(app.manage_pool_commission_input),
                              trimmed(app.manage_pool_fee_input)},
        "Creating pool commission decrease transaction...", spawns);
}

void start_pool_top_up(DesktopApp& app, const ProtocolSpawns& spawns) {
  if (!manage_pool_chosen(app)) return;
  start(app,
        PoolTopUpRequest{trimmed(app.manage_pool_id), app.manage_pool_top_up_slots,
                         trimmed(app.manage_pool_fee_input)},
        "Creating pool capacity top-up transaction...", spawns);
}

void start_pool_join(DesktopApp& app, const PoolRow& row, const ProtocolSpawns& spawns) {
  // `row` may be an element of the record that the calls below change, so the function works on
  // its own copy.
  const PoolRow chosen = row;
  // Runs before the checks, so a refused join still leaves the forms on this pool. It also fills
  // an empty miner address, which is read further down.
  select_pool_into_forms(app, chosen);
  if (app.snapshot.wallet_key_count == 0) {
    refuse(app, "No local wallet private key is available for signing pool shares.");
    return;
  }
  if (trim_white_space(chosen.pool_id).empty()) {
    refuse(app, "Select a pool first.");
    return;
  }
  // Selects the pool a second time for the other effect: only a join that passed the checks makes
  // it the remembered pool and marks the settings changed.
  select_pool_id(app, chosen.pool_id);
  std::string miner = trimmed(app.pool_miner_address);
  if (miner.empty()) miner = trimmed(app.prefs.payout_address);
  if (miner.empty()) miner = app.snapshot.default_address;
  start(app, PoolJoinRequest{trimmed(chosen.pool_id), miner}, "Creating PoW share transaction for pool join...",
        spawns);
}

}  // namespace orv::desktop
