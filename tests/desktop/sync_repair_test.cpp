/*
 * Drives the sync repair from three sides: the deep repair's passes over its strategies, the
 * worker that picks and publishes a run, and the request made from the window. World stands in for
 * network, disk and clock by filling the service callbacks with lambdas that act on its own
 * fields. A test sets those fields, starts a run and compares the recorded calls and budgets with
 * the report or the published observation. The worker tests run everything on the calling thread,
 * so a request made in the middle of a run is simply a nested call. Worker flags and observation
 * are process-wide, and the fixture resets them around each test.
 */
#include "desktop/app/sync_repair.h"
#include "desktop/app/frame_logic.h"
#include "desktop/app/sync_controls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/epochs.h"
#include "records/hashing.h"
#include "util/environment.h"

namespace orv::desktop {
namespace {

using std::chrono::milliseconds;

// A chain of `length` blocks whose tip is told apart by `tip_nonce`.
chain::ChainState fake_chain(size_t length, uint32_t tip_nonce, uint32_t checkpoint_nonce = 0) {
  chain::ChainState chain;
  chain.blocks->resize(length);
  // A chain of this length or less has no block at the checkpoint height, so its nonce is ignored.
  if (length > chain::kForkSafetyCheckpointHeight) {
    (*chain.blocks)[chain::kForkSafetyCheckpointHeight].header.nonce = checkpoint_nonce;
  }
  // The length must be at least 1, since back() on an empty vector is undefined. The tip is
  // written last, so it would replace the checkpoint nonce if both were the same block.
  chain.blocks->back().header.nonce = tip_nonce;
  return chain;
}

// The world the worker sees: a clock that only the fakes move, a chain the strategies change,
// and a record of every call. The clock starts at the real one, because the writer measures the
// worker's deadline against the real clock: a fixed start fails once the machine has run longer.
struct World {
  MonotonicInstant now = std::chrono::steady_clock::now();
  std::string network = "testnet";
  bool p2p = true;
  chain::ChainState chain = fake_chain(10, 1);
  bool seeds_confirm = false;
  bool writer_busy = false;
  // What each row does: milliseconds of its budget it spends (-1: all of it), whether it fails,
  // and the chain it leaves.
  struct Row {
    int64_t spends_ms = 1000;
    bool fails = false;
    std::optional<chain::ChainState> leaves;
    bool leaves_every_pass = false;
  };
  // The array is sized by the plan, so a row's index here is also its index in the strategies.
  std::array<Row, kDeepRepairPlan.size()> rows;
  std::vector<std::pair<size_t, uint64_t>> calls;  // row, budget
  std::vector<uint64_t> auto_budgets;
  std::vector<std::pair<size_t, uint64_t>> quick_syncs;
  std::function<void()> during_auto_run;
  // This is the real writer, not a fake, so the tests can see whether a repair poisons it or fails
  // to give it back.
  sync::CatchupWriter writer;
  uint32_t next_nonce = 100;

  // The lambdas keep a pointer to this World, so it must outlive the services and stay where it
  // is. They read its fields when called, which lets a test change the network or the chain
  // between runs.
  SyncRepairServices services() {
    SyncRepairServices s;
    s.load_config = [this](const std::string& path) -> Result<config::Config> {
      if (path == "missing.toml") return Error("failed to read missing.toml");
      config::Config c;
      c.network.name = network;
      c.p2p.enabled = p2p;
      // Twelve is above the 8 peers the quick sync is expected to ask for, so the test can tell a
      // cap from a plain copy of the setting.
      c.p2p.max_outbound_peers = 12;
      return c;
    };
    s.sync_within_budget = [this](const config::Config&, uint64_t budget) -> Result<sync::SyncReport> {
      auto_budgets.push_back(budget);
      // The hook runs inside the sync, after its budget is recorded, so a test can place a click
      // while the run is under way.
      if (during_auto_run) during_auto_run();
      sync::SyncReport r;
      r.terminal = "no-progress";
      r.sync_reason = "auto";
      r.writer_acquired = true;
      r.height = 9;
      return r;
    };
    s.run_quick_sync = [this](const config::Config&, size_t peers, uint64_t budget) -> Result<sync::SyncReport> {
      quick_syncs.emplace_back(peers, budget);
      sync::SyncReport r;
      r.terminal = "progress";
      r.sync_reason = "adaptive-direct-peers";
      r.progressed = true;
      return r;
    };
    s.acquire_writer = [this](MonotonicInstant) -> Result<sync::CatchupWriterGuard> {
      // A busy writer is an empty guard and not an error; the repair has to tell the two apart.
      if (writer_busy) return sync::CatchupWriterGuard();
      // The deadline passed in is ignored in favour of five seconds on the real clock, because
      // World's own clock stands still while the writer waits.
      return writer.acquire(false, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    };
    s.load_chain = [this](const config::Config&) -> Result<chain::ChainState> { return chain; };
    s.probe_direct_peer_tips = [](const config::Config&, sync::SyncReport& report, uint64_t) {
      // Height 40 lies far above the fake chains, and the deep repair's report must carry it as
      // best_peer_height.
      sync::report_note_candidate_tip(report, 40, std::string(64, 'e'));
    };
    s.probe_official_seed_tip = [this](const config::Config&, sync::SyncReport&, const chain::ChainState&,
                                       uint64_t) { return seeds_confirm; };
    for (size_t i = 0; i < s.strategies.size(); ++i) {
      // The index is captured by value, since the loop variable is gone by the time a strategy
      // runs.
      s.strategies[i] = [this, i](const config::Config&, uint64_t budget) -> Result<sync::SyncReport> {
        calls.emplace_back(i, budget);
        Row& row = rows[i];
        // Time passes only here, so the budgets a repair hands out depend on nothing but the rows'
        // settings.
        now += milliseconds(row.spends_ms < 0 ? int64_t(budget) : row.spends_ms);
        if (row.leaves) {
          chain = *row.leaves;
          if (row.leaves_every_pass) {
            // Copies of a ChainState share one block vector. Without this fresh vector the new
            // nonce would also be written into the chain the repair loaded earlier, and its tip
            // would seem not to have moved.
            chain.blocks = std::make_shared<std::vector<chain::Block>>(*chain.blocks);
            chain.blocks->back().header.nonce = next_nonce++;
          } else {
            // A chain that is left once is dropped after use, so the next pass finds the tip
            // unchanged.
            row.leaves.reset();
          }
        }
        // The failure comes last, so a row can spend time and change the chain and still fail.
        if (row.fails) return Error("no official source answered");
        return sync::SyncReport{};
      };
    }
    s.finish_report = [this](const config::Config&, sync::SyncReport report) -> Result<sync::SyncReport> {
      // The report is finished against the chain as the strategies left it, not the one the repair
      // began with.
      return sync::finish_sync_report_at(std::move(report), chain, false, std::chrono::steady_clock::now());
    };
    s.now = [this] { return now; };
    s.unix_time_ms = [] { return uint64_t(1'700'000'000'000); };
    return s;
  }
};

std::vector<uint64_t> budgets_of(const World& w) {
  std::vector<uint64_t> out;
  for (auto [row, budget] : w.calls) out.push_back(budget);
  return out;
}

config::Config testnet() {
  config::Config c;
  c.network.name = "testnet";
  c.p2p.enabled = true;
  return c;
}

// Passes and budgets of the deep repair: each row gets the smaller of its budget and the time
// left; no row starts with less than 5 s left; a pass that leaves the tip where it found it
// ends the repair from the second pass on; three passes at most.
TEST(DeepRepair, RunsThePlanInPassesWithinItsBudgets) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    std::vector<uint64_t> budgets;
    std::string outcome;
  };
  // The case that spends everything shows the total: 120000 + 220000 is gone when the third row
  // gets 80000 of its 260000, so the repair has 420 s in all, and nothing is left for a fourth
  // row. At 1 s a row, two passes cost only 10 s and three cost 15 s, so those rows get their full
  // budgets.
  const std::vector<Case> cases = {
      {"the tip is already the seeds'", [](World& w) { w.seeds_confirm = true; }, {}, "no-progress"},
      {"nothing moves: two passes",
       [](World&) {},
       {120000, 220000, 260000, 90000, 180000, 120000, 220000, 260000, 90000, 180000},
       "no-progress"},
      {"every row spends its whole budget", [](World& w) { for (auto& r : w.rows) r.spends_ms = -1; },
       {120000, 220000, 80000}, "no-progress"},
      {"the tip moves in every pass: three passes",
       [](World& w) {
         w.rows[2].leaves = fake_chain(12, 0);
         // The height stays 12 after the first pass, but the tip gets nonce 100, 101 and 102, so
         // it differs each time and only the limit of three passes ends the repair.
         w.rows[2].leaves_every_pass = true;
       },
       {120000, 220000, 260000, 90000, 180000, 120000, 220000, 260000, 90000, 180000, 120000, 220000, 260000,
        90000, 180000},
       "progress"},
      {"the tip moves once: the pass after it changes nothing",
       [](World& w) {
         // The tip moves in the first pass and stays put in the second, which ends the repair. The
         // outcome is still "progress", as it is judged over the whole run.
         w.rows[0].leaves = fake_chain(12, 5);
         w.rows[0].spends_ms = 0;
       },
       {120000, 220000, 260000, 90000, 180000, 120000, 220000, 260000, 90000, 180000}, "progress"},
  };
  for (const Case& c : cases) {
    // Clock, chain and recorded calls all change during a repair, so a case must not inherit them
    // from the one before.
    World w;
    c.setup(w);
    const SyncRepairServices s = w.services();
    auto report = run_deep_repair(testnet(), s);
    ASSERT_TRUE(report.ok()) << c.name << ": " << report.error().full_text();
    EXPECT_EQ(budgets_of(w), c.budgets) << c.name;
    EXPECT_EQ(report->terminal, c.outcome) << c.name;
    EXPECT_EQ(report->sync_reason, "manual-deep-repair") << c.name;
    EXPECT_EQ(report->best_peer_height, 40u) << c.name;
    EXPECT_FALSE(w.writer.is_poisoned());
    // The writer is free again.
    EXPECT_EQ(w.writer.acquire(false, std::chrono::steady_clock::now() + std::chrono::seconds(1))->outcome(),
              sync::WriterOutcome::kAcquired)
        << c.name;
  }
}

TEST(DeepRepair, ASeedConfirmationAfterARowEndsTheRepairAtOnce) {
  World w;
  SyncRepairServices s = w.services();
  int probes = 0;
  s.probe_official_seed_tip = [&](const config::Config&, sync::SyncReport&, const chain::ChainState&, uint64_t) {
    return ++probes == 3;  // the start of the pass, then after rows 1 and 2
  };
  ASSERT_TRUE(run_deep_repair(testnet(), s).ok());
  EXPECT_EQ(budgets_of(w), (std::vector<uint64_t>{120000, 220000}));
}

TEST(DeepRepair, FailingStrategiesAreCountedAndABusyWriterEndsItBusy) {
  World w;
  // A failing row does not end its pass, and the repair itself still returns ok; the failures
  // appear only as a count.
  for (auto& r : w.rows) r.fails = true;
  auto report = run_deep_repair(testnet(), w.services());
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->peer_errors, 10u);  // two passes of five

  World busy;
  // Without the writer no strategy may run, and the result is a report with a "busy" terminal, not
  // an error.
  busy.writer_busy = true;
  report = run_deep_repair(testnet(), busy.services());
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->terminal, "busy");
  EXPECT_EQ(report->sync_reason, "manual-deep-repair");
  EXPECT_TRUE(busy.calls.empty());
}

// A chain on the wrong side of the fork-safety checkpoint is what the official strategies
// replace: they run, and the run fails with the checkpoint's text only when they could not.
TEST(DeepRepair, AChainOffTheCheckpointGoesToTheStrategies) {
  // The checkpoint is replaced by the hash of a default header with nonce 7. A fake chain with
  // checkpoint nonce 7 therefore matches it, and one with 0 does not.
  chain::BlockHeader good;
  good.nonce = 7;
  ScopedEnvironment checkpoint(
      [&](Environment& e) { e.fork_safety_checkpoint_hash = chain::hash32_to_hex(chain::block_header_hash(good)); });
  config::Config mainnet = testnet();
  mainnet.network.name = "mainnet";
  // Three blocks above the checkpoint height keep the tip and the checkpoint block apart, so
  // fake_chain sets a separate nonce for each.
  const size_t length = chain::kForkSafetyCheckpointHeight + 3;

  World mended;
  mended.network = "mainnet";
  mended.chain = fake_chain(length, 1, /*checkpoint_nonce=*/0);
  mended.seeds_confirm = true;  // the seeds' word counts only for a chain on the checkpoint
  // The second row brings the matching chain. From then on the seeds' confirmation counts, so the
  // repair stops after two rows.
  mended.rows[1].leaves = fake_chain(length + 1, 2, 7);
  auto report = run_deep_repair(mainnet, mended.services());
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_EQ(budgets_of(mended), (std::vector<uint64_t>{120000, 220000}));
  EXPECT_EQ(report->terminal, "progress");

  World stuck;
  stuck.network = "mainnet";
  stuck.chain = fake_chain(length, 1, 0);
  // The seeds confirm here too, yet all ten calls are made, because the chain never reaches the
  // checkpoint.
  stuck.seeds_confirm = true;
  report = run_deep_repair(mainnet, stuck.services());
  ASSERT_FALSE(report.ok());
  // rfind with position 0 tests for a prefix; the text after "expected " is left unchecked.
  EXPECT_EQ(report.error().full_text().rfind("fork-safety checkpoint mismatch at #10367: expected ", 0), 0u)
      << report.error().full_text();
  EXPECT_EQ(stuck.calls.size(), 10u);
}

struct Worker : ::testing::Test {
  void SetUp() override {
    reset_sync_observation_for_tests();
    sync_worker_flags().manual_repair_requested.store(false);
    sync_worker_flags().sync_worker_running.store(false);
  }
  // Resetting afterwards as well keeps a flag left by one test from reaching tests outside this
  // fixture.
  void TearDown() override { SetUp(); }
  // Runs every worker on the calling thread, one after the other.
  SyncWorkerSpawn spawn = [this](std::function<void()> body) {
    // The body runs before this returns, so once start() is back the worker has finished, and so
    // has a successor it started. The count shows how many workers were spawned, not how many runs
    // they made.
    ++threads;
    body();
    return true;
  };
  void start(const std::string& path, uint8_t mode) { spawn_sync_repair_worker(path, mode, services, spawn); }
  // World is declared before services because members are initialised in order and services is
  // built from it.
  World world;
  SyncRepairServices services = world.services();
  int threads = 0;
};

// One run for each network and switch, published as the window reads it.
TEST_F(Worker, EachNetworkGetsItsRunAndItsLabel) {
  struct Case {
    std::string network;
    bool p2p;
    uint8_t mode;
    std::string outcome, label, error;
  };
  // The last row shows the order of the checks: with P2P off, even a network that Sync does not
  // support is reported as disabled and not as failed.
  const Case cases[] = {
      {"testnet", true, 0, "no-progress", "auto", ""},
      {"mainnet", true, 0, "no-progress", "auto", ""},
      {"testnet", true, 1, "no-progress", "auto-deep-repair", ""},
      {"testnet", true, 2, "no-progress", "manual-deep-repair", ""},
      {"regtest", true, 0, "local-only", "regtest-local-only", ""},
      {"regtest", true, 2, "progress", "regtest-peer-sync", ""},
      {"regtest-lan", true, 0, "failed", "auto", "GUI Sync does not support network regtest-lan"},
      {"mainnet", false, 2, "p2p-disabled", "p2p-disabled", ""},
      {"regtest-lan", false, 0, "p2p-disabled", "p2p-disabled", ""},
  };
  uint64_t sequence = 0;
  for (const Case& c : cases) {
    world.network = c.network;
    world.p2p = c.p2p;
    start("config.toml", c.mode);
    auto o = read_sync_observation();
    ASSERT_TRUE(o);
    // The reset starts the count at 0, and one start must publish exactly one observation,
    // whatever its outcome.
    EXPECT_EQ(o->sequence, ++sequence);
    EXPECT_EQ(o->outcome, c.outcome) << c.network << " " << int(c.mode);
    EXPECT_EQ(o->run_label, c.label) << c.network << " " << int(c.mode);
    EXPECT_EQ(o->error, c.error) << c.network;
    EXPECT_FALSE(sync_worker_flags().sync_worker_running.load());
  }
  // Only testnet and mainnet in mode 0 reach the automatic sync, hence two entries. The one quick
  // sync is regtest in mode 2; in mode 0 regtest stays local and asks no peer.
  EXPECT_EQ(world.auto_budgets, (std::vector<uint64_t>{240000, 240000}));
  EXPECT_EQ(world.quick_syncs, (std::vector<std::pair<size_t, uint64_t>>{{8, 60000}}));

  start("missing.toml", 0);
  auto o = read_sync_observation();
  EXPECT_EQ(o->outcome, "failed");
  EXPECT_EQ(o->error, "failed to read missing.toml");
  // The config could not be loaded, so there is no chain to describe, and the observation holds
  // height 0 and no hash rather than values from the run before.
  EXPECT_EQ(o->final_height, 0u);
  EXPECT_TRUE(o->tip_hash.empty());
}

TEST_F(Worker, ARepairAskedForDuringTheFirstRunIsTheSecondRunOfTheSameWorker) {
  world.during_auto_run = [&] { start("config.toml", 2); };  // a click while the run works
  start("config.toml", 0);
  // The nested start finds a worker already running and only leaves its request, which that worker
  // takes up as a second run. So there is one thread but two observations.
  EXPECT_EQ(threads, 1);
  auto o = read_sync_observation();
  EXPECT_EQ(o->sequence, 2u);
  EXPECT_EQ(o->run_label, "manual-deep-repair");
  EXPECT_EQ(world.calls.size(), 10u);
  EXPECT_FALSE(sync_worker_flags().manual_repair_requested.load());
}

TEST_F(Worker, ARepairAskedForDuringTheSecondRunStartsASuccessor) {
  int auto_runs = 0;
  world.during_auto_run = [&] {
    // Only the first automatic run asks for a repair, which sets up the second run.
    if (++auto_runs == 1) start("config.toml", 2);
  };
  // The second run (a deep repair) is asked for once more while it works.
  world.rows[0].spends_ms = 0;
  // The capture copies the old strategy before the assignment replaces it, so inner calls the
  // original and not itself.
  services.strategies[0] = [&, inner = services.strategies[0]](const config::Config& c, uint64_t b) {
    // The inner strategy records its call, so the list is empty only the first time. Without this
    // condition the successor's repair would ask for yet another one.
    if (world.calls.empty()) start("config.toml", 2);
    return inner(c, b);
  };
  start("config.toml", 0);
  // One worker makes at most two runs: the automatic one and the first repair. The request made
  // during that repair goes to a second worker, which gives two threads and three observations.
  EXPECT_EQ(threads, 2);
  auto o = read_sync_observation();
  EXPECT_EQ(o->sequence, 3u);
  EXPECT_EQ(o->run_label, "manual-deep-repair");
  EXPECT_FALSE(sync_worker_flags().sync_worker_running.load());
}

TEST_F(Worker, APanickingRunIsPublishedAndTheFlagFreed) {
  services.sync_within_budget = [](const config::Config&, uint64_t) -> Result<sync::SyncReport> {
    throw std::runtime_error("boom");
  };
  start("config.toml", 0);
  auto o = read_sync_observation();
  EXPECT_EQ(o->outcome, "failed");
  // The published error is a fixed text; the exception's own "boom" does not reach the window.
  EXPECT_EQ(o->error, "catch-up worker panicked");
  EXPECT_FALSE(sync_worker_flags().sync_worker_running.load());
  // A thread that cannot be had leaves the flag free as well.
  spawn_sync_repair_worker("config.toml", 0, services, [](std::function<void()>) { return false; });
  EXPECT_FALSE(sync_worker_flags().sync_worker_running.load());
}

}  // namespace
}  // namespace orv::desktop

namespace orv::desktop {
namespace {

TEST(SyncControls, SyncAndRepairAskForARepairAndAFreshView) {
  std::vector<uint8_t> modes;
  int reads = 0;
  SyncRequestServices services;
  // Both services only record, so the test sees what a click asks for without starting a worker or
  // a reader.
  services.spawn_sync_repair_worker = [&](const std::string& path, uint8_t mode) {
    EXPECT_EQ(path, "config/orv-core-testnet.toml");
    modes.push_back(mode);
  };
  services.start_wallet_snapshot_reader = [&](DesktopApp&, Instant) { ++reads; };
  const struct {
    const char* network;
    bool repair;
    const char* status;
  } cases[] = {
      {"testnet", true,
       "Sync/Repair requested. The local wallet reader stays attached; mining keeps its selected mode and validates "
       "its parent before hashing."},
      {"mainnet", true, nullptr},
      {"regtest", false,
       "Regtest Sync requested from configured peers; local wallet refresh shares the existing reader."},
      {"regtest-lan", false, nullptr},
  };
  for (const auto& c : cases) {
    DesktopApp app;
    app.prefs.config_path = "config/orv-core-testnet.toml";
    app.snapshot.network = c.network;
    EXPECT_EQ(repair_available(app), c.repair) << c.network;
    // The hour keeps the first click apart from a default Instant, so a start time that was never
    // set cannot pass for it.
    const Instant first = Instant{} + std::chrono::hours(1);
    request_sync_repair(app, first, services);
    request_sync_repair(app, first + std::chrono::seconds(3), services);  // a second click
    EXPECT_TRUE(app.wallet_sync_requested);
    // The second click comes 3 s later and must not move the start time, which belongs to the
    // request already pending.
    EXPECT_EQ(app.wallet_sync_started_at, first) << c.network;
    if (c.status) {
      EXPECT_EQ(app.status_text, c.status) << c.network;
    } else {
      EXPECT_EQ(app.status_text.rfind("Sync/Repair requested.", 0), 0u) << c.network;
    }
  }
  // Four networks with two clicks each give eight requests. They are all manual repairs, also on
  // the two networks where repair_available is false, and a repeated click is passed on and not
  // dropped.
  EXPECT_EQ(modes, std::vector<uint8_t>(8, kSyncModeManualRepair));
  EXPECT_EQ(reads, 8);
}

}  // namespace
}  // namespace orv::desktop
