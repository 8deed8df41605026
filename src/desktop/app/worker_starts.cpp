/*
 * Starts two background jobs from the app record and connects each through a channel. The sender
 * moves into the worker, while the receiver and the running flag are stored only after the start
 * succeeded, so a failed start leaves the app free to try again. The spawner is a parameter, so
 * the rules for starting do not depend on how threads are made.
 */
#include "desktop/app/worker_starts.h"

#include <fmt/format.h>

#include <thread>

#include "desktop/base/detached.h"
#include "platform/thread.h"
#include "util/text.h"

namespace orv::desktop {

using std::chrono::seconds;

ReaderSpawn thread_reader_spawn() {
  return [](SnapshotLoadOptions options, bool first_load, Sender<SnapshotMessage> sender) -> Status {
    auto body = [options = std::move(options), first_load, sender = std::move(sender),
                 token = start_live_worker()]() mutable {
      run_wallet_snapshot_reader(std::move(options), first_load, std::move(sender));
    };
    ORV_ASSIGN_OR_RETURN(std::thread thread, platform::spawn_named_thread("orv-snapshot-reader", std::move(body)));
    thread.detach();
    return {};
  };
}

void start_wallet_snapshot_reader(DesktopApp& app, Instant now, const ReaderSpawn& spawn) {
  if (app.snapshot_reading) return;
  if (app.snapshot_retry_at && now < *app.snapshot_retry_at) return;
  app.snapshot_retry_at.reset();
  SnapshotLoadOptions options;
  options.config_path = app.prefs.config_path;
  options.payout_address = app.prefs.payout_address;
  options.installed_daemon_data_dir = app.prefs.installed_daemon_data_dir;
  const bool first_load = app.startup_pending || app.snapshot.network == "not loaded";
  bool idle = false;
  // Claims the process-wide flag in one atomic step, so two callers cannot both see it free.
  if (!snapshot_reader_active().compare_exchange_strong(idle, true)) {
    app.snapshot_retry_at = now + seconds(2);
    return;
  }
  auto [sender, receiver] = make_channel<SnapshotMessage>();
  if (Status spawned = spawn(std::move(options), first_load, std::move(sender)); !spawned.ok()) {
    // The claim must be given back when no thread started, or each later attempt would find the
    // flag taken and only postpone itself.
    snapshot_reader_active().store(false);
    app.snapshot_refresh_wanted = true;
    app.snapshot_retry_at = now + seconds(2);
    app.error_notice = fmt::format("Could not start wallet snapshot reader: {}", spawned.error().full_text());
    return;
  }
  app.snapshot_rx = std::move(receiver);
  app.snapshot_reading = true;
  app.snapshot_refresh_wanted = false;
  app.last_snapshot_at = now;
}

RefreshSpawn thread_refresh_spawn() {
  return [](Sender<RefreshMessage> sender, std::string txid, std::string config_path,
            std::string installed) -> Status {
    Status started = spawn_detached(run_confirmation_check, std::move(sender), std::move(txid),
                                    std::move(config_path), std::move(installed));
    if (!started.ok()) return Error(fmt::format("could not start the confirmation check: {}", started.error().full_text()));
    return {};
  };
}

void spawn_background_chain_refresh(DesktopApp& app, const std::string& txid, const RefreshSpawn& spawn) {
  if (app.refresh_running || trim_white_space(txid).empty()) return;
  auto [sender, receiver] = make_channel<RefreshMessage>();
  // A failed start is silent here: the receiver is dropped and the running flag stays false, so a
  // later call may try again.
  if (!spawn(std::move(sender), txid, app.prefs.config_path, app.prefs.installed_daemon_data_dir).ok()) return;
  app.refresh_rx = std::move(receiver);
  app.refresh_running = true;
}

}  // namespace orv::desktop
