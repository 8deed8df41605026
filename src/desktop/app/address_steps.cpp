// The per-frame step that applies the create-address worker's answer.
#include <fmt/format.h>

#include "desktop/app/frame_logic.h"

namespace orv::desktop {

// Polls once per call: an empty poll changes nothing, while a disconnect, a failure or an address
// each clears address_worker_running.
void apply_create_address_result(FrameEnv& env) {
  DesktopApp& a = env.app;
  bool disconnected = false;
  std::optional<WorkerOutcome<std::string>> message = poll_worker(a.address_rx, disconnected);
  if (disconnected) {
    a.address_worker_running = false;
    a.error_notice = "Address worker disconnected.";
    return;
  }
  if (!message) return;
  a.address_worker_running = false;
  if (const auto* failure = std::get_if<WorkerFailure>(&*message)) {
    a.error_notice = fmt::format("Could not create address: {}", failure->text);
    return;
  }
  // std::get throws if the outcome holds another alternative, so the failure case has to return
  // before this.
  const std::string& address = std::get<std::string>(*message);
  a.prefs.payout_address = address;
  a.prefs_dirty = true;
  // Comes after the payout address is set, because the app record passed here must already carry
  // the new one.
  env.services.write_node_identity_file(a);
  a.success_notice = fmt::format("Created local mining address: {}", address);
  a.status_text = "Local v1 mining address created.";
  env.services.start_wallet_snapshot_reader(a, env.now);
}

}  // namespace orv::desktop
