/*
 * Turns a press of Sync or Repair into a worker request, a status text and a fresh read of the
 * local wallet. The two background starts are passed in as services, so the request logic itself
 * starts no thread directly.
 */
#include "desktop/app/sync_controls.h"

#include "desktop/app/frame_logic.h"
#include "desktop/app/sync_repair.h"
#include "desktop/app/worker_starts.h"

namespace orv::desktop {

SyncRequestServices default_sync_request_services() {
  SyncRequestServices s;
  s.spawn_sync_repair_worker = [](const std::string& path, uint8_t mode) { spawn_sync_repair_worker(path, mode); };
  s.start_wallet_snapshot_reader = [](DesktopApp& app, Instant now) {
    start_wallet_snapshot_reader(app, now, thread_reader_spawn());
  };
  return s;
}

void request_sync_repair(DesktopApp& app, Instant now, const SyncRequestServices& services) {
  services.spawn_sync_repair_worker(app.prefs.config_path, kSyncModeManualRepair);
  // A repeated press keeps the first start time: with a request made at 10 s still marked, another
  // at 25 s leaves the clock at 10 s.
  if (!app.wallet_sync_requested) app.wallet_sync_started_at = now;
  app.wallet_sync_requested = true;
  app.status_text =
      app.snapshot.network == "regtest"
          ? "Regtest Sync requested from configured peers; local wallet refresh shares the existing reader."
          : "Sync/Repair requested. The local wallet reader stays attached; mining keeps its selected mode and "
            "validates its parent before hashing.";
  services.start_wallet_snapshot_reader(app, now);
}

bool repair_available(const DesktopApp& app) {
  return app.snapshot.network == "mainnet" || app.snapshot.network == "testnet";
}

}  // namespace orv::desktop
