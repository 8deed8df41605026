/*
 * Fills in a DesktopApp record, asks for the loading, header and status strip views, and compares
 * the finished texts, colours and textures, without drawing anything. The fixture holds one record
 * and one fixed time. Each test changes fields of the record and calls the view function again, so
 * later checks in a test rest on the fields set earlier in it. Textures carry only a name, which
 * shows which one a view picked.
 */
#include "desktop/app/frame_views.h"

#include <gtest/gtest.h>

#include "desktop/app/desktop_app.h"
#include "desktop/app/explorer_links.h"
#include "desktop/app/screen_rules.h"

namespace orv::desktop {
namespace {

using std::chrono::seconds;

// Only the name is set, because the checks compare textures by name and by whether the handle is
// null.
TextureHandle texture(std::string name) {
  auto t = std::make_shared<GuiTexture>();
  t->name = std::move(name);
  return t;
}

// A null handle reads as "none", so a table row can expect a missing icon in the same way as a
// present one.
std::string name_of(const TextureHandle& t) { return t ? t->name : "none"; }

class FrameViews : public ::testing::Test {
 protected:
  // `now` lies three hours after the zero of Instant, so every time set here stays after that
  // zero, even the one 120 seconds back.
  FrameViews() {
    app.started_at = app.log_epoch = now - seconds(30);
    app.last_snapshot_at = now - seconds(5);
    app.block_rate_sampled_at = now - seconds(120);
  }
  DesktopApp app;
  Instant now = Instant{} + std::chrono::hours(3);
};

TEST_F(FrameViews, TheLoadingScreenShowsTheStartUpTextAndTheCatchUpPicture) {
  app.status_text = "Startup: loading local wallet/blocks first";
  // 100 / 120 is 0.8333, which must appear as 83%, and 120 - 100 leaves the 20 blocks of the
  // catch-up line.
  app.snapshot.tip_height = 100;
  app.snapshot.network_height = 120;
  app.orv_logo_texture = texture("orvex-coin-logo");
  LoadingView view = loading_view(app, now);
  EXPECT_EQ(view.title, "Orvex Coin Rure");
  EXPECT_EQ(view.version, "v1.8.6");
  EXPECT_EQ(view.status_line, "Startup: loading local wallet/blocks first");
  EXPECT_NEAR(view.ratio, 100.0f / 120.0f, 1e-6);
  EXPECT_EQ(view.percent, "83%");
  EXPECT_EQ(view.catch_up_line,
            "local #100 -> known #120 | 20 block(s) remaining | measuring live rate");
  EXPECT_EQ(name_of(view.logo), "orvex-coin-logo");
  EXPECT_FALSE(view.banner);  // without the banner the drawer shows the logo and the title

  // A fresh record knows no height yet.
  DesktopApp fresh;
  view = loading_view(fresh, now);
  EXPECT_EQ(view.status_line, "Loading the local wallet and chain view; waiting for the first completed read.");
  EXPECT_EQ(view.percent, "0%");
  EXPECT_EQ(view.catch_up_line, "discovering official/peer tip");
}

TEST_F(FrameViews, HeaderIconsFollowTheButtonAndTheTheme) {
  app.icon_textures["updates-available"] = texture("updates-available");
  app.icon_textures["updates-available-white"] = texture("updates-available-white");
  app.icon_textures["orv-explorer"] = texture("orv-explorer");
  app.update_version = "v1.8.7";
  struct Case {
    uint8_t state;
    bool dark;
    const char* text;
    const char* icon;
  };
  // The version is set for all rows, yet only state 2 puts it in the text.
  const Case cases[] = {
      {2, true, "Update v1.8.7 ready", "updates-available-white"},
      {2, false, "Update v1.8.7 ready", "updates-available"},
      {1, true, "Checking updates", "none"},  // only the ready button has an icon
      {0, false, "Updates", "none"},
  };
  for (const Case& c : cases) {
    app.update_state = c.state;
    HeaderView view = header_view(app, c.dark);
    EXPECT_EQ(view.updates_text, c.text);
    EXPECT_EQ(name_of(view.updates_icon), c.icon) << int(c.state) << " dark=" << c.dark;
    EXPECT_EQ(name_of(view.explorer_icon), "orv-explorer");  // the plain one serves both themes
  }
  // With no texture loaded the handles come back null, while the link and the texts do not depend
  // on them.
  app.icon_textures.clear();
  app.update_state = 2;
  HeaderView view = header_view(app, true);
  EXPECT_FALSE(view.updates_icon || view.explorer_icon || view.logo);
  EXPECT_EQ(view.explorer_url, std::string(explorer_base_url()));
  EXPECT_EQ(view.explorer_hover, "Open ORV Explorer main page");
  EXPECT_EQ(view.build_line, "Installer + auto-update ready build");
}

TEST_F(FrameViews, HeaderTextsComeFromTheSnapshotAndTheMiner) {
  app.snapshot.network = "Mainnet";
  // The tip is one block short of the #100000 in the expected line.
  app.snapshot.tip_height = 99999;
  HeaderView view = header_view(app, true);
  EXPECT_EQ(view.title, "Orvex Coin Rure");
  EXPECT_EQ(view.version_line, "v1.8.6 | HF133 ready at #100000");
  EXPECT_EQ(view.chip_text, "IDLE");
  EXPECT_EQ(view.chip_colour, colours::kGrey);
  // A default-constructed restart is enough: that one is pending turns the chip from IDLE to
  // WAITING, whatever it holds.
  app.pending_miner_restart = PendingMinerRestart{};
  view = header_view(app, true);
  EXPECT_EQ(view.chip_text, "WAITING");
  EXPECT_EQ(view.chip_colour, colours::kAmber);
}

TEST_F(FrameViews, TheStatusStripCarriesTheNoticesIconAndLog) {
  StatusStripView view = status_strip_view(app, true, now);
  EXPECT_EQ(view.status_text, "Ready.");
  EXPECT_FALSE(view.success_notice || view.error_notice || view.busy || view.mining_icon);
  EXPECT_TRUE(view.log_lines.empty());

  app.status_text = "Setup wizard ready.";
  app.success_notice = "Saved.";
  // This notice is drawn amber and the one at the end of the test red. Nothing else changes in
  // between, so the colour follows the wording of the notice.
  app.error_notice = "Snapshot refresh took too long; retrying";
  app.update_check_running = true;
  app.prefs.payout_address = "orv1abc";
  app.mining_off_texture = texture("mining-off");
  app.mining_off_white_texture = texture("mining-off-white");
  // Five entries go in and the last four come out in their old order, so "a" is dropped.
  app.notification_log = {"a", "b", "c", "d", "e"};
  view = status_strip_view(app, true, now);
  EXPECT_EQ(view.status_text, "Setup wizard ready.");
  EXPECT_EQ(view.success_notice, "Saved.");
  EXPECT_EQ(view.error_notice, "Snapshot refresh took too long; retrying");
  EXPECT_EQ(view.error_colour, colours::kAmber);
  EXPECT_TRUE(view.busy);
  EXPECT_EQ(name_of(view.mining_icon), "mining-off-white");
  // The same record with the flag false gives the plain texture, so the white one belongs to the
  // dark theme.
  EXPECT_EQ(name_of(status_strip_view(app, false, now).mining_icon), "mining-off");
  EXPECT_EQ(view.log_lines, (std::vector<std::string>{"b", "c", "d", "e"}));

  app.error_notice = "Refresh failed: no route";
  EXPECT_EQ(status_strip_view(app, true, now).error_colour, colours::kRed);
}

}  // namespace
}  // namespace orv::desktop
