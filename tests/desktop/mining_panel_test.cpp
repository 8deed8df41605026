/*
 * Checks the decisions behind the mining panel without drawing anything. Each function under test
 * takes plain values or a DesktopApp whose fields the test sets by hand, and the result is a
 * returned view or a changed field. Time is passed in as an Instant and the benchmark start as a
 * callback, so no test waits or starts real work.
 */
#include "desktop/app/mining_panel.h"

#include <gtest/gtest.h>

#include "records/address.h"

namespace orv::desktop {
namespace {

using std::chrono::seconds;

TEST(MiningPanel, PayoutHints) {
  const std::string good = chain::address_to_string(chain::Address{"orv", {}});
  const std::string other = chain::address_to_string(chain::Address{"tor", {}});
  struct Case {
    std::string payout;
    // Only the start of the hint is compared; nullopt means that the payout gets no hint.
    std::optional<std::string> hint_start;
  };
  const std::vector<Case> cases{
      {"0xAbC", "Wrong payout address format: Ethereum 0x... addresses cannot receive ORV mining rewards."},
      {"miner@pool", "Wrong payout address format: use a orv1... address for the active ORV network or a .orv ONS"},
      {"https://x", "Wrong payout address format: use a orv1..."},
      {"MINER.ORV", std::nullopt},
      {"  " + good + " ", std::nullopt},
      {other, "Wrong payout address format: mining payout must be a orv1... address"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> hint = payout_format_hint("orv", c.payout);
    ASSERT_EQ(hint.has_value(), c.hint_start.has_value()) << c.payout;
    // rfind with position 0 can match at the very start only, so this is a prefix test.
    if (hint) EXPECT_EQ(hint->rfind(*c.hint_start, 0), 0u) << *hint;
  }
  // Without a network prefix there is no hint, even for a 0x address.
  EXPECT_FALSE(payout_format_hint("", "0x1"));
}

TEST(MiningPanel, SoloButtonsAndTheHeaderLetterFollowThePlan) {
  DesktopApp a;
  EXPECT_EQ(solo_buttons_view(a).state, SoloButtons::kStart);
  EXPECT_EQ(mining_header_dot(a).letter, "-");
  auto [tx, rx] = make_channel<MinerEvent>();
  a.miner_run.emplace(std::move(rx), PoolIntent{"p", "orv1"});
  a.mining_plan = PoolIntent{"p", "orv1"};
  a.cpu_hash_rate = 0.3;
  a.gpu_hash_rate = 0.2;
  EXPECT_EQ(solo_buttons_view(a).state, SoloButtons::kPoolRunning);
  EXPECT_EQ(mining_header_dot(a).letter, "P");
  EXPECT_FALSE(mining_header_dot(a).hashing);
  // With the CPU rate held at 0.3, a GPU rate of 0.2 (0.5 together) does not count as hashing,
  // while 0.3 (0.6 together) does.
  a.gpu_hash_rate = 0.3;
  EXPECT_TRUE(mining_header_dot(a).hashing);
  // Only the run's intent changes; mining_plan still names the pool. The button therefore follows
  // what is running, not what is planned.
  a.miner_run->intent = SoloIntent{"orv1"};
  EXPECT_EQ(solo_buttons_view(a).state, SoloButtons::kStop);
  // The run is still present here, so a pending restart takes precedence over it.
  a.pending_miner_restart = PendingMinerRestart{SoloIntent{"orv1"}, Instant{}, 1, "CanonicalCatchup"};
  EXPECT_EQ(solo_buttons_view(a).state, SoloButtons::kResumePending);
  EXPECT_EQ(solo_buttons_view(a).note,
            "Solo mining is paused for Sync/Repair; its acknowledged resume is pending. Stop mining cancels the "
            "resume.");
}

TEST(MiningPanel, AGrowingSettingTakesTheConfirmationBackAndRestartsThePlan) {
  struct Case {
    // The first member is the CPU percentage. One growing member is enough to lose the
    // confirmation: {60, 0} to {50, 4096} loses it although the percentage falls.
    std::pair<uint64_t, uint64_t> before, after;
    bool confirmed_after;
    bool dirty;
  };
  const Case cases[] = {
      {{90, 0}, {60, 0}, true, true},
      {{60, 0}, {90, 0}, false, true},
      {{60, 0}, {50, 4096}, false, true},
      {{60, 0}, {60, 0}, true, false},
  };
  for (const Case& c : cases) {
    DesktopApp a;
    a.prefs.high_power_confirmed = true;
    a.pending_miner_restart = PendingMinerRestart{SoloIntent{"orv1"}, Instant{}, 1, "Reconfigure"};
    a.mining_plan = SoloIntent{"orv1"};
    // The preference already holds the new value when the change is reported, so the old one is
    // known only from the pair.
    a.prefs.cpu_percent = uint8_t(c.after.first);
    settings_pair_changed(a, c.before, c.after, Instant{} + seconds(100));
    EXPECT_EQ(a.prefs.high_power_confirmed, c.confirmed_after);
    EXPECT_EQ(a.prefs_dirty, c.dirty);
    // The restart is put off by two seconds: a change at 100 resumes at 102.
    if (c.dirty && c.confirmed_after) EXPECT_EQ(a.miner_resume_at, Instant{} + seconds(102));
    // Dragging up past 84 without the confirmation pauses the plan.
    if (c.after.first > 84 && !c.confirmed_after) EXPECT_TRUE(a.mining_stop_requested);
  }
}

TEST(MiningPanel, AnEmptyGpuListIsRescannedEveryFifteenSecondsTheFirstAfterTheStart) {
  DesktopApp a;
  a.started_at = Instant{} + seconds(100);
  // The wait must be exceeded, not just reached: 100 + 15 = 115 is too early, 116 is due. Until a
  // scan time is set, the start time counts.
  EXPECT_FALSE(gpu_rescan_due(a, Instant{} + seconds(115)));
  EXPECT_TRUE(gpu_rescan_due(a, Instant{} + seconds(116)));
  a.gpu_scan_at = Instant{} + seconds(200);
  EXPECT_FALSE(gpu_rescan_due(a, Instant{} + seconds(215)));
  EXPECT_TRUE(gpu_rescan_due(a, Instant{} + seconds(216)));
  // One known card ends the rescans, however long ago the last scan was.
  a.opencl_gpu_names = {"Card A"};
  EXPECT_FALSE(gpu_rescan_due(a, Instant{} + seconds(900)));
}

TEST(MiningPanel, RunBenchmarkStartsOnceWithClampedSeconds) {
  DesktopApp a;
  std::vector<uint64_t> started;
  const BenchmarkStart start = [&](DesktopApp& app, std::string, std::string payout, uint64_t s) {
    EXPECT_EQ(payout, "orv1x");
    started.push_back(s);
    app.benchmark_running = true;
  };
  // No payout is set yet, so this press must leave only the notice; a start would add an entry to
  // the list compared at the end.
  press_run_benchmark(a, start);
  EXPECT_EQ(a.error_notice, "Set a payout address before benchmarking.");
  a.prefs.payout_address = " orv1x ";
  for (uint64_t s : {uint64_t(0), uint64_t(45), uint64_t(7)}) {
    a.prefs.benchmark_seconds = s;
    press_run_benchmark(a, start);
    // The callback has set benchmark_running, so the second press must start nothing.
    press_run_benchmark(a, start);
    a.benchmark_running = false;
  }
  // The seconds are held between 1 and 30: 0 becomes 1, 45 becomes 30 and 7 stays.
  EXPECT_EQ(started, (std::vector<uint64_t>{1, 30, 7}));
}

TEST(MiningPanel, ThePoolBlockNamesTheSelectedPoolOrSaysWhatIsMissing) {
  DesktopApp a;
  PoolRow row;
  row.pool_id = std::string(64, 'e');
  row.name = "Desk Pool";
  a.snapshot.pool_rows.push_back(row);
  struct Case {
    std::string selected_id;
    uint64_t keys;
    std::string selected, note;
  };
  const std::string none = "No pool selected yet. Open Browse pools and choose Mine/Join first.";
  const std::vector<Case> cases{
      {row.pool_id, 1, "Selected: Desk Pool (eeeeeeeeee...eeeeeeee)", ""},
      {row.pool_id, 0, "Selected: Desk Pool (eeeeeeeeee...eeeeeeee)",
       "Pool mining needs a local wallet key so ORV Rure can sign share proofs. Pool creation also needs spendable "
       "ORV."},
      {std::string(64, 'f'), 1, none,
       "Start pool mining stays disabled until you choose a pool. ORV Rure will not auto-select Genesis or the first "
       "pool."},
  };
  for (const Case& c : cases) {
    // The app is shared by all cases, so both inputs are set anew each time. An id that matches no
    // row, such as the one of f's, counts as no selection.
    a.selected_pool_id = c.selected_id;
    a.snapshot.wallet_key_count = c.keys;
    const PoolBlockLines lines = pool_block_lines(a);
    EXPECT_EQ(lines.selected, c.selected);
    EXPECT_EQ(lines.note, c.note);
  }
}

TEST(MiningPanel, ThePlanPreviewNamesWorkersCpusAndDuty) {
  EXPECT_EQ(cpu_plan_preview(100, 0, 4), "Plan: 8 worker(s) on 4 logical CPU(s), 100% duty");
  // Zero percent plans as 1 % and zero processors as one, which leaves one worker at the 5 %
  // floor.
  EXPECT_EQ(cpu_plan_preview(0, 0, 0), "Plan: 1 worker(s) on 1 logical CPU(s), 5% duty");
  // Given a worker count of 3, the plan takes it as it is and uses the percentage as the duty.
  EXPECT_EQ(cpu_plan_preview(50, 3, 8), "Plan: 3 worker(s) on 8 logical CPU(s), 50% duty");
}

}  // namespace
}  // namespace orv::desktop
