// Mining control and the miner's frame steps, with a controller thread that is the test: it
// keeps the event sender and says when the controller has finished.

#include "desktop/app/mining_control.h"

#include <gtest/gtest.h>

#include "desktop/app/frame_logic.h"

namespace orv::desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
namespace ev = miner_event;

const std::string kPayout = "orv1payout";
// 64 characters long; status texts shorten such an ID to its first ten and last eight characters.
const std::string kPool(64, '7');

// Stands in for config, peers and thread creation. Each start is recorded in plans, and the
// sender, stop flag and done flag of the newest start are kept, so that a test can act as that
// controller.
class FakeControl : public MiningControlServices {
 public:
  Result<config::Config> load_node_config(const DesktopApp&) override {
    if (!config_error.empty()) return Error(config_error);
    config::Config c;
    c.p2p.enabled = p2p_enabled;
    c.network.name = network;
    return c;
  }
  Result<std::vector<std::string>> collect_dial_candidates(const config::Config&) override {
    if (candidates_fail) return Error("peer book unreadable");
    return candidates;
  }
  void write_node_identity_file(const DesktopApp&) override { ++identity_writes; }
  Result<std::thread> spawn_controller(MinerPlanValues plan, Sender<MinerEvent> events, StopFlag stop,
                                       std::shared_ptr<std::atomic<bool>> done) override {
    // A refusal returns before anything is recorded, so plans counts only the starts that got a
    // thread.
    if (refuse_threads) return Error("Resource temporarily unavailable");
    plans.push_back(plan);
    // Replaces the sender of an earlier start, so send() reaches the newest run only.
    sender.emplace(std::move(events));
    this->stop = std::move(stop);
    this->done = std::move(done);
    // The thread ends at once but stays joinable. Whoever holds the run must join it, because
    // destroying a joinable std::thread terminates the program.
    return std::thread([] {});
  }

  void send(MinerEvent event) { ASSERT_TRUE(sender->send(std::move(event))); }
  // The controller's end: its Finished, then its last act.
  void finish(uint8_t code) {
    send(ev::Finished{code});
    sender.reset();
    // By the time done is true, Finished is queued and the sender is gone. The optional is now
    // empty, so send() must not be called again before another start has filled it.
    done->store(true);
  }

  bool p2p_enabled = false;
  std::string network = "regtest";
  std::string config_error;
  std::vector<std::string> candidates;
  bool candidates_fail = false;
  bool refuse_threads = false;
  int identity_writes = 0;
  std::vector<MinerPlanValues> plans;
  std::optional<Sender<MinerEvent>> sender;
  StopFlag stop;
  std::shared_ptr<std::atomic<bool>> done;
};

class Services : public FrameServices {
 public:
  void start_wallet_snapshot_reader(DesktopApp&, Instant) override { ++reader_starts; }
  MiningControlServices& mining_control() override { return control; }
  FakeControl control;
  int reader_starts = 0;
};

// The app has a payout, its start-up is over and its tip is 41, so the next block to mine is 42.
// Calling frame() with chosen times stands for the passing of time; nothing here sleeps.
struct Mining : ::testing::Test {
  Mining() {
    app.prefs.payout_address = kPayout;
    app.startup_pending = false;
    app.snapshot.tip_height = 41;
  }
  // The miner's steps of one frame, in the frame's order.
  void frame(Instant at) {
    FrameEnv env{app, services, at};
    step_miner_events(env);
    step_miner_run_end(env);
    step_reader_after_block(env);
    step_benchmark(env);
    step_startup_mining(env);
  }
  // The blanks around the payout are deliberate: the plan must carry it trimmed.
  void start_solo() { start_solo_mining(app, "  " + kPayout + " ", t0, control()); }
  FakeControl& control() { return services.control; }

  Instant t0 = Instant{} + std::chrono::hours(3);
  DesktopApp app;
  Services services;
};

// Confirmation is needed when either percentage is above 84 or a CPU worker override is set. A GPU
// work-item override counts only while the GPU is in use: 4096 items need it at 1 percent but not
// at 0.
TEST(MiningPlan, HighPowerNeedsMoreThan84PercentOrAManualOverride) {
  struct Case {
    uint8_t cpu, gpu;
    uint64_t cpu_override, gpu_override;
    bool needed;
  };
  const Case cases[] = {
      {84, 84, 0, 0, false}, {85, 0, 0, 0, true},  {50, 85, 0, 0, true},  {50, 0, 1, 0, true},
      {50, 0, 0, 4096, false}, {50, 1, 0, 4096, true}, {100, 0, 0, 0, true}, {0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    GuiPrefs p;
    p.cpu_percent = c.cpu;
    p.gpu_percent = c.gpu;
    p.cpu_worker_override = c.cpu_override;
    p.gpu_work_items_override = c.gpu_override;
    // The casts print the percentages as numbers; a uint8_t would be streamed as a character.
    EXPECT_EQ(high_power_mining(p), c.needed) << int(c.cpu) << "/" << int(c.gpu) << "/" << c.cpu_override << "/"
                                              << c.gpu_override;
  }
}

// Percentages are capped at 100. A CPU share of 0 becomes 1, while a GPU share of 0 stays 0 and
// leaves the GPU off. The selector is trimmed, and only a blank one turns into "all".
TEST_F(Mining, APlanGetsCappedPercentagesAndTheAllSelectorForABlankOne) {
  struct Case {
    uint8_t cpu, gpu;
    std::string selector;
    uint8_t plan_cpu, plan_gpu;
    std::string plan_selector;
  };
  const Case cases[] = {
      {0, 0, "", 1, 0, "all"},
      {84, 84, "  NVIDIA RTX 4090 (NVIDIA Corporation) ", 84, 84, "NVIDIA RTX 4090 (NVIDIA Corporation)"},
      {200, 255, "AllDetected", 100, 100, "AllDetected"},
  };
  for (const Case& c : cases) {
    DesktopApp a;
    a.prefs.cpu_percent = c.cpu;
    a.prefs.gpu_percent = c.gpu;
    a.prefs.gpu_device_selector = c.selector;
    // Without this the second and third cases would be refused, since a work-item override with a
    // GPU share above 0 counts as high power.
    a.prefs.high_power_confirmed = true;
    a.prefs.gpu_work_items_override = 8192;
    start_solo_mining(a, kPayout, t0, control());
    ASSERT_TRUE(a.miner_run);
    const MinerPlanValues& plan = control().plans.back();
    EXPECT_EQ(plan.cpu_percent, c.plan_cpu);
    EXPECT_EQ(plan.gpu_percent, c.plan_gpu);
    EXPECT_EQ(plan.gpu_selector, c.plan_selector);
    EXPECT_EQ(plan.gpu_work_items_override, 8192u);
    EXPECT_EQ(plan.payout, kPayout);
    EXPECT_TRUE(plan.pool_id.empty());
    // No frame retires this run, so its thread is joined before the app that holds it is
    // destroyed.
    a.miner_run->controller->join();
  }
}

// Each case spoils one condition of an otherwise startable app. Whichever it is, neither a run nor
// a mining plan may remain, because a plan left behind would claim mining that is not under way.
TEST_F(Mining, RefusedStartsLeaveNoPlanAndSayWhy) {
  struct Case {
    std::string name;
    std::function<void(DesktopApp&, FakeControl&)> arrange;
    std::string notice;
    std::string status;  // empty: unchanged
  };
  const std::vector<Case> cases{
      {"update pending", [](DesktopApp& a, FakeControl&) { a.update_state = 2; },
       "A newer ORV Rure version is pending. Install the update before mining again.",
       "Update required before mining resumes."},
      {"no payout", [](DesktopApp& a, FakeControl&) { a.prefs.payout_address = " "; }, "Set a payout address first.",
       ""},
      {"config unreadable", [](DesktopApp&, FakeControl& c) { c.config_error = "no such file"; },
       "Could not load config before mining: no such file", "Mining blocked until P2P is connected."},
      {"high power unconfirmed", [](DesktopApp& a, FakeControl&) { a.prefs.cpu_percent = 85; },
       "High-power mining requires the red hardware-risk confirmation in Mining controls.",
       "Mining blocked until high-power risk is confirmed."},
      {"thread refused", [](DesktopApp&, FakeControl& c) { c.refuse_threads = true; },
       "Could not start the solo mining controller: Resource temporarily unavailable",
       "Mining did not start; the operating system refused the controller thread."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopApp a;
    a.prefs.payout_address = kPayout;
    // A marker text: where a case expects no status, finding it again proves that the refusal left
    // the status alone.
    a.status_text = "before";
    FakeControl control;
    c.arrange(a, control);
    start_solo_mining(a, a.prefs.payout_address, t0, control);
    EXPECT_FALSE(a.miner_run);
    EXPECT_FALSE(a.mining_plan);
    EXPECT_EQ(a.mining_activity, 0);
    EXPECT_EQ(a.error_notice, c.notice);
    EXPECT_EQ(a.status_text, c.status.empty() ? "before" : c.status);
  }
}

// With P2P off, or with isolated mining allowed on a regtest network, the status stays as it was.
// The isolation setting has no effect on testnet, where the candidates are counted. A candidate
// list that cannot be read is treated like an empty one, and the check still succeeds.
TEST_F(Mining, ReadinessCountsPeerCandidatesOnlyWhereNoIsolationApplies) {
  struct Case {
    bool p2p, isolated;
    std::string network;
    std::vector<std::string> candidates;
    bool fail;
    std::string status;
  };
  const std::vector<Case> cases{
      {false, false, "mainnet", {}, false, "before"},
      {true, true, "regtest-lan", {}, false, "before"},
      {true, true, "testnet", {"10.0.0.1:9333", "10.0.0.2:9333"}, false,
       "Mining queued: 2 peer candidate(s). Running fork-safety sync in background..."},
      {true, false, "regtest", {}, true, "Mining queued: discovering peers. The background guard will sync before hashing."},
  };
  for (const Case& c : cases) {
    DesktopApp a;
    a.status_text = "before";
    a.prefs.allow_isolated_regtest_mining = c.isolated;
    FakeControl control;
    control.p2p_enabled = c.p2p;
    control.network = c.network;
    control.candidates = c.candidates;
    control.candidates_fail = c.fail;
    EXPECT_TRUE(check_mining_network_ready(a, control).ok());
    EXPECT_EQ(a.status_text, c.status) << c.network;
  }
}

// A running miner blocks further starts of either kind. The later solo and pool calls add no plan,
// and the pool call does not replace the solo intent.
TEST_F(Mining, AStartRunsOnePlanAndASecondStartChangesNothing) {
  start_solo();
  ASSERT_TRUE(app.miner_run);
  EXPECT_EQ(app.miner_run->generation, 1u);
  EXPECT_EQ(app.next_miner_generation, 2u);
  EXPECT_EQ(app.mining_activity, 1);
  EXPECT_EQ(control().identity_writes, 1);
  EXPECT_EQ(app.status_text,
            "Starting solo miner in background: running ORV Rure bounded green-light catch-up, then preparing the "
            "first candidate...");
  start_solo();
  start_pool_controller(app, kPool, kPayout, t0, control());
  EXPECT_EQ(control().plans.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<SoloIntent>(*app.mining_plan));
  // The plan holds the trimmed payout, not the text that was passed in.
  EXPECT_EQ(std::get<SoloIntent>(*app.mining_plan).payout, kPayout);
}

TEST_F(Mining, EventsWriteTheMiningViewState) {
  start_solo();
  control().send(ev::PayoutResolved{kPayout, "orv1resolved"});
  control().send(ev::HashingStarted{2, 42, 50});
  frame(t0);
  EXPECT_EQ(app.status_text, "Preparing block #42 with 2 CPU worker(s), duty 50%.");
  // The resolved address replaces the typed payout in both places, the intent of the run and the
  // plan of the app.
  EXPECT_EQ(std::get<SoloIntent>(app.miner_run->intent).payout, "orv1resolved");
  EXPECT_EQ(std::get<SoloIntent>(*app.mining_plan).payout, "orv1resolved");

  // The first rate, 2500 hashes per second, is shown as 2.50 kH/s. It raises the activity from 1
  // to 2, makes the loop sound due in this very frame and sets the peak.
  control().send(ev::CpuRate{2500, 10000, 2, 42, 50});
  frame(t0 + seconds(1));
  EXPECT_EQ(app.status_text, "Mining block #42 at 2.50 kH/s with 2 CPU worker(s).");
  EXPECT_EQ(app.mining_activity, 2);
  EXPECT_EQ(app.next_loop_sound_at, t0 + seconds(1));
  EXPECT_DOUBLE_EQ(app.prefs.mining_peak_hash_rate_hps, 2500);

  control().send(ev::GpuStarted{"gpu-b", 4096, 42, 70});
  // No GpuStarted came for gpu-a, yet its rate alone adds the device. The lanes add up to 4096 +
  // 1024 = 5120, and the total rate is 2500 + 1500 = 4000, shown as 4.00 kH/s.
  control().send(ev::GpuRate{"gpu-a", 1500, 900, 1024, 42});
  control().send(ev::CpuRate{2500, 20000, 2, 42, 50});
  frame(t0 + seconds(2));
  EXPECT_EQ(app.gpu_label, "All (2 GPUs)");
  EXPECT_EQ(app.gpu_work_items, 5120u);
  EXPECT_DOUBLE_EQ(app.gpu_hash_rate, 1500);
  EXPECT_EQ(app.status_text,
            "Mining block #42 at 4.00 kH/s total (CPU 2.50 kH/s + GPU 1.50 kH/s) with 2 CPU worker(s) + 5120 GPU "
            "lane(s).");

  // A stopped device stays in the map with its 900 hashes, but its rate drops to 0 and its 1024
  // lanes leave the sum, 5120 - 1024 = 4096. A stop for a device that was never seen leaves these
  // sums alone.
  control().send(ev::GpuStopped{"gpu-a"});
  control().send(ev::GpuStopped{"unknown"});
  control().send(ev::StaleCandidate{std::string(64, 'a'), std::string(64, 'b'), 43});
  frame(t0 + seconds(3));
  EXPECT_EQ(app.gpu_devices.at("gpu-a").rate, 0);
  EXPECT_EQ(app.gpu_devices.at("gpu-a").hashes, 900u);
  EXPECT_EQ(app.gpu_work_items, 4096u);
  EXPECT_EQ(app.error_notice,
            "Block candidate #43 became stale immediately after sync. Local hash aaaaaaaaaa...aaaaaaaa lost to active "
            "hash bbbbbbbbbb...bbbbbbbb. No reward was credited.");
  // One start of the snapshot reader over all four frames.
  EXPECT_EQ(services.reader_starts, 1);
}

// Only a solo block is followed as the user's own last block. The prefix pool_compat_ selects the
// compatibility texts, with a wording of its own for melt; plain pool_compat, without the second
// underscore, is reported as an ordinary pool block.
TEST_F(Mining, MinedBlocksByMode) {
  struct Case {
    std::string mode;
    bool followed;
    std::string status;
    std::string notice_start;
  };
  const std::vector<Case> cases{
      {"solo", true, "Your block is valid locally; network delivery and confirmation are tracked separately...",
       "Your block #50 passed local consensus"},
      {"pool_compat_melt", false,
       "HF128 pool compatibility block accepted; returning to ordinary PPLNS mode on the next parent.",
       "Pool compatibility block #50 passed unchanged HF127 consensus and durable storage: a ORV Melt was confirmed"},
      {"pool_compat_x", false,
       "HF128 pool compatibility block accepted; returning to ordinary PPLNS mode on the next parent.",
       "Pool compatibility block #50 passed unchanged HF127 consensus and durable storage: pending pool shares"},
      {"pool_compat", false,
       "Pool block is valid locally; network delivery is tracked separately. Pool rewards remain pending until "
       "active-chain confirmation.",
       "Pool block #50 passed local consensus"},
  };
  start_solo();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // Filled beforehand so that an empty value after a pool block proves it was cleared and not
    // merely never set.
    app.last_mined_block = MinedBlockRecord{};
    control().send(ev::BlockMined{std::string(64, 'c'), "50 ORV + 0 VUK", c.mode, 3, 50});
    frame(t0 + seconds(5));
    EXPECT_EQ(app.last_mined_block.has_value(), c.followed);
    EXPECT_EQ(app.last_block_found_at.has_value(), c.followed);
    EXPECT_EQ(app.status_text, c.status);
    ASSERT_TRUE(app.success_notice);
    EXPECT_EQ(app.success_notice->rfind(c.notice_start, 0), 0u) << *app.success_notice;
  }
  // The list keeps the newest 32 blocks. Of the hashes "0" to "32" the first is dropped, which
  // leaves "1" at the front.
  for (int i = 0; i < 33; ++i) control().send(ev::BlockMined{std::to_string(i), "r", "solo", 1, uint32_t(i)});
  frame(t0 + seconds(6));
  ASSERT_EQ(app.recent_mined_blocks.size(), 32u);
  EXPECT_EQ(app.recent_mined_blocks.front().block_hash, "1");
  EXPECT_EQ(app.last_mined_block->block_hash, "32");
  EXPECT_EQ(app.last_mined_block->figure, 1u);
}

// After a stop request the run lives on until its controller has finished. Meanwhile rates are
// ignored, but a mined block is still recorded, since it counts whether or not mining goes on.
TEST_F(Mining, AStopKeepsOnlyTheEventsThatMatterAndRetiresTheRunWithoutRestart) {
  start_solo();
  StopFlag stop = control().stop;
  request_mining_stop(app, t0);
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(app.mining_stop_requested);
  EXPECT_FALSE(app.mining_plan);
  // No event has named a height yet; 42 is the tip, 41, plus one.
  EXPECT_EQ(app.mining_height, 42u);
  EXPECT_EQ(app.status_text,
            "Mining stop requested. Finishing the bounded CPU/GPU dispatch before another plan can start.");
  // The old plan still finishes: a new start waits for it.
  start_solo();
  EXPECT_EQ(control().plans.size(), 1u);

  control().send(ev::CpuRate{999, 5, 1, 42, 50});
  control().send(ev::Status{"hashing"});
  control().send(ev::BlockMined{std::string(64, 'd'), "50 ORV + 0 VUK", "solo", 1, 42});
  frame(t0 + seconds(1));
  EXPECT_EQ(app.cpu_hash_rate, 0);
  EXPECT_EQ(app.last_mined_block->height, 42u);
  ASSERT_TRUE(app.miner_run);

  control().finish(kFinishedStopped);
  frame(t0 + seconds(2));
  EXPECT_FALSE(app.miner_run);
  EXPECT_FALSE(app.pending_miner_restart);
  EXPECT_FALSE(app.mining_stop_requested);
  EXPECT_EQ(app.status_text, "Miner stopped.");
  // Eight seconds after the run was retired, well past the three-second restart delay, there is
  // still only the first plan.
  frame(t0 + seconds(10));
  EXPECT_EQ(control().plans.size(), 1u);
}

// The delay runs from the frame that notices the end, not from the start of the run: noticed at 10
// seconds, the restart is due at 13, and at 12.999 nothing happens yet.
TEST_F(Mining, AnUnexpectedEndRestartsTheSamePlanAfterThreeSeconds) {
  start_solo();
  control().send(ev::Status{"queued"});
  control().finish(kFinishedReturned);
  frame(t0 + seconds(10));
  // Queued events are applied in the frame that retires the run.
  EXPECT_FALSE(app.miner_run);
  ASSERT_TRUE(app.pending_miner_restart);
  EXPECT_EQ(app.pending_miner_restart->reason, "UnexpectedExit");
  EXPECT_EQ(app.miner_resume_at, t0 + seconds(13));
  EXPECT_EQ(app.status_text, "Solo miner stopped unexpectedly; auto-restarting Solo after sync...");
  frame(t0 + seconds(12) + milliseconds(999));
  EXPECT_EQ(control().plans.size(), 1u);
  // A pending update holds the due restart back without cancelling it. The first frame after the
  // update state is cleared starts the plan, here one second late.
  app.update_state = 3;
  frame(t0 + seconds(13));
  EXPECT_EQ(control().plans.size(), 1u);
  app.update_state = 0;
  frame(t0 + seconds(14));
  ASSERT_EQ(control().plans.size(), 2u);
  EXPECT_EQ(control().plans[1].payout, kPayout);
  ASSERT_TRUE(app.miner_run);
  EXPECT_EQ(app.miner_run->generation, 2u);
  EXPECT_FALSE(app.pending_miner_restart);
}

// PlanEnded outweighs the finish code: with either code the plan is dropped, the reason stays
// visible and no restart is scheduled.
TEST_F(Mining, ARejectedPlanIsKeptAndNeverRestarted) {
  for (uint8_t code : {kFinishedPlanEnded, kFinishedStopped}) {
    SCOPED_TRACE(int(code));
    DesktopApp a;
    a.prefs.payout_address = kPayout;
    a.startup_pending = false;
    start_solo_mining(a, kPayout, t0, control());
    const uint64_t generation = a.miner_run->generation;
    control().send(ev::PlanEnded{"Invalid mining payout: address prefix mismatch."});
    control().finish(code);
    FrameEnv env{a, services, t0 + seconds(1)};
    // The two steps are called one by one, because the gate generation is checked after the events
    // are applied and before the run is retired.
    step_miner_events(env);
    EXPECT_EQ(a.miner_gate_generation, generation);
    step_miner_run_end(env);
    EXPECT_FALSE(a.miner_run);
    EXPECT_FALSE(a.pending_miner_restart);
    EXPECT_FALSE(a.mining_plan);
    EXPECT_EQ(a.error_notice, "Invalid mining payout: address prefix mismatch.");
    EXPECT_EQ(a.status_text, "Mining plan rejected: Invalid mining payout: address prefix mismatch.");
  }
}

// The finish code is the same as after a user's stop, but here the stop was asked for by a plan
// change, so the same pool starts again. The new settings take effect through a new plan, not in
// the running one.
TEST_F(Mining, APlanChangeRestartsThroughTheAcknowledgedGate) {
  start_pool_controller(app, kPool, kPayout, t0, control());
  ASSERT_TRUE(app.miner_run);
  EXPECT_EQ(app.active_pool_id, kPool);
  app.prefs.cpu_percent = 30;
  apply_mining_plan_change(app, t0);
  EXPECT_TRUE(control().stop->load());
  EXPECT_EQ(app.status_text,
            "Applying mining plan: CPU 30%, GPU 0%. Previous workers are stopping; the acknowledged plan restarts "
            "automatically.");
  control().finish(kFinishedStopped);
  frame(t0 + seconds(1));
  EXPECT_FALSE(app.miner_run);
  EXPECT_EQ(app.status_text,
            "Pool miner generation 1 stopped for Reconfigure; resuming the same pool 7777777777...77777777 only after "
            "the acknowledged gate.");
  // One second after the run was retired is enough here; the three-second delay belongs to
  // unexpected ends.
  frame(t0 + seconds(2));
  ASSERT_EQ(control().plans.size(), 2u);
  EXPECT_EQ(control().plans[1].pool_id, kPool);
  EXPECT_EQ(control().plans[1].cpu_percent, 30);
}

// A CPU share of 90 needs a confirmation that was not given, so the change acts like a stop and
// schedules no restart. Lowering the share to 40 while the old run is still ending does not revive
// the plan either; the user has to press Start.
TEST_F(Mining, APlanChangeNeedingConfirmationPausesAndFurtherChangesWait) {
  start_solo();
  app.prefs.cpu_percent = 90;
  apply_mining_plan_change(app, t0);
  EXPECT_TRUE(control().stop->load());
  EXPECT_TRUE(app.mining_stop_requested);
  EXPECT_FALSE(app.pending_miner_restart);
  EXPECT_EQ(app.status_text,
            "Mining paused safely: confirm the high-power warning, then press Start to apply the new plan.");
  app.prefs.cpu_percent = 40;
  apply_mining_plan_change(app, t0 + seconds(1));
  EXPECT_FALSE(app.pending_miner_restart);
  control().finish(kFinishedStopped);
  frame(t0 + seconds(5));
  EXPECT_FALSE(app.miner_run);
  EXPECT_EQ(control().plans.size(), 1u);
}

// The start-up request is used up by the first pass, whether or not it leads to a plan. A pool
// choice that cannot run yet explains itself and starts nothing, so the user never mines solo
// without having chosen it.
TEST_F(Mining, StartUpMiningRunsOnceAndNeverFallsBackToSolo) {
  struct Case {
    std::string name;
    MiningModeChoice mode;
    std::string payout, last_pool;
    uint32_t activation;
    std::string status;  // empty: unchanged
    size_t plans;
  };
  const std::vector<Case> cases{
      {"solo", MiningModeChoice::Solo, kPayout, "", 0,
       "Starting solo miner in background: running ORV Rure bounded green-light catch-up, then preparing the first "
       "candidate...",
       1},
      {"no payout", MiningModeChoice::Solo, "  ", "", 0, "", 0},
      {"pool without a pool", MiningModeChoice::Pool, kPayout, "", 0,
       "ORV Rure startup auto-mining: Pool mode is selected, but no pool is selected yet. Open Pools and click Mine "
       "once.",
       0},
      {"pool before activation", MiningModeChoice::Pool, kPayout, kPool, 43,
       "ORV Rure startup auto-mining: Pool mode is selected, but pool mining is not active at the current height "
       "yet.",
       0},
      {"pool at activation", MiningModeChoice::Pool, kPayout, kPool, 42, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopApp a;
    a.startup_pending = false;
    a.startup_mining_pending = true;
    a.startup_mining_mode = c.mode;
    a.prefs.payout_address = c.payout;
    a.prefs.last_pool_id = c.last_pool;
    a.snapshot.tip_height = 41;
    a.snapshot.pools_activation_height = c.activation;
    a.status_text = "before";
    Services s;
    // The second pass must neither add a plan nor change what the first one left.
    for (int i = 0; i < 2; ++i) {
      FrameEnv env{a, s, t0};
      step_startup_mining(env);
    }
    EXPECT_FALSE(a.startup_mining_pending);
    EXPECT_EQ(s.control.plans.size(), c.plans);
    if (!c.status.empty()) EXPECT_EQ(a.status_text, c.status);
    if (c.plans == 1 && c.mode == MiningModeChoice::Pool) EXPECT_EQ(s.control.plans[0].pool_id, kPool);
    if (a.miner_run) a.miner_run->controller->join();
  }
}

// A due restart fires only if its intent still matches the desired one. Here a solo restart meets
// a desired pool, so it stays pending and starts nothing, even a minute after it was due.
TEST_F(Mining, ARestartWhoseIntentTheUserReplacedNeverFires) {
  app.pending_miner_restart = PendingMinerRestart{SoloIntent{kPayout}, t0, 4, "UnexpectedExit"};
  app.desired_mining_intent = PoolIntent{kPool, kPayout};
  frame(t0 + seconds(60));
  EXPECT_TRUE(app.pending_miner_restart);
  EXPECT_TRUE(control().plans.empty());
  // Now both intents agree, but the pool ID is blank. The resume is cancelled with a notice and
  // the desired intent is cleared.
  app.pending_miner_restart = PendingMinerRestart{PoolIntent{"  ", kPayout}, t0, 4, "UnexpectedExit"};
  app.desired_mining_intent = PoolIntent{"  ", kPayout};
  frame(t0 + seconds(61));
  EXPECT_FALSE(app.desired_mining_intent);
  EXPECT_EQ(app.error_notice,
            "Pool resume was cancelled because its typed Pool intent had no valid pool ID. ORV Rure did not fall back "
            "to Solo.");
  EXPECT_TRUE(control().plans.empty());
}

// Covers the three ways a benchmark can end: a result, a failure text, or a sender that goes away
// without an answer. Each one clears the running flag and drops the receiver, so a later frame
// does not read the same outcome twice.
TEST_F(Mining, BenchmarkAnswers) {
  struct Case {
    std::optional<WorkerOutcome<BenchmarkResult>> outcome;  // nullopt: the worker ended silently
    std::optional<std::string> result, notice;
    std::string status;
  };
  const std::vector<Case> cases{
      {BenchmarkResult{1'234'567, 3.04}, "1.23 MH/s over 3.0s", std::nullopt, "Benchmark complete."},
      {WorkerFailure{"Benchmark failed: address prefix mismatch"}, std::nullopt,
       "Benchmark failed: address prefix mismatch", "Benchmark failed."},
      {std::nullopt, std::nullopt, "Benchmark worker disconnected.", "before"},
  };
  for (const Case& c : cases) {
    DesktopApp a;
    a.status_text = "before";
    auto [tx, rx] = make_channel<WorkerOutcome<BenchmarkResult>>();
    a.benchmark_rx = std::move(rx);
    a.benchmark_running = true;
    {
      // The block limits the sender's life. While it exists and nothing has been sent, the
      // benchmark counts as running; at the closing brace the channel disconnects, but an outcome
      // already sent can still be read.
      Sender<WorkerOutcome<BenchmarkResult>> sender = std::move(tx);
      FrameEnv env{a, services, t0};
      step_benchmark(env);
      EXPECT_TRUE(a.benchmark_running);
      if (c.outcome) sender.send(*c.outcome);
    }
    FrameEnv env{a, services, t0};
    step_benchmark(env);
    EXPECT_FALSE(a.benchmark_running);
    EXPECT_FALSE(a.benchmark_rx);
    EXPECT_EQ(a.benchmark_result_text, c.result);
    EXPECT_EQ(a.error_notice, c.notice);
    EXPECT_EQ(a.status_text, c.status);
  }
}

}  // namespace
}  // namespace orv::desktop
