#pragma once
// Starting the workers of the data layer from the GUI thread: the wallet snapshot reader (one
// at a time, with its retry delay) and the transaction confirmation check (one at a time).

#include <functional>
#include <string>

#include "desktop/app/desktop_app.h"
#include "desktop/data/snapshot_reader.h"
#include "util/result.h"

namespace orv::desktop {

// Starts the thread that runs the reader with these values; fails when no thread could be had.
using ReaderSpawn = std::function<Status(SnapshotLoadOptions, bool first_load, Sender<SnapshotMessage>)>;
// The named "orv-snapshot-reader" thread running run_wallet_snapshot_reader.
ReaderSpawn thread_reader_spawn();

// Nothing while a read runs or before the retry instant; a reader thread of this process that
// still works sets a 2-second retry instead of a second thread. A first load (start-up, or no
// snapshot yet) skips the reachability report.
void start_wallet_snapshot_reader(DesktopApp& app, Instant now, const ReaderSpawn& spawn);

using RefreshSpawn = std::function<Status(Sender<RefreshMessage>, std::string txid, std::string config_path,
                                          std::string installed_daemon_data_dir)>;
// An unnamed detached thread running run_confirmation_check.
RefreshSpawn thread_refresh_spawn();
// Nothing while a check is in flight or for a blank id.
void spawn_background_chain_refresh(DesktopApp& app, const std::string& txid, const RefreshSpawn& spawn);

}  // namespace orv::desktop
