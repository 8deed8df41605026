/*
 * Drives the desktop program's state forward once per frame by walking a fixed table of steps over
 * one FrameEnv. A step typically polls a worker's channel, copies the answer into the DesktopApp
 * record, or starts new work through FrameServices, whose virtual methods let a caller replace the
 * threads, sounds and clock. A wallet snapshot passes from its channel through the revision checks
 * into a full or chain-only update, which moves the displayed tip, clears reached targets and may
 * start the embedded node. The catch-up heartbeat and the sync observations then compare that tip
 * with the known target and ask for repair runs or another read. Steps share the status line, so a
 * later one overwrites an earlier one, and table order is part of the behaviour.
 */
#include "desktop/app/frame_logic.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "desktop/app/ethereum_actions.h"
#include "desktop/app/finality_guard.h"
#include "desktop/app/mining_control.h"
#include "desktop/app/node_identity.h"
#include "desktop/app/periodic_services.h"
#include "desktop/app/sounds.h"
#include "desktop/app/sync_repair.h"
#include "desktop/app/sync_state.h"
#include "desktop/app/vuk_forms.h"
#include "desktop/app/worker_starts.h"
#include "desktop/base/detached.h"
#include "desktop/base/formatters.h"
#include "desktop/data/embedded_node.h"
#include "desktop/data/node_config.h"
#include "desktop/external/matrixchain_query.h"
#include "util/clock.h"
#include "util/text.h"

namespace orv::desktop {

using std::chrono::seconds;

// ---- Services ---------------------------------------------------------------------------

void FrameServices::start_wallet_snapshot_reader(DesktopApp& app, Instant now) {
  // The desktop:: qualifier is needed in these defaults because the bare name finds the member
  // first. For write_node_identity_file and read_sync_observation, which take the same arguments,
  // dropping it would make the method call itself without end.
  desktop::start_wallet_snapshot_reader(app, now, thread_reader_spawn());
}
void FrameServices::spawn_sync_repair_worker(const std::string& config_path, uint8_t mode) {
  desktop::spawn_sync_repair_worker(config_path, mode);
}
void FrameServices::spawn_background_chain_refresh(DesktopApp& app, const std::string& txid) {
  desktop::spawn_background_chain_refresh(app, txid, thread_refresh_spawn());
}
Result<Receiver<std::string>> FrameServices::start_embedded_node(config::Config config) {
  return start_embedded_node_thread(std::move(config));
}
Result<config::Config> FrameServices::load_node_config(const DesktopApp& app) {
  return load_gui_node_config(app.prefs.config_path, app.prefs.installed_daemon_data_dir);
}
void FrameServices::write_node_identity_file(const DesktopApp& app) { desktop::write_node_identity_file(app); }
bool FrameServices::sync_worker_running() { return sync_worker_flags().sync_worker_running.load(); }
uint64_t FrameServices::sync_worker_started_ms() { return sync_worker_flags().sync_worker_started_ms.load(); }
std::optional<SyncObservation> FrameServices::read_sync_observation() { return desktop::read_sync_observation(); }
bool FrameServices::snapshot_reader_active() { return desktop::snapshot_reader_active().load(); }
uint64_t FrameServices::unix_time_ms() {
  // A clock set before 1970 gives a negative count, which would become a huge number in the
  // unsigned cast, so it reads as 0. Division drops the remainder: 1,999,999 ns is 1 ms.
  const int64_t nanos = wall_clock()->now_unix_nanos();
  return nanos < 0 ? 0 : uint64_t(nanos / 1'000'000);
}
void FrameServices::snapshot_applied(const DesktopApp&) {}
// The sender is moved away whether or not the thread starts. On false, step_periodic leaves its
// running flag and time stamp alone, so the query is tried again on a later frame.
bool FrameServices::start_matrixchain_query(Sender<WorkerOutcome<MatrixchainFigures>> sender) {
  return spawn_detached(run_enjin_token_query, std::move(sender)).ok();
}
void FrameServices::start_ethereum_balance_refresh(DesktopApp& app) {
  desktop::start_ethereum_balance_refresh(app, thread_ethereum_spawn());
}
void FrameServices::play_mining_loop_sound() { start_sound_thread(desktop::play_mining_loop_sound); }
void FrameServices::play_mined_sound() { start_sound_thread(desktop::play_mined_sound); }
void FrameServices::play_network_mined_sound() { start_sound_thread(desktop::play_network_mined_sound); }
// Does nothing by default, yet step_periodic still records the theme as applied after the call, so
// an override must take effect within that one call.
void FrameServices::apply_theme(DesktopApp&, GuiTheme) {}
void FrameServices::request_redraw_after(std::chrono::milliseconds) {}
const VukSpawners& FrameServices::vuk_spawners() { return thread_vuk_spawners(); }
MiningControlServices& FrameServices::mining_control() { return default_mining_control_services(); }

// ---- Shared pieces ----------------------------------------------------------------------

std::chrono::seconds embedded_node_retry_delay(uint32_t unexplained_ends) {
  // Zero must be handled first, since the unsigned subtraction below would wrap to a huge number
  // of doublings.
  if (unexplained_ends == 0) return seconds(0);
  // Five doublings are enough to pass the limit and keep the shift well inside 32 bits. Ends 1 to
  // 6 give 15, 30, 60, 120, 240 and 300 seconds; the sixth would be 480 without the upper bound.
  const uint32_t doublings = std::min<uint32_t>(unexplained_ends - 1, 5);
  return std::min(seconds(15) * (1u << doublings), seconds(300));
}

// A run record counts as busy even when the activity value is neither 1 nor 2. Being busy has two
// opposite effects: the wallet is re-read less often, while catch-up pulses for a small gap come
// sooner.
bool mining_busy(const DesktopApp& app) { return app.miner_run.has_value() || app.mining_activity == 1 || app.mining_activity == 2; }

// Because the local tip takes part in the maximum, the result is never below it, and callers can
// subtract the local height without wrapping. The result is 0 only when no source knows a height.
uint32_t catch_up_target_height(const DesktopApp& app, Instant now) {
  const uint32_t local = app.snapshot.tip_height;
  // An old target must expire, or a height that never arrives would keep the program looking
  // behind. With local 100, network 98, observed 0 and target 105, the result is 105 at 180 whole
  // seconds of age and 100 at 181.
  const uint32_t recent =
      app.catch_up_target_at && whole_seconds_since(*app.catch_up_target_at, now) <= 180 ? app.catch_up_target : 0;
  return std::max({local, app.snapshot.network_height, app.snapshot.observed_height, recent});
}

std::chrono::seconds snapshot_reread_interval(const DesktopApp& app) {
  // Mining is tested first, so a Send that is pending while mining still gets the 20 second
  // interval, not the 8 second one.
  if (mining_busy(app)) return seconds(20);
  if (app.send_state == kTxPending || app.conversion_state == kTxPending || app.ons_state == kTxPending ||
      app.pool_action_state == kTxPending) {
    return seconds(8);
  }
  return seconds(15);
}

std::string saved_for_delivery_text(std::string_view txid, std::string_view outbox_failure) {
  return fmt::format(
      "Transaction {} is saved for delivery: it is in the local mempool and is relayed from there, so do not send "
      "it again. The outbox did not record it ({}).",
      txid, outbox_failure);
}

void apply_tx_submitted(FrameEnv& env, TxKindRef kind, const GuiTxSubmitted& result, std::string status_text,
                        bool refresh_at_once) {
  // The fields of kind are references into the record, so these writes change the caller's own
  // state. Pending together with a non-empty id is what makes confirmation_refresh consider a
  // kind.
  kind.progress = kTxPending;
  kind.pending_txid = result.txid;
  kind.acknowledgements = result.relayed_to_peers;
  kind.status_text = std::move(status_text);
  env.services.start_wallet_snapshot_reader(env.app, env.now);
  // Ten seconds back clears the 4 second test in confirmation_refresh. The stamp is shared by the
  // kinds, so this makes a check due for whichever kind has the turn, not necessarily for this
  // one.
  if (refresh_at_once) env.app.last_confirmation_refresh = instant_before(env.now, seconds(10));
}

namespace {

// The frame steps of the kinds that wait for a confirmation, in step order.
std::vector<uint8_t> pending_kind_steps(const DesktopApp& a) {
  // Steps are added in ascending order, which the turn search in confirmation_refresh relies on.
  // The numbers are those of kSteps; a kind that asks with a number absent from a non-empty list
  // never gets a turn.
  std::vector<uint8_t> steps;
  const auto add = [&](uint8_t step, TxProgress progress, const std::string& txid) {
    if (progress == kTxPending && !txid.empty()) steps.push_back(step);
  };
  add(7, a.send_state, a.send_pending_txid);
  add(11, a.conversion_state, a.conversion_pending_txid);
  add(12, a.infuse_melt_state, a.infuse_melt_pending_txid);
  add(14, a.sale_purchase_state, a.sale_pending_txid);
  add(15, a.ons_state, a.ons_pending_txid);
  add(16, a.pool_action_state, a.pool_action_txid);
  // The library action is tracked by its id alone, so clearing that id is what takes it out of the
  // rotation.
  if (!a.pending_library_txid.empty()) steps.push_back(19);
  return steps;
}

}  // namespace

bool confirmation_refresh(FrameEnv& env, uint8_t kind_step, TxProgress progress, const std::string& pending_txid) {
  if (progress != kTxPending || pending_txid.empty()) return false;
  // Whole seconds are compared, so the next check is due once 5 full seconds have passed.
  if (whole_seconds_since(env.app.last_confirmation_refresh, env.now) <= 4) return false;
  // A busy check would drop the request: the timer waits for one that starts.
  if (env.app.refresh_running) return false;
  // Whose turn: the first pending kind after the one asked last, so that none starves.
  const std::vector<uint8_t> pending = pending_kind_steps(env.app);
  // Starting from the front makes the rotation wrap when no pending step lies above the last one
  // asked. With steps 7, 11 and 15 pending and 11 asked last, the turn goes to 15, and after that
  // back to 7.
  uint8_t turn = pending.empty() ? kind_step : pending.front();
  for (uint8_t step : pending) {
    if (step > env.app.last_refresh_kind) {
      turn = step;
      break;
    }
  }
  if (turn != kind_step) return false;
  env.services.spawn_background_chain_refresh(env.app, pending_txid);
  // The spawn returns nothing, so the running flag is the sign that a check began. If it did not,
  // the stamp and the turn stay as they were and the same kind may try again on the next frame.
  if (!env.app.refresh_running) return false;
  env.app.last_confirmation_refresh = env.now;
  env.app.last_refresh_kind = kind_step;
  return true;
}

namespace {

// ---- Workers of later parts: only a channel that closed without an answer is handled here;
// an answer waits in its channel for the step that applies it.

template <typename T>
bool closed_without_answer(WorkerChannel<T>& rx) {
  if (!rx || !rx->disconnected()) return false;
  rx.reset();
  return true;
}


constexpr std::string_view kNodeStoppedStatus =
    "ORV Rure P2P listener/outbound worker stopped; ORV Rure will retry after the next local snapshot.";

// The node's stop message, polled once per frame. A thread that ended without one is stopped
// all the same (a node that is gone must not look healthy), and its restart waits a back-off
// so that a thread dying at once does not come back every snapshot.
void step_embedded_node_stop(FrameEnv& env) {
  DesktopApp& a = env.app;
  bool closed = false;
  std::optional<std::string> text = poll_worker(a.embedded_node_rx, closed);
  // A stated stop sets no back-off time and does not count as an unexplained end, so the next full
  // wallet view may start the node again unless an earlier back-off still runs.
  if (text) {
    a.error_notice = std::move(*text);
    a.embedded_node_started = false;
    a.status_text = std::string(kNodeStoppedStatus);
  } else if (closed) {
    // Counted before the delay is worked out, so the first such end waits 15 seconds and not 0.
    // The restart itself happens in apply_full_view, which holds off until embedded_node_retry_at
    // has passed.
    ++a.embedded_node_unexplained_ends;
    const seconds delay = embedded_node_retry_delay(a.embedded_node_unexplained_ends);
    a.embedded_node_started = false;
    a.embedded_node_retry_at = env.now + delay;
    a.error_notice = fmt::format("Embedded P2P node ended without a stop message; retrying in {}s.", delay.count());
    a.status_text = std::string(kNodeStoppedStatus);
  }
}


// Steps 8-10: the Ethereum workers' answers (app/ethereum_actions.cpp).
void step_eth_balance(FrameEnv& env) { apply_ethereum_balance_result(env); }
void step_eth_send(FrameEnv& env) { apply_ethereum_send_result(env); }
void step_vault(FrameEnv& env) { apply_vault_result(env); }


// Update check answers (applied whether or not the Updates window is open).
void step_update_outcome(FrameEnv& env) { env.update_result_taken = apply_update_outcome(env.app, env.now); }

// A. The wallet sync text, every frame but one in which the update step had news.
void step_wallet_sync_text(FrameEnv& env) {
  DesktopApp& a = env.app;
  if (env.update_result_taken || !a.wallet_sync_requested) return;
  a.status_text = fmt::format("Syncing wallet balances and chain state... {}s elapsed",
                              whole_seconds_since(a.wallet_sync_started_at, env.now));
}

// The update check's time-out, the automatic check and the automatic install.
void step_update_schedule(FrameEnv& env) { run_update_schedule(env.app, env.now, env.services.update_launcher()); }

// B. A requested wallet sync reads the wallet as soon as no read runs.
void step_wallet_sync_read(FrameEnv& env) {
  // A read that failed because the chain owner was busy leaves the request standing, so this step
  // asks again once no read runs. Other failures and a closed channel drop the request.
  if (env.app.wallet_sync_requested && !env.app.snapshot_reading) {
    env.services.start_wallet_snapshot_reader(env.app, env.now);
  }
}

void step_resolve_results(FrameEnv& env) {
  apply_create_address_result(env);
  apply_single_resolve_result(env);
  apply_row_resolve_result(env);
}

// ---- Snapshot results ------------------------------------------------------------------

void reset_reached_target(DesktopApp& a) {
  // Reads snapshot_tip_height and not the snapshot, because apply_full_view calls this before the
  // new snapshot is stored. Callers must set that height first. Clearing the target ends its part
  // in catch_up_target_height.
  if (a.snapshot_tip_height >= a.catch_up_target) {
    a.catch_up_target = 0;
    a.catch_up_target_at.reset();
  }
}

void sample_block_rate(DesktopApp& a, uint32_t tip, Instant now) {
  const double dt = std::chrono::duration<double>(now - a.block_rate_sampled_at).count();
  // A sample under one second is skipped without moving the stamp, so the time adds up until the
  // next view and quick successive reads do not produce wild rates.
  if (dt < 1.0) return;
  // The first real height after 0 would otherwise count the whole chain as blocks of one interval.
  // An unchanged or lower tip also gives 0, which keeps the unsigned subtraction below from
  // wrapping.
  if ((a.rate_height == 0 && tip >= 2) || tip <= a.rate_height) {
    a.block_rate = 0;
  } else {
    const double r = double(tip - a.rate_height) / std::max(dt, 0.001);
    // The first rate after a zero is taken as it is; later ones are smoothed. Going from 100 to
    // 104 in 2 seconds is 2 per second, and with a previous rate of 1 the shown one becomes 0.35 *
    // 2 + 0.65 * 1 = 1.35.
    a.block_rate = a.block_rate <= 0 ? float(r) : float(0.35 * r + 0.65 * a.block_rate);
  }
  a.rate_height = tip;
  a.block_rate_sampled_at = now;
}

// The match is exact and case-sensitive. On other networks, regtest among them, neither the
// automatic node start nor the catch-up heartbeat runs.
bool node_network(std::string_view network) { return network == "mainnet" || network == "testnet"; }

void start_embedded_node(FrameEnv& env, bool startup_was_pending) {
  DesktopApp& a = env.app;
  auto config = env.services.load_node_config(a);
  // A failure here or at the thread start leaves embedded_node_started false and sets no back-off,
  // so the next full view tries again. Disabled P2P ends the same way but without a notice.
  if (!config.ok()) {
    a.error_notice = fmt::format("Could not start embedded P2P node: {}", config.error().full_text());
  } else if (config->p2p.enabled) {
    auto rx = env.services.start_embedded_node(std::move(config).value());
    if (rx.ok()) {
      a.embedded_node_rx = std::move(rx).value();
      a.embedded_node_started = true;
      a.embedded_node_retry_at.reset();
    } else {
      a.error_notice = fmt::format("Could not start embedded P2P node: {}", rx.error().full_text());
    }
  }
  // The repair worker starts even when the node did not. Stamping the pulse first keeps the
  // heartbeat, which runs later in the same frame, from asking for a second one.
  a.last_catch_up_pulse_at = env.now;
  env.services.spawn_sync_repair_worker(a.prefs.config_path, kSyncModeAuto);
  a.status_text = startup_was_pending
                      ? "ORV Rure ready: local wallet/blocks are visible; ORV Rure network catch-up is detached "
                        "in the background."
                      : "ORV Rure local snapshot is live; starting delayed network catch-up in the background.";
}

// Before a view's tip becomes the displayed one.
void guard_finality(FrameEnv& env, const WalletSnapshot& s) {
  FrameServices& services = env.services;
  run_finality_guard(env.app, s, env.now,
                     {[&services] { services.play_mined_sound(); }, [&services] { services.play_network_mined_sound(); }});
}

void apply_full_view(FrameEnv& env, WalletSnapshot s) {
  DesktopApp& a = env.app;
  // The wallet side of this load is new, but its chain side may be older than a live part already
  // shown. With live_sequence 9 and a load at tip revision 7, the shown chain part is merged into
  // s. This must come before the lines below that take the tip from s.
  if (a.live_sequence < s.tip_revision) {
    a.live_sequence = s.tip_revision;
  } else {
    // The applied view's chain side is newer than the one this load ended with.
    merge_live_snapshot_part(a.snapshot, s);
  }
  a.view_sequence = s.load_revision;
  sample_block_rate(a, s.tip_height, env.now);
  // Only a blank payout address is filled in, so one the user entered is never replaced here.
  if (trim_white_space(a.prefs.payout_address).empty() && !s.default_address.empty()) {
    a.prefs.payout_address = s.default_address;
    a.prefs_dirty = true;
  }
  // Taken out now because s is moved into the record further down and must not be read after that.
  std::string picked = std::move(s.picked_daemon_data_dir);
  guard_finality(env, s);
  a.displayed_tip_hash = s.tip_hash;
  a.snapshot_tip_height = s.tip_height;
  reset_reached_target(a);
  a.snapshot = std::move(s);
  // Cleared before the node start below, so that a start failure of this same view remains
  // visible.
  a.error_notice.reset();
  // The notice is recognised by its wording; changing that sentence where it is set would leave
  // the notice standing after the first view.
  if (a.success_notice && a.success_notice->find("Startup sync is still running") != std::string::npos) {
    a.success_notice.reset();
  }
  const bool startup_was_pending = a.startup_pending;
  if (a.startup_pending) {
    a.startup_pending = false;
    // Sixty seconds back exceeds the heartbeat's longest wait, so the catch-up step of this frame
    // can pulse at once. If the node start below runs, it sets the stamp to now again and takes
    // over that first request.
    a.last_catch_up_pulse_at = instant_before(env.now, seconds(60));
  }
  const bool backing_off = a.embedded_node_retry_at && env.now < *a.embedded_node_retry_at;
  if (a.prefs.setup_complete && !a.embedded_node_started && !backing_off && node_network(a.snapshot.network)) {
    start_embedded_node(env, startup_was_pending);
  } else if (startup_was_pending) {
    a.status_text = "ORV Rure ready: local wallet/blocks are visible.";
  }
  if (!picked.empty() && a.prefs.installed_daemon_data_dir.empty()) {
    // Kept, so that the choice does not move when other folders appear; said once.
    a.prefs.installed_daemon_data_dir = picked;
    a.prefs_dirty = true;
    // Appended, so it must stay after the branches above, which replace the status text.
    a.status_text += fmt::format(" Using the installed daemon's chain in {}.", picked);
  }
  env.services.write_node_identity_file(a);
  mark_saved_codes_confirmed_in_view(env);
}

// Used when the wallet side is no newer than the one shown but the chain side is. It leaves
// view_sequence, the error notice and the startup flag alone, and so never starts the embedded
// node.
void apply_live_part(FrameEnv& env, const WalletSnapshot& s) {
  DesktopApp& a = env.app;
  a.live_sequence = s.tip_revision;
  guard_finality(env, s);
  a.displayed_tip_hash = s.tip_hash;
  a.snapshot_tip_height = s.tip_height;
  merge_live_snapshot_part(s, a.snapshot);
  reset_reached_target(a);
  a.last_snapshot_at = env.now;
  env.services.write_node_identity_file(a);
}

void step_snapshot_result(FrameEnv& env) {
  DesktopApp& a = env.app;
  bool closed = false;
  std::optional<SnapshotMessage> message = poll_worker(a.snapshot_rx, closed);
  // A closed channel means that the reader ended without an answer. The reading flag must be
  // cleared here, or the steps that wait for the read to end would wait forever.
  if (closed) {
    a.snapshot_reading = false;
    a.wallet_sync_requested = false;
    a.startup_pending = false;
    a.snapshot_refresh_wanted = true;
    a.snapshot_retry_at = env.now + seconds(2);
    a.error_notice = "Local wallet snapshot reader disconnected; retrying.";
    return;
  }
  if (!message) return;
  if (auto* failure = std::get_if<WorkerFailure>(&*message)) {
    const std::string& e = failure->text;
    a.snapshot_reading = false;
    a.snapshot_refresh_wanted = true;
    a.snapshot_retry_at = env.now + seconds(2);
    // The two busy cases are told apart by the start of the error text, so these prefixes must
    // match what the reader writes. Busy keeps the sync request and the 2 second retry; other
    // failures drop the request and wait 15 seconds.
    if (e.starts_with("live chain snapshot is busy;") || e.starts_with("chain initialization is busy;")) {
      a.status_text =
          "Local wallet snapshot deferred while the chain owner is busy; retaining the last view and retrying.";
      // While the owner stays busy, the startup state is held for the first 20 seconds of the
      // program and then given up, so the window does not appear to be starting indefinitely.
      if (whole_millis_since(a.started_at, env.now) > 20'000) a.startup_pending = false;
    } else {
      a.wallet_sync_requested = false;
      a.startup_pending = false;
      a.snapshot_retry_at = env.now + seconds(15);
      a.error_notice = fmt::format("Refresh failed: {}", e);
    }
    return;
  }
  WalletSnapshot s = std::move(std::get<WalletSnapshot>(*message));
  // Remembered because the flag is cleared two lines below, while the closing status text still
  // depends on it.
  const bool sync_was_requested = a.wallet_sync_requested;
  a.snapshot_reading = false;
  a.wallet_sync_requested = false;
  a.snapshot_retry_at.reset();
  a.snapshot_applied_at = env.now;
  a.last_snapshot_at = env.now;
  bool applied = false;
  // Two counters decide how much of the answer is used. With view 5 and live 12, load revision 6
  // replaces the whole view, load 5 with tip revision 13 updates the chain part only, and load 5
  // with tip 12 changes nothing shown.
  if (a.view_sequence < s.load_revision) {
    apply_full_view(env, std::move(s));
    applied = true;
  } else if (a.live_sequence < s.tip_revision) {
    apply_live_part(env, s);
    applied = true;
  }
  if (sync_was_requested) {
    // Counting again from the finished read makes the automatic sync interval run from completion,
    // not from the request. The text comes after the apply calls so that it replaces the one they
    // set.
    a.wallet_sync_started_at = env.now;
    a.status_text = "Local wallet snapshot refreshed. Network Sync/Repair reports its verified result separately.";
  }
  if (applied) env.services.snapshot_applied(a);
}

// C. What the program waits for while a read runs.
void step_snapshot_watchdog(FrameEnv& env) {
  DesktopApp& a = env.app;
  if (!a.snapshot_reading) return;
  // The age counts from the last successful read, not from the start of the running one, so an
  // idle pause before this read is included.
  const uint64_t e = whole_seconds_since(a.last_snapshot_at, env.now);
  if (!a.startup_pending && e >= 91) {
    a.status_text = fmt::format(
        "Local wallet snapshot has not returned after {}s; the displayed height is the last completed read. "
        "Network progress is reported separately.",
        e);
  } else if (a.startup_pending && e >= 21) {
    // Giving up the startup state changes the branch taken on the next frame: from then on the
    // progress texts below apply until 91 seconds are reached.
    a.startup_pending = false;
    a.status_text =
        "ORV Rure opened while the local snapshot is still loading. Network catch-up is paused until "
        "wallet/blocks are visible.";
  } else if (!a.miner_run) {
    const uint32_t local = a.snapshot.tip_height;
    const uint32_t target = catch_up_target_height(a, env.now);
    if (env.services.sync_worker_running() && local < target) {
      const uint64_t started = env.services.sync_worker_started_ms();
      const uint64_t now_ms = env.services.unix_time_ms();
      // An unset start, or one later than the present clock reading, counts as 0 because the
      // unsigned difference would wrap. A start at 5,000 ms read at 12,900 ms gives 7 seconds.
      const uint64_t running = started == 0 || started > now_ms ? 0 : (now_ms - started) / 1000;
      a.status_text = fmt::format(
          "ORV Rure catch-up request active for {}s. Last visible local #{}, observed #{}; awaiting the local "
          "wallet reader.",
          running, local, target);
    } else if (local >= target) {
      a.status_text =
          fmt::format("Startup/background chain refresh: verifying latest tip and wallet state... {}s elapsed", e);
    } else {
      a.status_text = fmt::format(
          "Startup/background chain refresh: local #{} -> network #{} ({} block(s) remaining)... {}s elapsed", local,
          target, target - local, e);
    }
  }
}

void matrixchain_result(FrameEnv& env) {
  DesktopApp& a = env.app;
  bool closed = false;
  std::optional<WorkerOutcome<MatrixchainFigures>> answer = poll_worker(a.matrixchain_rx, closed);
  // On a closed channel only the running flag changes; the earlier figures stay and the next query
  // waits for its normal interval.
  if (closed) a.matrixchain_query_running = false;
  if (!answer) return;
  a.matrixchain_query_running = false;
  if (auto* failure = std::get_if<WorkerFailure>(&*answer)) {
    // A failure adds the error and the time but keeps the figures fetched before. A success
    // replaces the whole record, the old error text included.
    a.matrixchain_figures.error = fmt::format("Matrixchain RPC fetch failed: {}", failure->text);
    a.matrixchain_figures.fetched_at = env.now;
  } else {
    a.matrixchain_figures = std::move(std::get<MatrixchainFigures>(*answer));
  }
}

void mining_loop_sound(FrameEnv& env) {
  DesktopApp& a = env.app;
  if (a.mining_activity != 2 || !a.prefs.mining_loop_sound_enabled) return;
  // The first mining frame only sets the due time, so the sound begins on a following frame. Later
  // due times count from the moment of playing, so slots missed by slow frames are not made up
  // with a burst.
  if (!a.next_loop_sound_at) {
    a.next_loop_sound_at = env.now;
  } else if (env.now >= *a.next_loop_sound_at) {
    env.services.play_mining_loop_sound();
    a.next_loop_sound_at = env.now + kLoopSoundInterval;
  }
}

void step_matrixchain_and_loop_sound(FrameEnv& env) {
  matrixchain_result(env);
  mining_loop_sound(env);
}

// ---- Catch-up heartbeat and sync observations -------------------------------------------

void note_local_height(DesktopApp& a, uint32_t local, Instant now) {
  // Only a change of height, up or down, restarts the stall clock. Seeing the same height again
  // must not, since the heartbeat uses the age of that clock to press harder.
  if (local != a.heartbeat_local_height) {
    a.heartbeat_local_height = local;
    a.local_height_changed_at = now;
  }
}

void catch_up_heartbeat(FrameEnv& env) {
  DesktopApp& a = env.app;
  if (!a.prefs.setup_complete || a.startup_pending || env.services.sync_worker_running() ||
      !node_network(a.snapshot.network)) {
    return;
  }
  const uint32_t local = a.snapshot.tip_height;
  const uint32_t target = catch_up_target_height(a, env.now);
  const uint64_t since_pulse = whole_seconds_since(a.last_catch_up_pulse_at, env.now);
  // Stamps the time before asking for the worker, so a request that leads to nothing still waits a
  // full interval before the next one.
  auto pulse = [&](std::string text) {
    a.last_catch_up_pulse_at = env.now;
    a.status_text = std::move(text);
    env.services.spawn_sync_repair_worker(a.prefs.config_path, kSyncModeAuto);
  };
  if (target == 0) {
    if (since_pulse > 19) {
      pulse("ORV Rure background catch-up pulse: discovering official/peer tip after local wallet loaded.");
    }
  } else if (local < target) {
    note_local_height(a, local, env.now);
    const uint32_t gap = target - local;
    const uint64_t stalled = whole_seconds_since(a.local_height_changed_at, env.now);
    // The wait depends on how far behind the view is. A gap of 1 waits 14 seconds, a gap of 2 or 3
    // or active mining 9, and a gap of 4 or a 45 second stall 5. Local 100 against 103, unchanged
    // for 20 seconds, therefore waits 9.
    uint64_t interval = 14;
    if (gap >= 4 || stalled >= 45) {
      interval = 5;
    } else if (gap >= 2 || mining_busy(a)) {
      interval = 9;
    }
    if (since_pulse >= interval) {
      pulse(fmt::format("ORV Rure detached catch-up: local #{} -> observed #{} ({} block(s) difference, unchanged "
                        "for {}s). Mining validates its parent independently.",
                        local, target, gap, stalled));
    }
  } else {
    note_local_height(a, local, env.now);
    if (since_pulse > 17) {
      pulse(fmt::format("ORV Rure heartbeat catch-up: last visible local #{} matches the last observed height; "
                        "checking peers for a fresh tip.",
                        local));
    }
  }
}

// The order of the tests sets which message wins: local-only and disabled runs come first, and
// progress is reported before a busy writer or an error. Only the last case, a run with an error
// text and none of the earlier results, writes the error notice as well.
std::string observation_status(DesktopApp& a, const SyncObservation& o, bool moved) {
  const std::string tip = shorten_middle(o.tip_hash);
  if (o.run_label == "regtest-local-only") {
    return "Regtest wallet refreshed locally. Press Sync to catch up from the configured peers.";
  }
  if (o.outcome == "p2p-disabled") {
    return "Network Sync is disabled in the active configuration; the wallet refresh is local only.";
  }
  if (o.run_label == "regtest-peer-sync") {
    if (moved) {
      return fmt::format("Regtest peer Sync progressed #{} -> #{} ({}); refreshing the wallet view.", o.start_height,
                         o.final_height, tip);
    }
    if (!o.busy) {
      return fmt::format(
          "Regtest peer Sync ended with {} at #{} ({}). No blocks were adopted; if behind, check the configured "
          "peer and press Sync again.",
          o.outcome, o.final_height, tip);
    }
    return "Regtest peer Sync found an active writer. Wait for it to finish, then press Sync again.";
  }
  if (moved) {
    return fmt::format("ORV Rure catch-up progressed #{} -> #{} ({}); refreshing the live wallet and Recent Blocks "
                       "view.",
                       o.start_height, o.final_height, tip);
  }
  if (o.fresh_at_tip) {
    return fmt::format(
        "ORV Rure catch-up verified the fresh canonical tip at #{}; refreshing the live wallet and Recent Blocks "
        "view.",
        o.final_height);
  }
  if (o.busy) {
    return "ORV Rure catch-up could not acquire the active writer. No blocks were checked by this request; "
           "automatic retry remains scheduled.";
  }
  if (trim_white_space(o.error).empty()) {
    return fmt::format("ORV Rure catch-up ended with {} and no canonical progress; observed target #{}. Automatic "
                       "retry remains scheduled.",
                       o.outcome, o.target_height);
  }
  a.error_notice = fmt::format("ORV Rure catch-up {} failed: {}", o.run_label, o.error);
  return a.snapshot.network == "regtest"
             ? "Regtest peer Sync failed. Check the error and configured peer, then press Sync again."
             : "ORV Rure catch-up failed; automatic retry remains scheduled.";
}

void sync_observation(FrameEnv& env) {
  DesktopApp& a = env.app;
  std::optional<SyncObservation> observation = env.services.read_sync_observation();
  const uint64_t sequence = observation ? observation->sequence : 0;
  // The same observation can be read on many frames, and the sequence lets it act once. A missing
  // observation counts as 0, and the test is for inequality, so a sequence that starts again from
  // a lower number is still taken as new.
  if (sequence == a.last_sync_observation_seq) return;
  a.last_sync_observation_seq = sequence;
  if (!observation) return;
  const SyncObservation& o = *observation;
  // A verified fresh tip sets the target outright, even downwards. A deep repair run below can
  // only raise it, since its target is a height still to be reached. Both renew the 180 seconds
  // for which the target counts.
  if (o.began && o.fresh_at_tip) {
    a.catch_up_target = o.final_height;
    a.catch_up_target_at = env.now;
  } else if (a.snapshot.network != "regtest" && (o.run_label == "auto-deep-repair" || o.run_label == "manual-deep-repair")) {
    a.catch_up_target = std::max(a.catch_up_target, o.target_height);
    a.catch_up_target_at = env.now;
  }
  bool moved = false;
  bool reread = false;
  if (o.progressed) {
    a.local_height_changed_at = env.now;
    moved = reread = true;
  } else if (o.began) {
    // Without progress a re-read is worth its cost only when the run saw a tip other than the one
    // shown, which means that the view has fallen behind the chain.
    reread = !o.tip_hash.empty() && o.tip_hash != a.snapshot.tip_hash;
  }
  if (reread) a.snapshot_refresh_wanted = true;
  a.status_text = observation_status(a, o, moved);
  if (reread) {
    // When a read is already under way, a new one is not started here. The wanted flag carries the
    // wish on to step_periodic, which asks for the reader while it is set.
    if (a.snapshot_reading || env.services.snapshot_reader_active()) {
      a.snapshot_refresh_wanted = true;
    } else {
      env.services.start_wallet_snapshot_reader(a, env.now);
    }
  }
}

void step_catch_up(FrameEnv& env) {
  // The heartbeat goes first, so the text of a new observation replaces a pulse message of the
  // same frame, and a target set by that observation affects pulses from the next frame on.
  catch_up_heartbeat(env);
  sync_observation(env);
}

// D and E of the periodic work: the re-read schedule and the automatic wallet sync.
void step_periodic(FrameEnv& env) {
  DesktopApp& a = env.app;
  if (a.snapshot_refresh_wanted || env.now - a.last_snapshot_at >= snapshot_reread_interval(a)) {
    env.services.start_wallet_snapshot_reader(a, env.now);
  }
  if (!a.matrixchain_query_running && env.now - a.last_matrixchain_query_at >= kMatrixchainQueryInterval &&
      ascii_lower(a.snapshot.network) == "mainnet") {
    auto [sender, receiver] = make_channel<WorkerOutcome<MatrixchainFigures>>();
    if (env.services.start_matrixchain_query(std::move(sender))) {
      // The receiver, the flag and the stamp are set only once the worker has started; otherwise
      // the receiver is dropped and the query stays due.
      a.matrixchain_rx = std::move(receiver);
      a.matrixchain_query_running = true;
      a.last_matrixchain_query_at = env.now;
    }
  }
  if (ethereum_refresh_due(a, env.now)) env.services.start_ethereum_balance_refresh(a);
  // A sync already requested blocks another one, however long its read takes. The repair run and
  // the wallet read are started together, so this read may finish before the run brings new
  // blocks.
  if (a.prefs.auto_sync_wallet_balances && !a.wallet_sync_requested &&
      env.now - a.wallet_sync_started_at >= seconds(auto_sync_interval_secs(a.prefs))) {
    env.services.spawn_sync_repair_worker(a.prefs.config_path, kSyncModeAuto);
    a.wallet_sync_started_at = env.now;
    a.wallet_sync_requested = true;
    env.services.start_wallet_snapshot_reader(a, env.now);
  }
  if (a.prefs.theme != a.applied_theme) {
    env.services.apply_theme(a, a.prefs.theme);
    a.applied_theme = a.prefs.theme;
  }
  // The settings file is saved by the window after the steps, every frame.
  env.services.request_redraw_after(frame_pace(a));
}

// Order carries data between steps: the update outcome sets a flag that the sync text step reads,
// and the snapshot result comes before the watchdog and the catch-up, so both see the new tip. The
// array size must equal the number of rows, because a missing row would leave a null function
// pointer that gui_app_logic would call.
constexpr std::array<FrameStep, kFrameStepCount> kSteps{{
    {1, "miner events", step_miner_events},
    {2, "miner run end", step_miner_run_end},
    {3, "reader restart after a block", step_reader_after_block},
    {4, "benchmark result", step_benchmark},
    {5, "embedded node stop", step_embedded_node_stop},
    {6, "send result", apply_send_result},
    {7, "send confirmation refresh", request_send_refresh},
    {8, "ethereum balance result", step_eth_balance},
    {9, "ethereum send result", step_eth_send},
    {10, "vault result", step_vault},
    {11, "conversion result", apply_conversion_result},
    {12, "infusion/melt result", apply_infuse_melt_result},
    {13, "infusion/melt preview", apply_infusion_preview_result},
    {14, "sale result", apply_sale_results},
    {15, "ONS registration result", apply_ons_registration_result},
    {16, "pool action result", apply_pool_action_result},
    {17, "library index result", apply_library_index_result},
    {18, "library action result", apply_library_action_result},
    {19, "library confirmation re-check", request_library_recheck},
    {20, "chain refresh result", apply_refresh_answer},
    {21, "update outcome", step_update_outcome},
    {22, "wallet sync text", step_wallet_sync_text},
    {23, "update schedule", step_update_schedule},
    {24, "wallet sync read", step_wallet_sync_read},
    {25, "resolve results", step_resolve_results},
    {26, "wallet snapshot result", step_snapshot_result},
    {27, "snapshot watchdog", step_snapshot_watchdog},
    {28, "matrixchain and loop sound", step_matrixchain_and_loop_sound},
    {29, "catch-up heartbeat and sync observation", step_catch_up},
    {30, "start-up mining", step_startup_mining},
    {31, "periodic work", step_periodic},
}};

}  // namespace

const std::array<FrameStep, kFrameStepCount>& frame_steps() { return kSteps; }

void gui_app_logic(DesktopApp& app, FrameServices& services, Instant now) {
  // Built anew for each frame, so update_result_taken and the miner batch start out cleared and
  // their notes cannot reach the next frame. What must last longer belongs in the record.
  FrameEnv env{app, services, now};
  for (const FrameStep& step : kSteps) {
    step.run(env);
    // A later step of the same frame may set another status ("Miner stopped." and a catch-up's
    // progress came in one frame): each is logged as its step left it, so that none is lost
    // without ever being drawn.
    log_status_line(app, now);
  }
}

}  // namespace orv::desktop
