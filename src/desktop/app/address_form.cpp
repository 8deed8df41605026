/*
 * Carries out the address manager's actions by changing the DesktopApp record. Creating an address
 * goes to a worker whose result arrives through app.address_rx, while an import runs to its end
 * inside the call. An import and the wallet default both set the payout address and mark the
 * preferences dirty before they call `after`. The QR popup lives on a deadline that each hovered
 * frame moves forward.
 */
#include "desktop/app/address_form.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "desktop/app/send_form.h"
#include "desktop/base/detached.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

// clear() alone may leave the old bytes in the buffer, so they are overwritten first, while size()
// still covers them. OPENSSL_cleanse is used because a plain fill could be optimized away.
void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

AddressSpawn thread_address_spawn() {
  return [](Sender<WorkerOutcome<std::string>> out, NodeConfigSource source, bool confirmed) -> Status {
    return spawn_detached(run_create_address_worker, std::move(out), std::move(source), confirmed);
  };
}

void start_create_address(DesktopApp& app, const AddressSpawn& spawn) {
  if (app.address_worker_running) return;
  auto [sender, receiver] = make_channel<WorkerOutcome<std::string>>();
  // The receiver and the running flag are stored only after the worker has started, so a failed
  // start leaves both untouched and the user can try again at once.
  if (Status started = spawn(std::move(sender), node_config_source(app), app.prefs.confirm_plaintext_wallet_risk);
      !started.ok()) {
    app.error_notice = fmt::format("Could not create address: {}", started.error().full_text());
    return;
  }
  app.address_rx = std::move(receiver);
  app.address_worker_running = true;
  app.status_text = "Creating local wallet address in background...";
}

void import_private_key(DesktopApp& app, const AfterNewKey& after) {
  if (!app.prefs.confirm_plaintext_wallet_risk) {
    app.import_key_succeeded = false;
    app.import_key_status =
        "Tick the confirmation under ORV Chain that keys may be kept in the local wallet, then import again.";
    return;
  }
  Result<std::string> address = import_gui_key(node_config_source(app), app.import_key_label, app.import_key_text);
  // The typed secret stays in the field after a failure so that it can be corrected; closing the
  // window still wipes it.
  if (!address.ok()) {
    app.import_key_succeeded = false;
    app.import_key_status = fmt::format("Import failed: {}", address.error().full_text());
    return;
  }
  wipe(app.import_key_text);
  app.import_key_succeeded = true;
  app.import_key_status = fmt::format("Imported private key for address {}", *address);
  app.prefs.payout_address = *address;
  app.prefs_dirty = true;
  after(app);
}

void open_import_key_window(DesktopApp& app) {
  app.import_key_window_open = true;
  app.import_key_status.clear();
  app.import_key_succeeded = false;
  // A label the user has already typed is kept; only a blank one gets the default.
  if (trim_white_space(app.import_key_label).empty()) app.import_key_label = std::string(kImportedKeyLabel);
}

void close_import_key_window(DesktopApp& app) {
  app.import_key_window_open = false;
  wipe(app.import_key_text);
}

void use_wallet_default_address(DesktopApp& app, const AfterNewKey& after) {
  const std::string_view address = trim_white_space(app.snapshot.default_address);
  if (address.empty()) {
    app.error_notice = "Wallet has no default address yet.";
    return;
  }
  app.prefs.payout_address = std::string(address);
  app.prefs_dirty = true;
  after(app);
}

void hover_address_qr_button(DesktopApp& app, std::string_view address, Instant now) {
  app.address_qr_text = std::string(address);
  app.address_qr_deadline = now + kAddressQrLinger;
}

std::optional<std::string> address_qr_popup_text(DesktopApp& app, Instant now, std::string_view fallback) {
  if (!app.address_qr_deadline) return std::nullopt;
  // The deadline itself still counts: a hover at 10.0 s shows the popup up to and including 11.0
  // s.
  if (now > *app.address_qr_deadline) {
    app.address_qr_deadline.reset();
    app.address_qr_text.clear();
    return std::nullopt;
  }
  std::string_view text = trim_white_space(app.address_qr_text);
  if (text.empty()) text = trim_white_space(fallback);
  // The deadline is left standing here, so the popup can still appear if a later frame brings a
  // fallback in time.
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace orv::desktop
