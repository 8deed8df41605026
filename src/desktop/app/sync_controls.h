#pragma once
// The user's Sync and Repair requests: both start the sync/repair worker with a repair request
// (a running worker takes it after its current run) and ask for a fresh local view.

#include <functional>
#include <string>

#include "desktop/app/desktop_app.h"

namespace orv::desktop {

struct SyncRequestServices {
  std::function<void(const std::string& config_path, uint8_t mode)> spawn_sync_repair_worker;
  std::function<void(DesktopApp& app, Instant now)> start_wallet_snapshot_reader;
};
// The program's own: the worker thread and the snapshot reader thread.
SyncRequestServices default_sync_request_services();

// Spawns the worker in mode 2, starts the wallet-sync clock unless one runs, says what was
// asked for (the regtest text on "regtest") and asks for a snapshot read.
void request_sync_repair(DesktopApp& app, Instant now, const SyncRequestServices& services);

// Repair from the official seeds exists on the main and test networks only.
bool repair_available(const DesktopApp& app);

}  // namespace orv::desktop
