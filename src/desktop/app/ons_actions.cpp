/*
 * Moves the ONS registration form through its states on the GUI thread. Opening or retrying puts
 * it back to Idle. Submitting copies the trimmed fields into a request, hands the sending end of a
 * new channel to the spawn function and keeps the receiving end in `ons_register_rx` for the
 * per-frame step to poll. The price line holds either a computed preview or the prompt to compute
 * one, and a changed name brings the prompt back.
 */
#include "desktop/app/ons_actions.h"

#include "desktop/app/send_form.h"
#include "desktop/screens/ons_rules.h"
#include "util/text.h"

namespace orv::desktop {

bool ons_form_editable(const DesktopApp& app) { return app.ons_state == kTxIdle || app.ons_state == kTxFailed; }

void open_ons_registration_window(DesktopApp& app, const std::optional<std::string>& default_fee,
                                  const Result<config::Config>& config) {
  app.ons_window_open = true;
  app.ons_state = kTxIdle;
  app.ons_pending_txid.clear();
  app.ons_status_text.clear();
  app.ons_relayed_to_peers = 0;
  // A configuration that could not be read leaves the last known label limit in place.
  if (config.ok()) app.ons_max_label_chars = config->ons.max_label_chars;
  if (trim_white_space(app.ons_target_address_input).empty()) {
    app.ons_target_address_input =
        !app.snapshot.default_address.empty() ? app.snapshot.default_address : app.prefs.payout_address;
  }
  // `fee` is a view into `ons_fee`, so it must not be read again once the field is assigned below.
  const std::string_view fee = trim_white_space(app.ons_fee);
  if (fee.empty() || fee == "0") app.ons_fee = default_fee.value_or("0.00001");
  if (trim_white_space(app.ons_price_preview).empty() || app.ons_price_preview == "-")
    app.ons_price_preview = "Click Calculate cost.";
}

void calculate_ons_cost_preview(DesktopApp& app, const Result<config::Config>& config) {
  if (config.ok()) app.ons_max_label_chars = config->ons.max_label_chars;
  app.ons_price_preview = ons_cost_preview_text(config, app.ons_name);
}

void ons_name_changed(DesktopApp& app) { app.ons_price_preview = "Click Calculate cost."; }

void submit_ons_registration(DesktopApp& app, const ProtocolSpawns& spawns) {
  if (app.snapshot.wallet_key_count == 0) {
    app.ons_state = kTxFailed;
    app.ons_status_text = "No local wallet key is available for paying the ONS registration.";
    return;
  }
  OnsRegistrationRequest request{node_config_source(app), std::string(trim_white_space(app.ons_name)),
                                 std::string(trim_white_space(app.ons_target_address_input)),
                                 std::string(trim_white_space(app.ons_fee))};
  auto [sender, receiver] = make_channel<WorkerOutcome<GuiTxSubmitted>>();
  // Replacing the receiver drops the one of an earlier request, so the form follows the newest
  // worker.
  app.ons_register_rx.emplace(std::move(receiver));
  app.ons_state = kTxSubmitting;
  app.ons_status_text = "Creating, signing, adding to local mempool, and relaying ONS registration...";
  app.ons_pending_txid.clear();
  if (spawns.ons_registration) (void)spawns.ons_registration(std::move(sender), std::move(request));
}

void retry_ons_registration(DesktopApp& app) {
  app.ons_state = kTxIdle;
  app.ons_pending_txid.clear();
  app.ons_status_text.clear();
}

}  // namespace orv::desktop
