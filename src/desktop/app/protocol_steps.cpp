// The per-frame steps that take the ONS, pool action and Library index results.
#include <fmt/format.h>

#include "desktop/app/frame_logic.h"
#include "desktop/base/formatters.h"
#include "desktop/wallet/send_worker.h"

namespace orv::desktop {

// Polls the registration's channel once and tells three outcomes apart: closed without a result, a
// reported failure, and a sent transaction. Without a message the form's state is left to the
// confirmation step at the end.
void apply_ons_registration_result(FrameEnv& env) {
  DesktopApp& a = env.app;
  bool disconnected = false;
  std::optional<WorkerOutcome<GuiTxSubmitted>> message = poll_worker(a.ons_register_rx, disconnected);
  if (disconnected) {
    a.ons_state = kTxFailed;
    a.ons_status_text = "ONS worker disconnected.";
  } else if (message) {
    if (const auto* failure = std::get_if<WorkerFailure>(&*message)) {
      a.ons_state = kTxFailed;
      a.ons_status_text = failure->text;
    } else {
      const GuiTxSubmitted& sent = std::get<GuiTxSubmitted>(*message);
      // A delivery warning does not make the registration fail. It changes the text, while the
      // transaction is still taken as submitted.
      std::string status =
          sent.delivery_warning.empty()
              ? fmt::format("ONS registration pending. txid={}; local mempool={}, relayed_to_peers={}.",
                            shorten_middle(sent.txid), sent.local_mempool, sent.relayed_to_peers)
              : saved_for_delivery_text(sent.txid, sent.delivery_warning);
      apply_tx_submitted(env, {a.ons_state, a.ons_pending_txid, a.ons_status_text, a.ons_relayed_to_peers}, sent,
                         std::move(status), false);
    }
  }
  // Called on every frame, with or without a message, because a sent registration waits for its
  // confirmation after the worker has finished.
  confirmation_refresh(env, 15, a.ons_state, a.ons_pending_txid);
}

// Takes the result of the pool action started last, since all of them share one receiver. A closed
// channel and a reported failure are both gathered in `failure`, so they set the row and the error
// notice in one place.
void apply_pool_action_result(FrameEnv& env) {
  DesktopApp& a = env.app;
  bool disconnected = false;
  std::optional<WorkerOutcome<GuiPoolActionDone>> message = poll_worker(a.pool_action_rx, disconnected);
  std::optional<std::string> failure;
  if (disconnected) failure = "Pool worker disconnected.";
  if (message) {
    if (const auto* f = std::get_if<WorkerFailure>(&*message)) {
      failure = f->text;
    } else {
      const GuiPoolActionDone& done = std::get<GuiPoolActionDone>(*message);
      a.pool_action_state = kTxPending;
      a.pool_action_kind = done.action_word;
      a.pool_action_txid = done.txid;
      // The id comes from the result because a create request carries none; this is how a new pool
      // becomes the selected and managed one.
      a.selected_pool_id = done.pool_id;
      a.manage_pool_id = done.pool_id;
      a.pool_action_acks = done.acknowledgements;
      // One the outbox did not take is still out, and says so with its txid.
      a.pool_action_status_text =
          done.delivery_warning.empty() ? done.message : saved_for_delivery_text(done.txid, done.delivery_warning);
      a.status_text = "Pool transaction/share pending confirmation.";
      env.services.start_wallet_snapshot_reader(a, env.now);
    }
  }
  // The txid is already empty here, as the start cleared it and only a success sets it.
  if (failure) {
    a.pool_action_state = kTxFailed;
    a.pool_action_status_text = *failure;
    a.error_notice = fmt::format("Pool action failed: {}", *failure);
  }
  confirmation_refresh(env, 16, a.pool_action_state, a.pool_action_txid);
}

void apply_library_index_result(FrameEnv& env) {
  DesktopApp& a = env.app;
  bool disconnected = false;
  std::optional<WorkerOutcome<LibraryIndex>> message = poll_worker(a.library_index_rx, disconnected);
  if (!disconnected && !message) return;
  // Cleared for a failure as well as a success: `window_idle` reads this flag, and one left set
  // would hold the window at the fast redraw pace.
  a.library_index_loading = false;
  if (disconnected) {
    a.library_index_error = "Library loader disconnected.";
  } else if (const auto* failure = std::get_if<WorkerFailure>(&*message)) {
    // An index held from an earlier load stays on screen under the warning.
    a.library_index_error = failure->text;
  } else {
    // The load time moves only together with a new index, so after a failed load it still gives
    // the age of the index on screen.
    a.library_index = std::move(std::get<LibraryIndex>(*message));
    a.library_loaded_at = env.now;
    a.library_index_error.clear();
  }
}

}  // namespace orv::desktop
