/*
 * Feeds the finality guard hand-made wallet views and checks the notices, status texts, sounds and
 * the mined-block record it leaves in the DesktopApp. The Guard fixture holds a block found at
 * height 100; view() builds a chain around that height and run() calls the guard at a chosen age
 * of the block. State carries over from one run to the next within a test, because the guard
 * reacts to a change of tip and announces a block once.
 */
#include "desktop/app/finality_guard.h"

#include <gtest/gtest.h>

namespace orv::desktop {
namespace {

using std::chrono::seconds;

constexpr uint32_t kMined = 100;
const std::string kOurHash(64, 'a');
const std::string kOtherHash(64, 'b');
const std::string kPayout = "orv1ours";

struct Guard : ::testing::Test {
  Guard() {
    app.prefs.payout_address = kPayout;
    app.displayed_tip_hash = "previous-tip";
    app.last_mined_block = MinedBlockRecord{kOurHash, "50 ORV + 0 VUK", found, 1, kMined, 0, false};
    app.last_block_found_at = found;
  }
  // A view whose tip moved, with the entry at the mined height (and the newest one) given.
  WalletSnapshot view(uint32_t local, uint32_t network, std::string hash_at_mined, std::string tip) {
    // Rows run from the newest height down to 100, so local 102 gives rows 102, 101 and 100. The
    // filler hashes use the letters c to g and can match neither kOurHash (a) nor kOtherHash (b).
    WalletSnapshot s;
    s.tip_hash = std::move(tip);
    s.tip_height = local;
    s.network_height = network;
    for (uint32_t h = local; h >= kMined; --h) {
      RecentBlockRow row;
      row.height = h;
      row.block_hash = h == kMined ? hash_at_mined : std::string(64, char('c' + (h % 5)));
      row.payee = kPayout;
      row.mined_by_wallet = true;
      s.recent_blocks.push_back(row);
    }
    return s;
  }
  void run(const WalletSnapshot& s, seconds after) {
    run_finality_guard(app, s, found + after, sounds);
    // The guard compares a view's tip with this field. Storing the tip after the call makes a
    // second view with the same tip count as unchanged.
    app.displayed_tip_hash = s.tip_hash;
  }

  Instant found = Instant{} + std::chrono::hours(2);
  DesktopApp app;
  int mined_sounds = 0;
  int network_sounds = 0;
  FinalitySounds sounds{[this] { ++mined_sounds; }, [this] { ++network_sounds; }};
};

// Confirmations are local height minus 100 plus 1: height 100 gives one, which is too few to
// announce, and height 101 gives two.
TEST_F(Guard, ConfirmationsAnnounceOnceAndAnAheadNetworkKeepsTheBlockPending) {
  struct Step {
    uint32_t local, network;
    std::string tip;
    std::optional<std::string> success;  // nullopt: unchanged
    std::string status;
    int mined_sounds;
  };
  const std::string confirmed =
      "Your mined block #100 is confirmed on the active chain with 2 confirmation(s). Reward remains immature until "
      "coinbase maturity.";
  const std::vector<Step> steps{
      // One confirmation: nothing yet.
      {100, 100, "t100", std::nullopt, "", 0},
      {101, 101, "t101", confirmed, "Your mined block #100 is confirmed on the active chain.", 1},
      // The same tip again triggers nothing, even with other figures.
      {101, 150, "t101", confirmed, "", 1},
      // h + 6 is greater than h + 3: the guard's pending text, no further sound.
      {102, 106, "t102", confirmed,
       "ORV Rure finality guard: local mined block #100 has local confirmations, but known network tip is ahead (#106 "
       "vs local #102). Keeping it Pending Decision until catch-up confirms it on the active chain.",
       1},
      // Announced and caught up: quiet.
      {103, 104, "t103", confirmed, "quiet", 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.tip);
    // Resetting the text before each step shows whether the guard wrote anything. The success
    // notice is not reset, so from the second step on it must simply survive.
    app.status_text = "quiet";
    run(view(step.local, step.network, kOurHash, step.tip), seconds(30));
    EXPECT_EQ(app.success_notice, step.success);
    EXPECT_EQ(app.status_text, step.status.empty() ? "quiet" : step.status);
    EXPECT_EQ(mined_sounds, step.mined_sounds);
    ASSERT_TRUE(app.last_mined_block);
  }
  // Five steps ran, but t101 came twice, so the guard worked on four new tips.
  EXPECT_EQ(app.last_mined_block->guard_counter, 4u);
  EXPECT_EQ(network_sounds, 0);
}

// The guard accepts a network one block ahead but not two: 101 against 103 holds the announcement
// back, 102 against 103 lets it through. By then the block has 102 - 100 + 1 = 3 confirmations,
// which is the figure in the text.
TEST_F(Guard, AnAheadNetworkHoldsTheAnnouncementUntilItCatchesUp) {
  run(view(101, 103, kOurHash, "t1"), seconds(5));
  EXPECT_FALSE(app.success_notice);
  EXPECT_EQ(mined_sounds, 0);
  run(view(102, 103, kOurHash, "t2"), seconds(6));
  EXPECT_EQ(app.success_notice,
            "Your mined block #100 is confirmed on the active chain with 3 confirmation(s). Reward remains immature "
            "until coinbase maturity.");
  EXPECT_EQ(mined_sounds, 1);
}

TEST_F(Guard, AStaleBlockIsReportedOnceAndDropped) {
  // The row at height 100 carries another hash, which tells the guard that our block lost its
  // place on the active chain.
  run(view(101, 101, kOtherHash, "t1"), seconds(60));
  EXPECT_EQ(app.error_notice,
            "Local candidate #100 was replaced by the active higher-work chain. This is a normal orphan/stale-block "
            "race; no reward was credited.");
  EXPECT_EQ(app.status_text, "Local candidate became stale; following the network-selected chain.");
  EXPECT_FALSE(app.last_mined_block);
  // Clearing the notice makes a second report visible. The tip changes again below, so it is the
  // dropped record, not an unchanged tip, that keeps the guard quiet.
  app.error_notice.reset();
  app.status_text = "quiet";
  run(view(102, 102, kOtherHash, "t2"), seconds(61));
  EXPECT_FALSE(app.error_notice);
  EXPECT_EQ(app.status_text, "quiet");
}

// The age limit shuts out 1200 seconds itself, while 1199 is still examined. An old block is left
// in the record rather than reported or dropped. Each age goes into the tip's name, so the guard
// sees a new tip every time.
TEST_F(Guard, ABlockFoundTwentyMinutesAgoIsNoLongerExamined) {
  for (seconds age : {seconds(1200), seconds(5000)}) {
    app.status_text = "quiet";
    run(view(101, 101, kOtherHash, "t" + std::to_string(age.count())), age);
    EXPECT_FALSE(app.error_notice);
    EXPECT_EQ(app.status_text, "quiet");
    EXPECT_TRUE(app.last_mined_block);
  }
  run(view(101, 101, kOtherHash, "t1199"), seconds(1199));
  EXPECT_FALSE(app.last_mined_block);
}

TEST_F(Guard, TheNetworkSoundRingsForAnotherMinersNewestBlock) {
  struct Case {
    std::string name;
    bool pool_block, mined_by_wallet;
    std::string payee, payout;
    std::optional<seconds> since_own_block;  // nullopt: no own block recorded
    bool enabled;
    int sounds;
  };
  // The cases show which rule wins. Payees are compared without outer blanks, a blank payout
  // address matches nobody, and a pool block rings even when it is marked and paid as ours. After
  // an own block the sound is held back for less than eight seconds: 7 is silent, 8 rings.
  const std::vector<Case> cases{
      {"another payee", false, false, "orv1other", kPayout, std::nullopt, true, 1},
      {"our payee", false, false, " orv1ours ", kPayout, std::nullopt, true, 0},
      {"marked ours", false, true, "orv1other", kPayout, std::nullopt, true, 0},
      {"pool block beats the mark", true, true, kPayout, kPayout, std::nullopt, true, 1},
      {"no payout set", false, false, kPayout, "  ", std::nullopt, true, 1},
      {"right after our block", false, false, "orv1other", kPayout, seconds(7), true, 0},
      {"eight seconds after", false, false, "orv1other", kPayout, seconds(8), true, 1},
      {"switched off", false, false, "orv1other", kPayout, std::nullopt, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopApp a;
    a.displayed_tip_hash = "previous";
    a.prefs.payout_address = c.payout;
    a.prefs.network_sound_enabled = c.enabled;
    const Instant now = found + seconds(100);
    if (c.since_own_block) a.last_block_found_at = now - *c.since_own_block;
    WalletSnapshot s;
    s.tip_hash = "new";
    s.recent_blocks.push_back(RecentBlockRow{});
    s.recent_blocks[0].pool_block = c.pool_block;
    s.recent_blocks[0].mined_by_wallet = c.mined_by_wallet;
    s.recent_blocks[0].payee = c.payee;
    network_sounds = 0;
    run_finality_guard(a, s, now, sounds);
    EXPECT_EQ(network_sounds, c.sounds);
    // Nothing at all for the first view or an unchanged tip.
    for (std::string previous : {std::string(), std::string("new")}) {
      // The counter is not reset here, so it must keep the value from the first call; a ring for
      // either of these tips would add one.
      a.displayed_tip_hash = previous;
      run_finality_guard(a, s, now, sounds);
      EXPECT_EQ(network_sounds, c.sounds);
    }
  }
  // No record in this test has a mined block, so the other sound has no reason to play.
  EXPECT_EQ(mined_sounds, 0);
}

}  // namespace
}  // namespace orv::desktop
