// The per-frame steps of the Send window: its worker's answer (with the Zoviz claim payload)
// and the name lookups of the single recipient and of the multi-send rows.
#include <fmt/format.h>

#include "desktop/app/frame_logic.h"
#include "desktop/app/send_form.h"
#include "desktop/base/formatters.h"
#include "util/text.h"

namespace orv::desktop {

// Called every frame and returns without a change while the worker is still busy. The worker's own
// failure text is shown as it came.
void apply_send_result(FrameEnv& env) {
  DesktopApp& a = env.app;
  bool disconnected = false;
  std::optional<WorkerOutcome<GuiTxSubmitted>> message = poll_worker(a.send_rx, disconnected);
  // Tested before the missing message: a worker that ended without answering also leaves no
  // message, and returning quietly would keep the window on Submitting.
  if (disconnected) {
    a.send_state = kTxFailed;
    a.send_status_text = "Send worker disconnected.";
    return;
  }
  if (!message) return;
  if (const auto* failure = std::get_if<WorkerFailure>(&*message)) {
    a.send_state = kTxFailed;
    a.send_status_text = failure->text;
    return;
  }
  const GuiTxSubmitted& sent = std::get<GuiTxSubmitted>(*message);
  const std::string short_id = shorten_middle(sent.txid);
  std::string status;
  // The code was stored by submit_send_form for a vault creation only, so its presence selects the
  // text. If no payload can be built from the txid and the code, the status simply lacks the claim
  // line.
  if (a.send_vault_code) {
    std::optional<std::string> payload = blast_claim_payload(sent.txid, *a.send_vault_code);
    if (payload) {
      a.blast_claim_payload = *payload;
      // A new payload starts hidden, even if the user had something revealed while the worker ran.
      a.blast_qr_visible = false;
      a.blast_code_revealed = false;
    }
    // The code itself stays behind the window's reveal control.
    status = fmt::format(
        "Zoviz vault pending confirmation. txid={}; local mempool={}, relayed_to_peers={}. Keep this private code "
        "visible only to the Zoviz creator.{}",
        short_id, sent.local_mempool, sent.relayed_to_peers,
        payload ? "\nPRIVATE CLAIM CODE / QR PAYLOAD: " + masked_claim_payload(*payload) : std::string());
  } else {
    status = fmt::format(
        "Pending confirmation. txid={}; local mempool={}, relayed_to_peers={}. Keep ORV Rure open until a block "
        "includes it.",
        short_id, sent.local_mempool, sent.relayed_to_peers);
  }
  // The warning replaces the whole text built above, including the masked claim line; the payload
  // itself remains in blast_claim_payload.
  if (!sent.delivery_warning.empty()) {
    status = saved_for_delivery_text(sent.txid, sent.delivery_warning);
  }
  apply_tx_submitted(env, {a.send_state, a.send_pending_txid, a.send_status_text, a.send_relayed_to_peers}, sent,
                     std::move(status), true);
  a.success_notice = fmt::format("Transaction created: {}", short_id);
}

void request_send_refresh(FrameEnv& env) {
  confirmation_refresh(env, 7, env.app.send_state, env.app.send_pending_txid);
}

// Both ways a lookup can end lower the running flag before anything else, which is what allows the
// next one to start.
void apply_single_resolve_result(FrameEnv& env) {
  DesktopApp& a = env.app;
  bool disconnected = false;
  std::optional<WorkerOutcome<OnsResolved>> message = poll_worker(a.ons_resolve_rx, disconnected);
  if (disconnected) {
    a.ons_resolve_running = false;
    a.send_status_text = "ONS resolve worker disconnected.";
    return;
  }
  if (!message) return;
  a.ons_resolve_running = false;
  if (const auto* failure = std::get_if<WorkerFailure>(&*message)) {
    a.send_status_text = fmt::format("ONS resolve failed: {}", failure->text);
    return;
  }
  const OnsResolved& resolved = std::get<OnsResolved>(*message);
  // The field stays editable during the lookup, so the address is taken only if the recipient
  // still matches the name that was asked for. Otherwise a payment could go to the address of a
  // name no longer shown.
  if (texts_match(a.send_recipient, resolved.name)) {
    a.send_resolved_address = resolved.address;
    a.send_status_text.clear();
  } else {
    a.send_status_text = fmt::format(
        "Resolved {}, but the recipient field changed. Click Resolve ONS again if needed.", resolved.name);
  }
}

void apply_row_resolve_result(FrameEnv& env) {
  DesktopApp& a = env.app;
  bool disconnected = false;
  std::optional<RowResolveMsg> message = poll_worker(a.row_resolve_rx, disconnected);
  if (disconnected) {
    // A lost worker delivers no row number, so the row is found by its resolving flag.
    for (SendRow& row : a.send_rows) {
      if (!row.resolving) continue;
      row.resolving = false;
      row.status = "Resolve worker disconnected.";
    }
    return;
  }
  if (!message) return;
  if (const auto* failed = std::get_if<RowResolveFailed>(&*message)) {
    // The list may have shrunk since the lookup began: an answer for row 2 is dropped when only
    // two rows, 0 and 1, are left.
    if (failed->row >= a.send_rows.size()) return;
    a.send_rows[failed->row].resolving = false;
    a.send_rows[failed->row].status = fmt::format("Resolve failed: {}", failed->error);
    return;
  }
  const RowResolved& resolved = std::get<RowResolved>(*message);
  if (resolved.row >= a.send_rows.size()) return;
  SendRow& row = a.send_rows[resolved.row];
  row.resolving = false;
  // On a match the address also replaces the typed name, unlike the single recipient, whose text
  // stays as entered. The comparison also protects a different row that has moved into this index.
  if (texts_match(row.recipient, resolved.query)) {
    row.resolved_address = resolved.address;
    row.recipient = resolved.address;
    row.status = "Resolved";
  } else {
    row.status = fmt::format("Resolved {}, but row changed.", trim_white_space(resolved.query));
  }
}

}  // namespace orv::desktop
