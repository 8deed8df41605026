// The miner's frame steps: the events of the running plan, the end of a run with its resume
// decision, the benchmark's answer, and the start-up mining and restart rules.

#include <fmt/format.h>

#include <limits>

#include "desktop/app/frame_logic.h"
#include "desktop/app/mining_control.h"
#include "desktop/app/pool_actions.h"
#include "desktop/base/formatters.h"
#include "desktop/gpu/gpu_selection.h"
#include "desktop/mining/mining_controller.h"
#include "util/text.h"

namespace orv::desktop {

namespace {

// Solo blocks are appended at the back and dropped from the front, so a 33rd block pushes out the
// oldest.
constexpr size_t kRecentMinedBlocksMax = 32;

// The index check comes first because `std::get` throws when the two hold different alternatives.
// Payouts are compared exactly, without trimming, so " abc" and "abc" are different intents here.
bool same_intent(const MiningIntent& a, const MiningIntent& b) {
  if (a.index() != b.index()) return false;
  if (const auto* solo = std::get_if<SoloIntent>(&a)) return solo->payout == std::get<SoloIntent>(b).payout;
  const auto& pa = std::get<PoolIntent>(a);
  const auto& pb = std::get<PoolIntent>(b);
  return pa.pool_id == pb.pool_id && pa.payout == pb.payout;
}
// An empty optional matches nothing, so a cleared plan or desired intent blocks every resume that
// depends on this comparison.
bool same_intent(const std::optional<MiningIntent>& a, const MiningIntent& b) { return a && same_intent(*a, b); }

// Returns a reference into the variant, so writing through it changes the intent in place. It must
// not be kept after the intent is assigned again.
std::string& intent_payout(MiningIntent& intent) {
  if (auto* solo = std::get_if<SoloIntent>(&intent)) return solo->payout;
  return std::get<PoolIntent>(intent).payout;
}

// States 2 and 3 hold mining back twice: when a run ends and may resume, and when a pending
// restart falls due.
bool update_pending(const DesktopApp& a) { return a.update_state == 2 || a.update_state == 3; }

// Orders the table by device name (the map does) and sums it into the GPU figures.
void recompute_gpu_totals(DesktopApp& a) {
  // Events without a device name write the totals directly and leave the table empty. Summing an
  // empty table would wipe those figures.
  if (a.gpu_devices.empty()) return;
  a.gpu_hash_rate = 0;
  a.gpu_hashes_total = 0;
  a.gpu_work_items = 0;
  for (const auto& [name, stats] : a.gpu_devices) {
    a.gpu_hash_rate += stats.rate;
    a.gpu_hashes_total += stats.hashes;
    a.gpu_work_items += stats.work_items;
  }
  // One device shows its own name, three show "All (3 GPUs)". Stopped devices stay in the table
  // and still count here.
  a.gpu_label = a.gpu_devices.size() == 1 ? a.gpu_devices.begin()->first
                                          : fmt::format("All ({} GPUs)", a.gpu_devices.size());
}

// Visitor that applies one miner event to the application record and the batch flags. `env` must
// stay the first member, because the initialisers of `a` and `batch` read it. Some handlers
// dereference `miner_run`, so a run must be present when the visitor is called.
struct Apply {
  FrameEnv& env;
  DesktopApp& a = env.app;
  MinerBatch& batch = env.miner_batch;

  void operator()(const miner_event::PayoutResolved& e) {
    MinerRun& run = *a.miner_run;
    // The plan, the desired intent and the pending restart still hold the payout as it was before
    // resolution, so they are matched against this copy. Each match is then given the resolved
    // payout too. Otherwise the comparisons at the run's end would see different intents and
    // refuse to resume.
    const MiningIntent before = run.intent;
    // The answer must belong to the payout this run uses. Surrounding white space is ignored, so "
    // abc " and "abc" match.
    if (trim_white_space(intent_payout(run.intent)) == trim_white_space(e.payout)) {
      intent_payout(run.intent) = e.resolved;
      if (same_intent(a.mining_plan, before)) a.mining_plan = run.intent;
      if (same_intent(a.desired_mining_intent, before)) a.desired_mining_intent = run.intent;
      // The generation must match as well, so a restart recorded for another run keeps its own
      // payout.
      if (a.pending_miner_restart && a.pending_miner_restart->generation == run.generation &&
          same_intent(a.pending_miner_restart->intent, before)) {
        a.pending_miner_restart->intent = run.intent;
      }
    }
    if (!run.stop_requested) a.status_text = fmt::format("Mining payout fixed for this run: {}", e.resolved);
  }
  void operator()(const miner_event::HashingStarted& e) {
    a.cpu_workers = e.cpu_workers;
    a.mining_height = e.height;
    a.cpu_duty_percent = e.duty_percent;
    a.status_text = fmt::format("Preparing block #{} with {} CPU worker(s), duty {}%.", e.height, e.cpu_workers,
                                e.duty_percent);
  }
  void operator()(const miner_event::CpuRate& e) {
    a.cpu_hash_rate = e.hashes_per_second;
    a.cpu_hashes_total = e.total_hashes;
    a.cpu_workers = e.cpu_workers;
    a.mining_height = e.height;
    a.cpu_duty_percent = e.duty_percent;
    // The change from activity 1 to 2 is left to `step_miner_run_end`, which also stamps its time
    // and schedules the loop sound.
    if (a.mining_activity == 1) batch.hashing_began = true;
    // The total adds this CPU rate to the GPU rate last reported: 200 from the CPU and a stored
    // 800 from the GPUs show as 1000 hashes per second.
    if (a.gpu_work_items != 0) {
      a.status_text = fmt::format("Mining block #{} at {} total (CPU {} + GPU {}) with {} CPU worker(s) + {} GPU "
                                  "lane(s).",
                                  e.height, format_hash_rate(e.hashes_per_second + a.gpu_hash_rate),
                                  format_hash_rate(e.hashes_per_second), format_hash_rate(a.gpu_hash_rate),
                                  e.cpu_workers, a.gpu_work_items);
    } else {
      a.status_text = fmt::format("Mining block #{} at {} with {} CPU worker(s).", e.height,
                                  format_hash_rate(e.hashes_per_second), e.cpu_workers);
    }
  }
  void operator()(const miner_event::GpuStarted& e) {
    // A named device gets its own table entry, created on first use, and the totals are summed
    // again. Its rate starts at zero until a rate event arrives, while hashes already counted for
    // it are kept.
    if (!e.device.empty()) {
      GpuDeviceStats& stats = a.gpu_devices[e.device];
      stats.rate = 0;
      stats.work_items = e.work_items;
      recompute_gpu_totals(a);
    } else {
      a.gpu_label = gpu_selector_label(a.prefs.gpu_device_selector, a.opencl_gpu_names.size());
      a.gpu_work_items = e.work_items;
    }
    a.gpu_power_percent = e.duty_percent;
    a.mining_height = e.height;
    a.status_text = fmt::format(
        "OpenCL GPU active on {} at {}% power ({} total work item batch, high-performance full-SHA adaptive GPU "
        "auto-tune mode). CPU verification is enforced.",
        a.gpu_label, e.duty_percent, a.gpu_work_items == 0 ? e.work_items : a.gpu_work_items);
  }
  void operator()(const miner_event::GpuRate& e) {
    if (!e.device.empty()) {
      GpuDeviceStats& stats = a.gpu_devices[e.device];
      stats.rate = e.hashes_per_second;
      // The device's count is a running total and replaces the old value. Reports of 1000 and then
      // 1500 leave 1500, not 2500.
      stats.hashes = e.device_total;
      stats.work_items = e.batch_size;
      recompute_gpu_totals(a);
    } else {
      a.gpu_hash_rate = e.hashes_per_second;
      a.gpu_hashes_total = e.device_total;
      a.gpu_work_items = e.batch_size;
    }
    a.mining_height = e.height;
  }
  void operator()(const miner_event::GpuStatus& e) { a.status_text = e.text; }
  void operator()(const miner_event::Status& e) { a.status_text = e.text; }
  void operator()(const miner_event::GpuStopped& e) {
    auto it = a.gpu_devices.find(e.device);
    // An unknown device is ignored. A known one keeps its entry with rate and work items at zero,
    // so its hashes stay in the GPU total.
    if (it == a.gpu_devices.end()) return;
    it->second.rate = 0;
    it->second.work_items = 0;
    recompute_gpu_totals(a);
  }
  void operator()(const miner_event::BlockMined& e) {
    // Only a flag is set here. `step_reader_after_block` acts on it later, so several blocks in
    // one batch cause a single reader start.
    batch.reader_wanted = true;
    if (e.mode == "solo") {
      MinedBlockRecord record{e.block_hash, e.reward_text, env.now, e.transactions, e.height, 0, false};
      a.recent_mined_blocks.push_back(record);
      while (a.recent_mined_blocks.size() > kRecentMinedBlocksMax) a.recent_mined_blocks.pop_front();
      a.last_mined_block = std::move(record);
      a.last_block_found_at = env.now;
      a.success_notice = fmt::format(
          "Your block #{} passed local consensus and durable storage. Network delivery is acknowledged or being "
          "retried automatically. Waiting for active-chain confirmation. Reward candidate: {}.",
          e.height, e.reward_text);
      a.status_text = "Your block is valid locally; network delivery and confirmation are tracked separately...";
      return;
    }
    // The last-block fields describe solo blocks, so a block of any other mode clears them. The
    // recent list is left as it is.
    a.last_mined_block.reset();
    a.last_block_found_at.reset();
    // The prefix is 12 characters long. Only "pool_compat_melt" selects the melt reason; every
    // other suffix gets the share-window text.
    if (e.mode.size() >= 12 && e.mode.starts_with("pool_compat_")) {
      const std::string_view reason =
          e.mode == "pool_compat_melt" ? "a ORV Melt was confirmed without invoking the legacy pool-marker fee mismatch"
                                       : "pending pool shares bootstrapped an empty confirmed PPLNS window";
      a.success_notice = fmt::format(
          "Pool compatibility block #{} passed unchanged HF127 consensus and durable storage: {}. ORV payouts remain "
          "deterministic; normal consensus-marked pool mining resumes automatically on the next parent.",
          e.height, reason);
      a.status_text = "HF128 pool compatibility block accepted; returning to ordinary PPLNS mode on the next parent.";
      return;
    }
    a.success_notice = fmt::format(
        "Pool block #{} passed local consensus and durable storage. Network delivery is acknowledged or being "
        "retried automatically. Rewards are split only after active-chain confirmation; check Address Activity for "
        "your payout.",
        e.height);
    a.status_text =
        "Pool block is valid locally; network delivery is tracked separately. Pool rewards remain pending until "
        "active-chain confirmation.";
  }
  void operator()(const miner_event::StaleCandidate& e) {
    a.error_notice = fmt::format(
        "Block candidate #{} became stale immediately after sync. Local hash {} lost to active hash {}. No reward "
        "was credited.",
        e.height, shorten_middle(e.local_hash), shorten_middle(e.active_hash));
    a.status_text = "Stale block race detected; following the network-selected chain.";
    batch.reader_wanted = true;
  }
  void operator()(const miner_event::PlanEnded& e) {
    // The generation is stored in the application record, so the refusal to resume still holds
    // when the end of the run is handled with a later batch. Clearing the plan and the pending
    // restart removes the other ways back.
    a.miner_gate_generation = a.miner_run->generation;
    a.mining_plan.reset();
    a.pending_miner_restart.reset();
    a.error_notice = e.reason;
    a.status_text = fmt::format("Mining plan rejected: {}", e.reason);
    batch.plan_rejected = true;
  }
  void operator()(const miner_event::Finished& e) {
    batch.stop_kind = e.code;
    if (e.code == kFinishedPlanEnded) {
      batch.plan_rejected = true;
    } else if (!batch.plan_rejected) {
      // After a rejection the status already gives the reason, which this general text would
      // overwrite.
      a.status_text = "Miner stopped.";
    }
  }
};

// Takes whatever is queued now, in order, and stops at the first poll that gives no value, whether
// the channel is empty or closed.
void drain(MinerRun& run, std::vector<MinerEvent>& out) {
  std::optional<MinerEvent> event;
  while (run.events.try_recv(event) == PollState::kValue) {
    out.push_back(std::move(*event));
    event.reset();
  }
}

std::string_view restart_reason_name(const PendingMinerRestart& restart) { return restart.reason; }

}  // namespace

void step_miner_events(FrameEnv& env) {
  DesktopApp& a = env.app;
  if (!a.miner_run) return;
  MinerRun& run = *a.miner_run;
  std::vector<MinerEvent> events;
  drain(run, events);
  // A run counts as done when it has no controller, its thread is no longer joinable, or the
  // thread has raised its done flag. The join below is therefore reached only with that flag set,
  // and a frame does not wait for a miner still at work.
  const bool done = !run.controller || !run.controller->joinable() ||
                    (run.controller_done && run.controller_done->load());
  if (done) {
    if (run.controller) {
      if (run.controller->joinable()) run.controller->join();
      run.controller.reset();
    }
    // The second drain collects events sent between the first drain and the thread's end. The join
    // has to come first, or the last events could be missed when the run is dropped.
    drain(run, events);
    env.miner_batch.finished = true;
  }
  Apply apply{env};
  for (const MinerEvent& event : events) {
    if (!a.miner_run) break;
    // While a stop is in progress, events that the rule does not keep are discarded, so late
    // reports do not bring back figures or status texts.
    if (a.miner_run->stop_requested && !miner_event_kept_while_stopping(event)) continue;
    std::visit(apply, event);
  }
  // The stop code is copied to the run because the finish event can be read in one frame and the
  // thread found done in a later one.
  if (env.miner_batch.stop_kind && a.miner_run) a.miner_run->last_stop_kind = *env.miner_batch.stop_kind;
}

void step_miner_run_end(FrameEnv& env) {
  DesktopApp& a = env.app;
  // Peaks are raised before the rates are reset below, so the final figures of an ending run still
  // count.
  if (raise_peak_hash_rates(a.prefs, a.cpu_hash_rate, a.gpu_hash_rate)) a.prefs_dirty = true;
  if (env.miner_batch.hashing_began && a.mining_activity != 2) {
    a.mining_activity = 2;
    a.mining_activity_changed_at = env.now;
    a.next_loop_sound_at = env.now;
  }
  if (!env.miner_batch.finished || !a.miner_run) return;
  // Code 3 is treated as `kFinishedReturned`, so such an end can also take the three-second
  // restart below. Kind, intent and generation are copied out because the run is destroyed before
  // they are used.
  const uint8_t kind = a.miner_run->last_stop_kind == 3 ? kFinishedReturned : a.miner_run->last_stop_kind;
  const MiningIntent intent = a.miner_run->intent;
  const uint64_t generation = a.miner_run->generation;
  // Four things rule out a resume: a rejected plan, a gate recorded for this very generation, a
  // stop request, and a pending update.
  const bool may_resume = !(kind == kFinishedPlanEnded || env.miner_batch.plan_rejected) &&
                          !(a.miner_gate_generation && *a.miner_gate_generation == generation) &&
                          !a.mining_stop_requested && !update_pending(a);
  a.miner_run.reset();
  reset_mining_rates(a);
  a.cpu_workers = 0;
  a.cpu_duty_percent = 0;
  a.gpu_power_percent = 0;
  if (a.mining_activity != 0) {
    a.mining_activity = 0;
    a.mining_activity_changed_at = env.now;
    a.next_loop_sound_at.reset();
  }
  a.miner_job_cache.clear();
  const auto* pool = std::get_if<PoolIntent>(&intent);
  // A planned restart is honoured only if it was recorded for this generation and both it and the
  // current plan still match the intent. With run 5 ending, a restart left by run 4 is ignored.
  // The recorded due time is kept.
  if (may_resume && a.pending_miner_restart && a.pending_miner_restart->generation == generation &&
      same_intent(a.pending_miner_restart->intent, intent) && same_intent(a.mining_plan, intent)) {
    a.miner_resume_at = a.pending_miner_restart->due;
    const std::string_view reason = restart_reason_name(*a.pending_miner_restart);
    a.status_text =
        pool ? fmt::format("Pool miner generation {} stopped for {}; resuming the same pool {} only after the "
                           "acknowledged gate.",
                           generation, reason, shorten_middle(pool->pool_id))
             : fmt::format("Solo miner generation {} stopped for {}; resuming Solo only after the acknowledged gate.",
                           generation, reason);
    a.miner_gate_generation.reset();
    return;
  }
  // The run returned with no planned restart while its plan still stands, so one is recorded for
  // three seconds from now. `step_startup_mining` carries it out once due.
  if (may_resume && kind == kFinishedReturned && same_intent(a.mining_plan, intent)) {
    const Instant due = env.now + std::chrono::seconds(3);
    a.pending_miner_restart = PendingMinerRestart{intent, due, generation, "UnexpectedExit"};
    a.miner_resume_at = due;
    a.status_text = pool ? fmt::format("Pool miner stopped unexpectedly; auto-restarting the same pool {} after "
                                       "sync...",
                                       shorten_middle(pool->pool_id))
                         : "Solo miner stopped unexpectedly; auto-restarting Solo after sync...";
    a.miner_gate_generation.reset();
    return;
  }
  // No resume applies, so the run's remaining state goes, including the payout cache that both
  // resume paths keep. With the pending restart cleared, `step_startup_mining` has nothing to
  // start again.
  a.miner_job_cache.clear();
  a.miner_payout_cache.clear();
  a.mining_stop_requested = false;
  a.miner_resume_at.reset();
  a.mining_plan.reset();
  a.pending_miner_restart.reset();
  a.miner_gate_generation.reset();
}

void step_reader_after_block(FrameEnv& env) {
  if (env.miner_batch.reader_wanted) env.services.start_wallet_snapshot_reader(env.app, env.now);
}

void step_benchmark(FrameEnv& env) {
  DesktopApp& a = env.app;
  bool closed = false;
  // `closed` means that the worker went away without an answer. No outcome with the channel still
  // open means that it is running, and the step waits for another frame.
  std::optional<WorkerOutcome<BenchmarkResult>> outcome = poll_worker(a.benchmark_rx, closed);
  if (closed) {
    a.benchmark_running = false;
    a.error_notice = "Benchmark worker disconnected.";
    return;
  }
  if (!outcome) return;
  a.benchmark_running = false;
  if (const auto* result = std::get_if<BenchmarkResult>(&*outcome)) {
    a.benchmark_result_text = fmt::format("{} over {:.1f}s", format_hash_rate(result->hash_rate), result->seconds);
    a.status_text = "Benchmark complete.";
  } else {
    a.error_notice = std::get<WorkerFailure>(*outcome).text;
    a.status_text = "Benchmark failed.";
  }
}

void step_startup_mining(FrameEnv& env) {
  DesktopApp& a = env.app;
  if (a.startup_pending) return;
  MiningControlServices& control = env.services.mining_control();
  if (a.startup_mining_pending) {
    // The flag is cleared before any check, so automatic mining is attempted once. A missing
    // payout or pool does not repeat the attempt every frame.
    a.startup_mining_pending = false;
    const std::string payout(trim_white_space(a.prefs.payout_address));
    if (!a.miner_run && !payout.empty()) {
      constexpr std::string_view kReason = "startup auto-mining";
      if (a.startup_mining_mode == MiningModeChoice::Pool) {
        restore_last_pool_selection(a);
        const std::string id(trim_white_space(a.prefs.last_pool_id));
        // The pool rule concerns the next block. With activation at 100, a tip of 99 gives 100 and
        // may start, while a tip of 98 gives 99 and is refused. At the largest height, adding one
        // would wrap to 0, so the tip itself is used.
        const uint32_t next_height =
            a.snapshot.tip_height == std::numeric_limits<uint32_t>::max() ? a.snapshot.tip_height
                                                                          : a.snapshot.tip_height + 1;
        if (id.empty()) {
          a.status_text = fmt::format(
              "ORV Rure {}: Pool mode is selected, but no pool is selected yet. Open Pools and click Mine once.",
              kReason);
        } else if (next_height < a.snapshot.pools_activation_height) {
          a.status_text = fmt::format(
              "ORV Rure {}: Pool mode is selected, but pool mining is not active at the current height yet.", kReason);
        } else {
          a.status_text = fmt::format("ORV Rure {}: starting {} after local wallet/chain view loaded.", kReason,
                                      format_pool_mining_label(a));
          start_pool_mining_for_selected_pool(a, id, env.now, control);
        }
      } else {
        a.miner_job_cache.clear();
        a.miner_payout_cache.clear();
        a.status_text =
            fmt::format("ORV Rure {}: starting Solo mining after local wallet/chain view loaded.", kReason);
        start_solo_mining(a, payout, env.now, control);
      }
    }
  }
  if (!a.pending_miner_restart) return;
  const PendingMinerRestart& restart = *a.pending_miner_restart;
  // Returning here leaves the restart pending, so the conditions are tested again on later frames.
  // A desired intent that no longer equals the recorded one holds the restart back, as does a run
  // started just above.
  if (env.now < restart.due || a.miner_run || a.mining_stop_requested || update_pending(a) ||
      !same_intent(a.desired_mining_intent, restart.intent)) {
    return;
  }
  // `restart` refers into the optional that is reset next, so the intent is copied first.
  // Resetting before the start means that one record leads to at most one attempt.
  const MiningIntent intent = restart.intent;
  a.pending_miner_restart.reset();
  a.miner_resume_at.reset();
  if (const auto* solo = std::get_if<SoloIntent>(&intent)) {
    start_solo_mining(a, solo->payout, env.now, control);
    return;
  }
  const auto& pool = std::get<PoolIntent>(intent);
  // The desired intent is dropped too, so no later restart can match it.
  if (trim_white_space(pool.pool_id).empty()) {
    a.desired_mining_intent.reset();
    a.miner_payout_cache.clear();
    a.error_notice =
        "Pool resume was cancelled because its typed Pool intent had no valid pool ID. ORV Rure did not fall back to "
        "Solo.";
    return;
  }
  // Pool and payout come from the recorded intent, not from the current selection in the
  // preferences, so the resume returns to the pool that the ended run was mining.
  start_pool_controller(a, pool.pool_id, pool.payout, env.now, control);
}

}  // namespace orv::desktop
