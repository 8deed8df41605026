/*
 * Turns the fields of the Send window into a checked request and hands it to a worker thread, with
 * a channel receiver left in DesktopApp for the answer. Submitting copies the fields into a
 * SendFormInput, checks that copy, and only then touches the record and spawns. The two name
 * lookups follow the same pattern with receivers of their own. In each case the receiver is stored
 * only after the spawn succeeded, so a failed start leaves a status text and nothing to wait for.
 */
#include "desktop/app/send_form.h"

#include <fmt/format.h>

#include <thread>

#include "desktop/app/wallet_numbers.h"
#include "desktop/base/detached.h"
#include "desktop/base/formatters.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// Changes only the ASCII letters a to z, whatever the locale; other bytes, including those of
// UTF-8 sequences, pass through unchanged.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

SendFormInput send_form_input(const DesktopApp& app) {
  SendFormInput form;
  form.mode = app.send_mode;
  form.blast_create = app.blast_create_selected;
  form.local_key_count = app.snapshot.wallet_key_count;
  form.recipient = app.send_recipient;
  form.amount = app.send_amount;
  form.fee = app.send_fee;
  form.asset = app.send_asset;
  form.fee_asset = app.send_fee_asset;
  form.rows = app.send_rows;
  form.blast_total = app.blast_total;
  form.blast_per_claim = app.blast_amount_per_claim;
  form.blast_claim_code = app.blast_claim_code_text;
  form.blast_claim_to = app.blast_claim_to_text;
  return form;
}

// Stops at the first problem and returns its text, so one refusal is shown at a time. In the
// single and multi modes the amounts and the fee are tested only for being present and travel on
// as text.
SendFormCheck check_send_form(const SendFormInput& form, std::string (*new_private_code)()) {
  if (form.local_key_count == 0)
    return std::string("No local wallet key is available. Create/import a local wallet first, then retry.");
  const std::string fee = trimmed(form.fee);
  // Trimming and upper-casing come before the comparison below: " vuk " becomes "VUK" and keeps
  // the chosen fee asset, while "orv" with a chooser left on "VUK" still gives "ORV".
  const std::string asset = upper(trim_white_space(form.asset));
  // An ORV send pays its fee in ORV whatever the fee chooser last held.
  const std::string fee_asset = asset == "VUK" ? upper(trim_white_space(form.fee_asset)) : std::string("ORV");
  GuiSendRequest request;
  switch (form.mode) {
    case 0: {
      SingleSendRequest single{trimmed(form.recipient), trimmed(form.amount), fee, asset, fee_asset};
      if (single.recipient.empty() || single.amount.empty() || fee.empty())
        return std::string("Recipient, amount, and fee are required.");
      request.kind = std::move(single);
      break;
    }
    case 1: {
      std::string lines = rebuild_multi_send_text(form.rows);
      if (fee.empty() || lines.empty())
        return std::string("Add at least one multi-send row with recipient and amount, and set a fee.");
      // Exactly kMultiSendMaxEntries filled rows are accepted; one more is refused.
      if (count_filled_send_rows(form.rows) > kMultiSendMaxEntries)
        return fmt::format("Multi-send supports at most {} entries.", kMultiSendMaxEntries);
      request.kind = MultiSendRequest{std::move(lines), fee, asset, fee_asset};
      break;
    }
    // Mode 2 lands here, and so does any higher value; blast_create then picks between making a
    // vault and claiming one.
    default: {
      if (form.blast_create) {
        BlastCreateRequest create{trimmed(form.blast_total), trimmed(form.blast_per_claim), "", "", fee};
        if (create.total.empty() || create.per_claim.empty() || fee.empty())
          return std::string("Zoviz total, per-claim amount, and fee are required.");
        // The claim count is not typed by the user but worked out from the two amounts, so amounts
        // that give no count are refused here with the reason.
        Result<std::string> count = compute_blast_claim_count(create.total, create.per_claim);
        if (!count.ok()) return fmt::format("Invalid Zoviz amounts: {}", count.error().full_text());
        create.claim_count = *count;
        create.private_code = new_private_code();
        request.kind = std::move(create);
      } else {
        // A claim needs only its code: the request carries no fee, and the destination may stay
        // empty.
        BlastClaimRequest claim{trimmed(form.blast_claim_code), trimmed(form.blast_claim_to)};
        if (claim.claim_code.empty()) return std::string("Zoviz claim code is required.");
        request.kind = std::move(claim);
      }
      break;
    }
  }
  return request;
}

// The case numbers are positions in the variant, so reordering the alternatives of
// GuiSendRequest::kind would pair requests with the wrong text. The views point at string literals
// and stay valid after the request is gone.
std::string_view submitting_status_text(const GuiSendRequest& request) {
  switch (request.kind.index()) {
    case 0:
      return "Creating, signing, adding to local mempool, and relaying transaction...";
    case 1:
      return "Creating multi-send transaction, signing locally, and relaying...";
    case 2:
      return "Creating Zoviz vault and private claim code...";
    default:
      return "Claiming Zoviz with the local wallet...";
  }
}

NodeConfigSource node_config_source(const DesktopApp& app) {
  return {app.prefs.config_path, app.prefs.installed_daemon_data_dir};
}

// The lambda captures nothing and owns its arguments, which it moves on to the detached thread;
// the worker therefore never reads DesktopApp, which belongs to the GUI thread.
SendSpawn thread_send_spawn() {
  return [](Sender<WorkerOutcome<GuiTxSubmitted>> out, GuiSendRequest request, NodeConfigSource source) {
    return spawn_detached(run_gui_transaction_worker, std::move(out), std::move(request), std::move(source));
  };
}
SingleResolveSpawn thread_single_resolve_spawn() {
  return [](Sender<WorkerOutcome<OnsResolved>> out, NodeConfigSource source, std::string name) {
    return spawn_detached(run_single_resolve_worker, std::move(out), std::move(source), std::move(name));
  };
}
RowResolveSpawn thread_row_resolve_spawn() {
  return [](Sender<RowResolveMsg> out, NodeConfigSource source, std::string name, uint64_t row) {
    return spawn_detached(run_row_resolve_worker, std::move(out), std::move(source), std::move(name), row);
  };
}

// A refused form changes only the state and the status text, so the private code and the claim
// payload of an earlier vault survive a failed check.
void submit_send_form(DesktopApp& app, const SendSpawn& spawn) {
  if (app.send_rx) return;
  SendFormCheck checked = check_send_form(send_form_input(app), generate_blast_private_code);
  if (const auto* refusal = std::get_if<std::string>(&checked)) {
    app.send_state = kTxFailed;
    app.send_status_text = *refusal;
    return;
  }
  GuiSendRequest request = std::get<GuiSendRequest>(std::move(checked));
  // apply_send_result treats a present code as the sign of a vault creation. Without this reset, a
  // plain payment sent after a vault would be reported as another vault.
  app.send_vault_code.reset();
  if (const auto* vault = std::get_if<BlastCreateRequest>(&request.kind)) {
    // The code has to be copied out before the request is moved to the worker, because the claim
    // payload is built from it once the txid is known. The old payload and both display flags go
    // at the same time, so nothing of the previous vault shows next to the new code.
    app.blast_code_input = vault->private_code;
    app.blast_claim_payload.clear();
    app.blast_qr_visible = false;
    app.blast_code_revealed = false;
    app.send_vault_code = vault->private_code;
  }
  app.send_resolved_address.clear();
  auto [sender, receiver] = make_channel<WorkerOutcome<GuiTxSubmitted>>();
  // Taken before the spawn call, which moves the request away.
  const std::string_view status = submitting_status_text(request);
  // When the start fails, the local receiver is dropped and send_rx stays empty, so Submit can be
  // pressed again.
  if (Status started = spawn(std::move(sender), std::move(request), node_config_source(app)); !started.ok()) {
    app.send_state = kTxFailed;
    app.send_status_text = fmt::format("Could not start the send worker: {}", started.error().full_text());
    return;
  }
  // From here a second submit returns at once. The txid, peer count and height are cleared with it
  // so that the previous send's progress is not shown for this one.
  app.send_rx = std::move(receiver);
  app.send_state = kTxSubmitting;
  app.send_status_text = std::string(status);
  app.send_pending_txid.clear();
  app.send_relayed_to_peers = 0;
  app.send_confirmed_height = 0;
}

// The guard is the running flag, not the receiver. It is raised only after a successful spawn, and
// apply_single_resolve_result must lower it on every ending or no further lookup could start.
void start_single_resolve(DesktopApp& app, const SingleResolveSpawn& spawn) {
  if (app.ons_resolve_running) return;
  const std::string name = trimmed(app.send_recipient);
  auto [sender, receiver] = make_channel<WorkerOutcome<OnsResolved>>();
  if (Status started = spawn(std::move(sender), node_config_source(app), name); !started.ok()) {
    app.send_status_text = fmt::format("ONS resolve failed: {}", started.error().full_text());
    return;
  }
  app.ons_resolve_rx = std::move(receiver);
  app.ons_resolve_running = true;
  app.send_status_text = fmt::format("Resolving {} in background...", name);
}

// All rows share one receiver, so a lookup in one row blocks those in the others. The row index
// travels with the name, which lets the answer find its row again.
void start_row_resolve(DesktopApp& app, uint64_t row, const std::string& name, const RowResolveSpawn& spawn) {
  if (app.row_resolve_rx || row >= app.send_rows.size()) return;
  auto [sender, receiver] = make_channel<RowResolveMsg>();
  if (Status started = spawn(std::move(sender), node_config_source(app), name, row); !started.ok()) {
    app.send_rows[row].status = fmt::format("Resolve failed: {}", started.error().full_text());
    return;
  }
  app.row_resolve_rx = std::move(receiver);
  SendRow& r = app.send_rows[row];
  r.resolving = true;
  // An address from an earlier lookup must not stand beside the name now being resolved.
  r.resolved_address.clear();
  r.status = fmt::format("Resolving {}...", trim_white_space(name));
}

void open_send_window_for_asset(DesktopApp& app, std::string_view asset) {
  app.send_window_open = true;
  // A send under way keeps its lock and its answer: resetting it would free Submit for a
  // second payment and drop the first one's result.
  if (app.send_rx) return;
  app.send_asset = upper(asset);
  // A fee the user typed stays, even across assets; only an empty one gets the default.
  if (app.send_asset == "VUK") {
    // The default fee differs by asset: a fixed 0.001 for VUK, and for ORV a text obtained through
    // the configuration path.
    app.send_fee_asset = "VUK";
    if (empty_or_zero(app.send_fee)) app.send_fee = "0.001";
  } else {
    app.send_fee_asset = "ORV";
    if (empty_or_zero(app.send_fee)) app.send_fee = default_fee_text(app.prefs.config_path);
  }
  app.send_state = kTxIdle;
  app.send_status_text.clear();
  app.send_pending_txid.clear();
  app.send_resolved_address.clear();
  app.send_relayed_to_peers = 0;
  app.send_confirmed_height = app.snapshot.tip_height;
  if (trim_white_space(app.send_amount).empty()) app.send_amount = "0";
  // Keeps at least one row to type into; rows already filled in are kept when the window is opened
  // again.
  if (app.send_rows.empty()) app.send_rows.emplace_back();
}

}  // namespace orv::desktop
