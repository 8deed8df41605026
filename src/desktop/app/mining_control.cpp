/*
 * Starts, stops and reconfigures mining by editing the shared app record and handing work to a
 * controller thread. Both kinds of start go through one sequence: record the target plan, check
 * the network configuration and the high-power confirmation, then launch the thread and store its
 * run. A refusal on the way takes the plan back and leaves a notice. Stopping is cooperative: the
 * stop flag is raised and the run stays in the record, which holds off another start until it is
 * gone. A plan change raises the same flag and queues the old intent for a restart.
 */
#include "desktop/app/mining_control.h"

#include <fmt/format.h>

#include <limits>

#include "desktop/app/node_identity.h"
#include "desktop/app/pool_actions.h"
#include "desktop/base/detached.h"
#include "desktop/base/formatters.h"
#include "desktop/mining/mining_benchmark.h"
#include "desktop/base/window_wake.h"
#include "desktop/data/node_config.h"
#include "p2p/peers/dial_candidates.h"
#include "platform/thread.h"
#include "util/text.h"

namespace orv::desktop {

namespace {

constexpr std::string_view kUpdatePending =
    "A newer ORV Rure version is pending. Install the update before mining again.";
constexpr std::string_view kHighPowerNotice =
    "High-power mining requires the red hardware-risk confirmation in Mining controls.";
constexpr std::string_view kHighPowerStatus = "Mining blocked until high-power risk is confirmed.";

// Either of the two states blocks a start. Both starts ask this before they look at the current
// run, so the notice appears even while a plan is running.
bool update_pending(const DesktopApp& app) { return app.update_state == 2 || app.update_state == 3; }

// The first assignment copies and the second moves; the other way round, the first field would
// receive a moved-from intent. An empty optional clears both fields, which must agree.
void set_plan_target(DesktopApp& app, std::optional<MiningIntent> intent) {
  app.mining_plan = intent;
  app.desired_mining_intent = std::move(intent);
}

// A refused start: no plan, the indicator off again.
void refuse(DesktopApp& app, Instant now, std::string notice, std::optional<std::string> status) {
  // A start turns the indicator on before its checks, so a refusal after that point has to turn it
  // off here. An empty status leaves the present status line alone.
  set_mining_active(app, false, now);
  set_plan_target(app, std::nullopt);
  app.error_notice = std::move(notice);
  if (status) app.status_text = std::move(*status);
}

// Takes a snapshot of the settings, with blank and out-of-range values normalised only in the
// plan. The settings keep what the user entered, and the controller thread works from its own
// copy, so later edits reach it only through a new plan.
MinerPlanValues plan_values(const DesktopApp& app, std::string pool_id, std::string payout) {
  MinerPlanValues plan;
  plan.config_path = app.prefs.config_path;
  plan.pool_id = std::move(pool_id);
  plan.payout = std::move(payout);
  plan.gpu_selector = plan_gpu_selector(app.prefs.gpu_device_selector);
  plan.cpu_percent = plan_cpu_percent(app.prefs.cpu_percent);
  plan.gpu_percent = plan_gpu_percent(app.prefs.gpu_percent);
  plan.cpu_worker_override = app.prefs.cpu_worker_override;
  plan.gpu_work_items_override = app.prefs.gpu_work_items_override;
  return plan;
}

// The end of a start: channel, flag, generation and the controller thread.
Status launch_plan(DesktopApp& app, MiningIntent intent, MinerPlanValues plan, MiningControlServices& services) {
  // The receiving end, the stop flag and the done flag stay with the run while the thread gets the
  // sender and its own handles to both flags. That is the whole link between the GUI thread and
  // the controller.
  auto [sender, receiver] = make_channel<MinerEvent>();
  StopFlag stop = make_stop_flag();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The run takes the current number and the counter moves on, so successive runs differ. At the
  // largest 64-bit value the counter stays put instead of wrapping to 0. A refused thread still
  // uses up its number.
  const uint64_t generation = app.next_miner_generation;
  if (app.next_miner_generation != std::numeric_limits<uint64_t>::max()) ++app.next_miner_generation;
  Result<std::thread> thread = services.spawn_controller(std::move(plan), std::move(sender), stop, done);
  // Returns before the run is stored, so a failure leaves the record without a run and the caller
  // can refuse the start.
  if (!thread.ok()) return thread.error();
  MinerRun run{std::move(receiver), std::move(intent), std::move(thread).value(), generation, stop};
  run.controller_done = std::move(done);
  // Callers must have checked that no run is present: emplace destroys the old one, and destroying
  // a std::thread that is still joinable ends the program.
  app.miner_run.emplace(std::move(run));
  app.success_notice.reset();
  app.error_notice.reset();
  return {};
}

// Empty for a solo intent, which is how the controller launch tells the two kinds apart. The view
// points into the intent, so copy it before the intent is moved or destroyed.
std::string_view plan_pool_id(const MiningIntent& intent) {
  const auto* pool = std::get_if<PoolIntent>(&intent);
  return pool ? std::string_view(pool->pool_id) : std::string_view();
}

}  // namespace

// ---- Services ---------------------------------------------------------------------------

Result<config::Config> MiningControlServices::load_node_config(const DesktopApp& app) {
  return load_gui_node_config(app.prefs.config_path, app.prefs.installed_daemon_data_dir);
}
Result<std::vector<std::string>> MiningControlServices::collect_dial_candidates(const config::Config& config) {
  return p2p::collect_dial_candidates(config);
}
void MiningControlServices::write_node_identity_file(const DesktopApp& app) { desktop::write_node_identity_file(app); }
Result<std::thread> MiningControlServices::spawn_controller(MinerPlanValues plan, Sender<MinerEvent> events,
                                                            StopFlag stop, std::shared_ptr<std::atomic<bool>> done) {
  // Read before the lambda's captures move the plan away; afterwards its pool id could no longer
  // be relied on.
  const bool pool = !plan.pool_id.empty();
  return platform::spawn_named_thread(
      std::string(pool ? kPoolControllerThread : kSoloControllerThread),
      [plan = std::move(plan), events = std::move(events), stop = std::move(stop), done = std::move(done),
       pool, token = start_live_worker()]() mutable {
        if (pool) {
          supervise_pool_miner(std::move(plan), std::move(events), std::move(stop));
        } else {
          supervise_solo_miner(std::move(plan), std::move(events), std::move(stop));
        }
        // Set only after the supervising call has returned, so a reader that sees true knows that
        // the mining work of this thread is over.
        done->store(true);
        // The frame that took Finished may have looked before this: look again.
        wake_window();
      });
}
// One shared instance, built on the first call and kept until the program exits, so holding the
// reference is fine.
MiningControlServices& default_mining_control_services() {
  static MiningControlServices services;
  return services;
}

// ---- Plan values ------------------------------------------------------------------------

std::string plan_gpu_selector(std::string_view selector) {
  const std::string_view trimmed = trim_white_space(selector);
  return trimmed.empty() ? std::string("all") : std::string(trimmed);
}
// For example, 0 becomes 1, 55 stays 55 and 250 becomes 100.
uint8_t plan_cpu_percent(uint8_t cpu_percent) { return cpu_percent == 0 ? 1 : std::min<uint8_t>(cpu_percent, 100); }
// Unlike the CPU value, 0 passes through unchanged; 150 becomes 100.
uint8_t plan_gpu_percent(uint8_t gpu_percent) { return std::min<uint8_t>(gpu_percent, 100); }

// The change time is renewed even when the value stays the same, and the scheduled loop sound is
// dropped in both directions.
void set_mining_active(DesktopApp& app, bool on, Instant now) {
  app.mining_activity = on ? 1 : 0;
  app.mining_activity_changed_at = now;
  app.next_loop_sound_at.reset();
}

void reset_mining_rates(DesktopApp& app) {
  app.cpu_hash_rate = 0;
  app.gpu_hash_rate = 0;
  app.cpu_hashes_total = 0;
  app.gpu_hashes_total = 0;
  app.gpu_work_items = 0;
  app.gpu_devices.clear();
}

namespace {
// Used when workers are told to stop. A start resets only the rates, so the worker and duty
// figures are not touched there.
void reset_rates_workers_and_duty(DesktopApp& app) {
  reset_mining_rates(app);
  app.cpu_workers = 0;
  app.cpu_duty_percent = 0;
  app.gpu_power_percent = 0;
}
}  // namespace

// ---- Readiness --------------------------------------------------------------------------

Status check_mining_network_ready(DesktopApp& app, MiningControlServices& services) {
  Result<config::Config> config = services.load_node_config(app);
  // The only outcome that blocks mining. The paths below return success, whether or not any peer
  // is known.
  if (!config.ok()) return Error(fmt::format("Could not load config before mining: {}", config.error().full_text()));
  if (!config->p2p.enabled) return {};
  // A substring test, so any network name containing "regtest" qualifies, but only together with
  // the setting.
  if (app.prefs.allow_isolated_regtest_mining && config->network.name.find("regtest") != std::string::npos) return {};
  Result<std::vector<std::string>> candidates = services.collect_dial_candidates(*config);
  // A failed lookup counts as zero candidates and leads to the discovery text rather than an
  // error.
  const size_t n = candidates.ok() ? candidates->size() : 0;
  app.status_text =
      n > 0 ? fmt::format("Mining queued: {} peer candidate(s). Running fork-safety sync in background...", n)
            : "Mining queued: discovering peers. The background guard will sync before hashing.";
  return {};
}

// ---- Starts -----------------------------------------------------------------------------

namespace {

// What a refused solo or pool start says.
struct StartTexts {
  std::string_view no_payout;
  std::string_view network_blocked;  // the status under the readiness error
  // Formatted at run time with one argument, so the text should hold exactly one placeholder: a
  // second would make fmt throw, and with none the error would be lost.
  std::string_view launch_failed;    // "{}": the thread's error
  std::string_view launch_refused;   // the status under it
};

constexpr StartTexts kSoloStartTexts{
    "Set a payout address first.",
    "Mining blocked until P2P is connected.",
    "Could not start the solo mining controller: {}",
    "Mining did not start; the operating system refused the controller thread.",
};

constexpr StartTexts kPoolStartTexts{
    "Create/import a local wallet key or set a miner address before pool mining.",
    "Pool mining blocked until P2P is connected.",
    "Could not start the pool mining controller: {}",
    "Pool mining did not start; the operating system refused the controller thread.",
};

// The lambda names its reference return type because a deduced one would return a copy, leaving
// this function with a reference to a dead temporary.
const std::string& plan_payout(const MiningIntent& intent) {
  return std::visit([](const auto& plan) -> const std::string& { return plan.payout; }, intent);
}

// The part of a start after its pool, if any, is chosen, for an intent whose payout is
// trimmed: true with the controller running, false when refused with no plan left.
bool start_plan(DesktopApp& app, MiningIntent intent, Instant now, const StartTexts& texts,
                MiningControlServices& services) {
  // A new start overrides an earlier stop and any queued restart, so an old resume cannot fire on
  // top of it.
  app.mining_stop_requested = false;
  app.miner_resume_at.reset();
  app.pending_miner_restart.reset();
  // A copy, since the intent is moved into the launch further down while the payout is needed for
  // the plan.
  const std::string payout = plan_payout(intent);
  if (payout.empty()) {
    set_plan_target(app, std::nullopt);
    app.error_notice = std::string(texts.no_payout);
    return false;
  }
  set_plan_target(app, intent);
  app.miner_gate_generation.reset();
  services.write_node_identity_file(app);
  // Turned on before the checks, so every later failure must leave through refuse().
  set_mining_active(app, true, now);
  if (Status ready = check_mining_network_ready(app, services); !ready.ok()) {
    refuse(app, now, ready.error().full_text(), std::string(texts.network_blocked));
    return false;
  }
  // Checked at each start, because the confirmation may have been withdrawn since the last one.
  // The refusal also replaces the queued status that the readiness check may have written.
  if (high_power_mining(app.prefs) && !app.prefs.high_power_confirmed) {
    refuse(app, now, std::string(kHighPowerNotice), std::string(kHighPowerStatus));
    return false;
  }
  reset_mining_rates(app);
  // The retired pacing setting: a solo start drops it, as the program's start-up does.
  if (std::holds_alternative<SoloIntent>(intent) && app.prefs.pace_to_target_spacing) {
    app.prefs.pace_to_target_spacing = false;
    app.prefs_dirty = true;
  }
  // Built while the intent is still whole; the launch below moves it.
  MinerPlanValues plan = plan_values(app, std::string(plan_pool_id(intent)), payout);
  if (Status launched = launch_plan(app, std::move(intent), std::move(plan), services); !launched.ok()) {
    app.mining_pool_id_input.clear();
    refuse(app, now, fmt::format(fmt::runtime(texts.launch_failed), launched.error().full_text()),
           std::string(texts.launch_refused));
    return false;
  }
  return true;
}

}  // namespace

void start_solo_mining(DesktopApp& app, std::string_view payout_text, Instant now, MiningControlServices& services) {
  if (update_pending(app)) {
    app.error_notice = std::string(kUpdatePending);
    app.status_text = "Update required before mining resumes.";
    return;
  }
  // A stopping controller still counts as a run, so pressing Start too early changes nothing.
  if (app.miner_run) return;
  app.mining_pool_id_input.clear();
  app.active_pool_id.clear();
  if (!start_plan(app, SoloIntent{std::string(trim_white_space(payout_text))}, now, kSoloStartTexts, services))
    return;
  // Written after the launch so that it replaces the queued status from the readiness check.
  app.status_text =
      "Starting solo miner in background: running ORV Rure bounded green-light catch-up, then preparing the first "
      "candidate...";
}

void start_pool_controller(DesktopApp& app, std::string_view pool_id_text, std::string_view payout_text, Instant now,
                           MiningControlServices& services) {
  if (update_pending(app)) {
    app.error_notice = std::string(kUpdatePending);
    return;
  }
  if (app.miner_run) return;
  const std::string pool_id(trim_white_space(pool_id_text));
  if (pool_id.empty()) {
    app.error_notice = "Select a pool before starting pool mining.";
    return;
  }
  select_pool_id(app, pool_id);
  app.mining_pool_id_input = pool_id;
  if (!start_plan(app, PoolIntent{pool_id, std::string(trim_white_space(payout_text))}, now, kPoolStartTexts,
                  services))
    return;
  // Set only once the controller is running, so a refused start does not mark this pool as active.
  app.active_pool_id = pool_id;
  app.status_text = fmt::format(
      "Pool miner starting for {}: running fork-safety sync, submitting one current-parent share, then preparing a "
      "liveness-safe candidate...",
      shorten_middle(pool_id));
}

void start_pool_mining_for_selected_pool(DesktopApp& app, std::string_view pool_id, Instant now,
                                         MiningControlServices& services) {
  std::string payout(trim_white_space(app.pool_miner_address));
  if (payout.empty()) payout = std::string(trim_white_space(app.prefs.payout_address));
  // If this is empty too, the start refuses with the pool text about a missing payout.
  if (payout.empty()) payout = app.snapshot.default_address;
  start_pool_controller(app, pool_id, payout, now, services);
}

// ---- Stop and plan change ---------------------------------------------------------------

void request_mining_stop(DesktopApp& app, Instant now) {
  // Stays set until a start or an accepted plan change clears it, and makes further setting
  // changes leave mining alone.
  app.mining_stop_requested = true;
  app.miner_resume_at.reset();
  set_plan_target(app, std::nullopt);
  app.pending_miner_restart.reset();
  app.mining_pool_id_input.clear();
  if (app.miner_run) {
    // The first flag is for the GUI's own bookkeeping, the second is the one shared with the
    // controller thread. The run is not removed here, as its thread may still be working.
    app.miner_run->stop_requested = true;
    app.miner_run->stop_flag->store(true);
  }
  reset_rates_workers_and_duty(app);
  const uint32_t tip = app.snapshot.tip_height;
  // The next block's height: a tip of 41 gives 42. At the 32-bit maximum it stays there instead of
  // wrapping to 0.
  app.mining_height = tip == std::numeric_limits<uint32_t>::max() ? tip : tip + 1;
  set_mining_active(app, false, now);
  app.status_text = "Mining stop requested. Finishing the bounded CPU/GPU dispatch before another plan can start.";
}

void apply_mining_plan_change(DesktopApp& app, Instant now) {
  // With neither a run nor a queued restart there is no plan to carry over; the new settings are
  // then read at the next start.
  if (app.mining_stop_requested || (!app.miner_run && !app.pending_miner_restart)) return;
  // The running plan wins over a queued one. Its intent keeps the original payout and pool, so
  // only the worker settings change. It is copied because the queued entry may be overwritten or
  // reset below.
  MiningIntent intent = app.miner_run ? app.miner_run->intent : app.pending_miner_restart->intent;
  const uint64_t generation = app.miner_run ? app.miner_run->generation : app.pending_miner_restart->generation;
  if (app.miner_run) {
    app.miner_run->stop_requested = true;
    app.miner_run->stop_flag->store(true);
  }
  reset_rates_workers_and_duty(app);
  set_mining_active(app, false, now);
  app.mining_pool_id_input = std::string(plan_pool_id(intent));
  if (high_power_mining(app.prefs) && !app.prefs.high_power_confirmed) {
    app.miner_resume_at.reset();
    // Marks mining as stopped, so further setting changes return at the top until the user starts
    // again.
    app.mining_stop_requested = true;
    set_plan_target(app, std::nullopt);
    app.pending_miner_restart.reset();
    app.status_text =
        "Mining paused safely: confirm the high-power warning, then press Start to apply the new plan.";
    app.error_notice =
        "The requested mining plan was not applied because high-power authorization is not checked. The previous "
        "workers were stopped.";
    return;
  }
  app.mining_stop_requested = false;
  set_plan_target(app, intent);
  // Each further change moves the due time: edits at 10 s and 11 s give 12 s, then 13 s, so a
  // series of edits ends in one queued restart.
  const Instant due = now + std::chrono::seconds(2);
  app.pending_miner_restart = PendingMinerRestart{std::move(intent), due, generation, "Reconfigure"};
  app.miner_resume_at = due;
  app.status_text = fmt::format(
      "Applying mining plan: CPU {}%, GPU {}%. Previous workers are stopping; the acknowledged plan restarts "
      "automatically.",
      app.prefs.cpu_percent, app.prefs.gpu_percent);
}

void start_mining_benchmark(DesktopApp& app, std::string config_path, std::string payout, uint64_t seconds) {
  auto [sender, receiver] = make_channel<WorkerOutcome<BenchmarkResult>>();
  // Replacing the receiver cuts off an earlier benchmark, whose result can no longer arrive here.
  app.benchmark_rx = std::move(receiver);
  app.benchmark_running = true;
  app.benchmark_result_text.reset();
  app.status_text = "Benchmark running...";
  // A refused thread drops its sender: the frame step reports the worker as disconnected.
  static_cast<void>(spawn_detached(run_mining_benchmark, std::move(sender), std::move(config_path),
                                   app.prefs.installed_daemon_data_dir, std::move(payout), seconds));
}

}  // namespace orv::desktop
