/*
 * Checks the texts and figures that describe how far the local chain is behind the highest height
 * known. Each test changes fields of a plain DesktopApp, which catch_up_figures turns into
 * heights, ratio and rate for a fixed instant; the widget and the loading screen then word the
 * same figures differently. Observed heights and rates count for a limited time, so the instant is
 * passed in and the limits can be hit to the millisecond. The last test also covers the loading
 * screen's status line and its size functions.
 */
#include "desktop/app/catch_up.h"

#include <gtest/gtest.h>

#include "desktop/app/desktop_app.h"

namespace orv::desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class CatchUp : public ::testing::Test {
 protected:
  // The ages 42, 7 and 3 seconds differ so that the elapsed text reveals which start time was
  // used. The member now is initialized before this body runs, although it is declared below app.
  CatchUp() {
    app.started_at = now - seconds(42);
    app.last_snapshot_at = now - seconds(7);
    app.wallet_sync_started_at = now - seconds(3);
    app.block_rate_sampled_at = now - seconds(60);  // stale unless a case refreshes it
  }
  // The arguments are the local tip, the height credited to the official seeds and the height
  // credited to direct peers; 0 means not known.
  void heights(uint32_t l, uint32_t o, uint32_t p) {
    app.snapshot.tip_height = l;
    app.snapshot.network_height = o;
    app.snapshot.observed_height = p;
  }
  // The sample time is set along with the rate, since a rate without a recent sample is ignored.
  void rate(float blocks_per_second, milliseconds age = milliseconds(0)) {
    app.block_rate = blocks_per_second;
    app.block_rate_sampled_at = now - age;
  }
  // Figures are computed anew on each call, so a test can change app between two checks.
  CatchUpLines lines() { return catch_up_widget_lines(catch_up_figures(app, now)); }
  LoadingScreenTexts screen() { return loading_screen_texts(app, catch_up_figures(app, now)); }

  DesktopApp app;
  // A fixed instant keeps the boundary checks exact, and five hours leave room to subtract the
  // ages used here.
  Instant now = Instant{} + std::chrono::hours(5);
};

TEST_F(CatchUp, TheSourceIsWhereTheHighestHeightCameFrom) {
  heights(100, 120, 110);
  EXPECT_EQ(lines().main,
            "local #100 -> official seeds #120 | 20 block(s) remaining | measuring live catch-up rate");
  heights(100, 110, 120);
  EXPECT_TRUE(lines().main.starts_with("local #100 -> direct peers #120 | 20 block(s) remaining"));
  // With both other sources equal to the local tip, the target of 120 set below is the highest
  // height and names its own source.
  heights(100, 100, 100);
  app.catch_up_target = 120;
  app.catch_up_target_at = now - milliseconds(180'000);  // exactly 180 s still counts
  EXPECT_TRUE(lines().main.starts_with("local #100 -> local block stream #120 |"));
  app.catch_up_target_at = now - milliseconds(180'001);
  // One millisecond past the limit the target is dropped and the known height falls back to 100.
  EXPECT_EQ(catch_up_figures(app, now).network, 100u);
}

TEST_F(CatchUp, RateAndEta) {
  heights(100, 120, 0);
  rate(0.5, milliseconds(30'000));  // exactly 30 s still counts
  // 20 blocks at 0.5 per second take 40 s, and 0.5 times 60 gives the 30.0 per minute.
  EXPECT_EQ(lines().main,
            "local #100 -> official seeds #120 | 20 block(s) remaining | live rate 30.0 block(s)/min "
            "| ETA 40s");
  EXPECT_EQ(screen().catch_up_line,
            "local #100 -> known #120 | 20 block(s) remaining | 30.0 block(s)/min | ETA 40s");
  // 100 blocks at 0.5 per second take 200 s, which is 3.33 minutes and prints as 3.3m.
  heights(100, 200, 0);
  EXPECT_TRUE(lines().main.ends_with("| ETA 3.3m")) << lines().main;
  rate(0.5, milliseconds(30'001));
  EXPECT_TRUE(lines().main.ends_with(" | measuring live catch-up rate"));
  EXPECT_TRUE(screen().catch_up_line.ends_with(" | measuring live rate"));
  rate(0.01f);  // 0.01 blocks per second or less counts as no rate
  EXPECT_FALSE(catch_up_figures(app, now).rate);
  // The ETA never drops below one second.
  EXPECT_EQ(eta_text(std::max(1.0 / 50.0, 1.0)), "1s");
  // Seconds are whole numbers up to the switch at 90 s; from there minutes carry one decimal, so
  // 90 / 60 prints as 1.5m.
  EXPECT_EQ(eta_text(89.4), "89s");
  EXPECT_EQ(eta_text(90), "1.5m");
}

TEST_F(CatchUp, EqualHeightsCompareTipHashes) {
  // Nothing remains to fetch, so only the hashes can show that the two chains differ.
  heights(500, 500, 0);
  app.snapshot.tip_hash = "aa";
  app.snapshot.network_tip_hash = "bb";
  EXPECT_EQ(lines().main,
            "local #500 matches the observed height, but the tip hash differs | canonical "
            "verification pending");
  EXPECT_EQ(screen().catch_up_line,
            "local #500 matches observed height; tip hash differs | canonical verification pending");
  // A blank hash counts as unknown rather than different, so no mismatch is reported.
  app.snapshot.network_tip_hash = "  ";
  EXPECT_EQ(lines().main,
            "local #500 matches the last observed height #500 | peer freshness and wallet "
            "verification are separate");
  EXPECT_EQ(screen().catch_up_line, "local #500 matches last observed height | checking peer freshness");
  EXPECT_EQ(screen().percent, "100%");
}

TEST_F(CatchUp, NothingKnownYet) {
  heights(0, 0, 0);
  CatchUpFigures f = catch_up_figures(app, now);
  // With no height known the ratio must be 0, not the result of dividing by zero.
  EXPECT_EQ(f.ratio, 0.0f);
  EXPECT_EQ(lines().main, "discovering official/peer tip | waiting for first height sample");
  EXPECT_EQ(screen().catch_up_line, "discovering official/peer tip");
  EXPECT_EQ(screen().percent, "0%");
}

TEST_F(CatchUp, ElapsedCountsFromTheRunningWork) {
  EXPECT_TRUE(lines().elapsed.starts_with("42s elapsed | Height ratio uses the last observed tip"));
  app.snapshot_reading = true;
  EXPECT_TRUE(lines().elapsed.starts_with("7s elapsed"));
  // The snapshot read is still flagged, so this also shows that a wallet sync takes precedence
  // over it.
  app.wallet_sync_requested = true;
  EXPECT_TRUE(lines().elapsed.starts_with("3s elapsed"));
  CatchUpLines l = lines();
  EXPECT_EQ(catch_up_widget_single_line(l), l.main + " | " + l.elapsed);
}

TEST_F(CatchUp, LoadingPercentIsTheNearestWholeNumber) {
  struct Case { uint32_t local, observed; const char* percent; };
  // 1/250 is 0.4 and rounds down, 3/500 is 0.6 and rounds up, 249/250 is 99.6 and already shows
  // 100%. A local height above the observed one stays at 100%.
  const Case cases[] = {{0, 0, "0%"},     {1, 250, "0%"},     {3, 500, "1%"},
                        {1, 2, "50%"},    {249, 250, "100%"}, {250, 250, "100%"},
                        {300, 250, "100%"}};
  for (const auto& c : cases) {
    heights(c.local, c.observed, 0);
    EXPECT_EQ(screen().percent, c.percent) << c.local << "/" << c.observed;
  }
}

TEST_F(CatchUp, LoadingScreenStatusAndGeometry) {
  // "Ready." and a blank status would say nothing useful while loading, so both give way to the
  // standard sentence.
  app.status_text = "Ready.";
  EXPECT_EQ(screen().status_line,
            "Loading the local wallet and chain view; waiting for the first completed read.");
  app.status_text = "   ";
  EXPECT_EQ(screen().status_line,
            "Loading the local wallet and chain view; waiting for the first completed read.");
  app.status_text = "Startup: loading";
  EXPECT_EQ(screen().status_line, "Startup: loading");
  heights(1, 3, 0);
  EXPECT_EQ(screen().percent, "33%");
  // 860 is 86 percent of 1000; the same share of 2000 would be 1720, so the upper limit of 1500
  // applies.
  EXPECT_FLOAT_EQ(loading_bar_width(1000), 860);
  EXPECT_FLOAT_EQ(loading_bar_width(2000), 1500);
  EXPECT_FALSE(loading_bar_has_fill(0.01f, 800));  // 8 points: no fill
  EXPECT_TRUE(loading_bar_has_fill(0.0101f, 800));
  // The scale does not exceed 1, and a second argument of 0 gives 1 instead of a division by zero.
  EXPECT_FLOAT_EQ(opening_banner_scale(1000, 1160), 0.5f);
  EXPECT_FLOAT_EQ(opening_banner_scale(2000, 780), 1.0f);
  EXPECT_FLOAT_EQ(opening_banner_scale(1000, 0), 1.0f);
  // 49.2 is 6 percent of 820; for 100 that would be 6, so the minimum of 24 applies.
  EXPECT_FLOAT_EQ(loading_top_space(820), 49.2f);
  EXPECT_FLOAT_EQ(loading_top_space(100), 24);
}

}  // namespace
}  // namespace orv::desktop
