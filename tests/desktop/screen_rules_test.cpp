/*
 * Checks the decisions behind the desktop window: which screen shows, how the panels share the
 * width, and which text, colour or icon stands for a state. Most tests fill a DesktopApp by hand,
 * call one free function and compare its answer, so no window has to be drawn. Time is passed in
 * as an Instant, which lets a test place itself exactly on either side of a limit. Several tests
 * keep changing the same app from step to step, so their checks depend on the order in which they
 * stand.
 */
#include "desktop/app/screen_rules.h"

#include <gtest/gtest.h>

#include "desktop/app/desktop_app.h"
#include "desktop/app/widget_rules.h"

namespace orv::desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Fills in only the name, which is how the tests tell one handle from another.
TextureHandle texture(std::string name) {
  auto t = std::make_shared<GuiTexture>();
  t->name = std::move(name);
  return t;
}

// Frames are named "<name>-0", "<name>-1" and so on, so a test can read the chosen frame from its
// texture name. total_ms is the sum of the delays, for example 600 for {100, 200, 300}.
GifAnimation animation(std::string name, std::vector<uint64_t> delays) {
  GifAnimation a;
  for (size_t i = 0; i < delays.size(); ++i) {
    a.frames.push_back(texture(name + "-" + std::to_string(i)));
    a.total_ms += delays[i];
  }
  // Moved only after the loop, which still reads the size and the values of delays.
  a.frame_delays_ms = std::move(delays);
  return a;
}

TEST(ScreenRules, TheScreenFollowsStartUpAndSetup) {
  DesktopApp app;
  app.startup_pending = true;
  // An open send window must not change the choice: loading still comes first, then setup.
  app.send_window_open = true;
  EXPECT_EQ(choose_screen(app), Screen::kLoading);
  app.startup_pending = false;
  EXPECT_EQ(choose_screen(app), Screen::kSetup);
  app.prefs.setup_complete = true;
  EXPECT_EQ(choose_screen(app), Screen::kMain);
}

TEST(ScreenRules, WalletPanelWidth) {
  struct Case {
    bool balances_collapsed, activity_collapsed;
    float r, s, w;
  };
  // The panel is the two column widths plus 120: 172 + 184 + 120 = 476 and 290 + 430 + 120 = 840.
  // A collapsed column still takes its smaller width, 172 or 184, not zero.
  const Case cases[] = {
      {true, true, 172, 184, 476},
      {false, false, 290, 430, 840},
      {true, false, 172, 430, 722},
      {false, true, 290, 184, 594},
  };
  for (const Case& c : cases) {
    WalletPanelWidths w = wallet_panel_widths(c.balances_collapsed, c.activity_collapsed);
    EXPECT_FLOAT_EQ(w.balances, c.r);
    EXPECT_FLOAT_EQ(w.activity, c.s);
    EXPECT_FLOAT_EQ(w.panel, c.w);
  }
  // The sum is held between 390 and 860: 0 + 0 + 120 is raised to 390, and 500 + 500 + 120 is cut
  // to 860.
  EXPECT_FLOAT_EQ(wallet_panel_width(0, 0), 390);
  EXPECT_FLOAT_EQ(wallet_panel_width(500, 500), 860);
}

TEST(ScreenRules, MainViewLayoutKeepsTheHeaderAndTheMiddle) {
  // The first five numbers go in (window size, header height, wanted strip height, wanted wallet
  // width); the last four are the expected results.
  struct Case {
    float width, height, header, strip, wallet;
    float strip_height, left, right, central;
  };
  // The left column gets what remains after the wallet and 300 for the middle, held between 96 and
  // 360. With 1220 and 722 that is 1220 - 722 - 300 = 198; with 840 it would be 80, so 96 applies
  // and the middle drops to 284. The strip is capped at three tenths of the height (246 of 820)
  // and at the space below the header (200 - 150 = 50).
  const Case cases[] = {
      // The default window with both columns expanded: the mining side gives way so that the
      // live chain data keeps its least width.
      {1220, 820, 120, 60, 840, 60, 96, 840, 284},
      // Both collapsed: the mining side has room for its default width.
      {1220, 820, 120, 60, 476, 60, 360, 476, 384},
      {1600, 1000, 120, 60, 840, 60, 360, 840, 400},
      // A notice taller than the window: the strip holds its share, the header stays.
      {1220, 820, 120, 5000, 722, 246, 198, 722, 300},
      // A window so short that the share would reach into the header: the header wins.
      {980, 200, 150, 5000, 594, 50, 96, 594, 290},
      // Narrower than the columns leave room for: the columns keep W, the middle shrinks.
      {980, 680, 120, 60, 840, 60, 96, 840, 44},
      {400, 680, 120, 60, 840, 60, 96, 304, 0},
  };
  for (const Case& c : cases) {
    const MainViewLayout l = main_view_layout(c.width, c.height, c.header, c.strip, c.wallet);
    // The checks below don't say which row they belong to, so the trace adds its inputs to a
    // failure.
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " strip " << c.strip << " W " << c.wallet);
    EXPECT_FLOAT_EQ(l.status_strip.height, c.strip_height);
    EXPECT_FLOAT_EQ(l.status_strip.y, c.height - c.strip_height);
    // Header and strip may touch but not overlap. In the 980x200 row both edges lie at 150.
    EXPECT_GE(l.status_strip.y, l.header.y + l.header.height);
    EXPECT_FLOAT_EQ(l.left.width, c.left);
    EXPECT_FLOAT_EQ(l.right.width, c.right);
    EXPECT_FLOAT_EQ(l.central.width, c.central);
    // The three columns fill the window without a gap. In the narrowest row the sides alone do so,
    // 96 + 304 = 400, which leaves 0 for the middle.
    EXPECT_FLOAT_EQ(l.left.width + l.central.width + l.right.width, std::max(c.width, c.left + c.right));
    EXPECT_FLOAT_EQ(l.central.x, l.left.width);
    EXPECT_FLOAT_EQ(l.left.y, c.header);
    EXPECT_FLOAT_EQ(l.left.height + c.header + c.strip_height, c.height);
  }
}

// The number selects the asset or vault pair. A melt title names both sides of the pair, while the
// mint title names only what is made.
TEST(ScreenRules, WindowTitles) {
  EXPECT_EQ(infuse_melt_window_title(true), "Melt ORV for VUK");
  EXPECT_EQ(infuse_melt_window_title(false), "Infuse VUK into ORV");
  EXPECT_EQ(eth_send_window_title(8), "Send XAUt on Ethereum");
  EXPECT_EQ(vault_window_title(1, false), "Mint USDV");
  EXPECT_EQ(vault_window_title(5, true), "Melt EURV for EURS");
  EXPECT_EQ(vault_window_title(7, true), "Melt XAUV for PAXG");
}

TEST(ScreenRules, HeaderVersionLine) {
  // The network name is compared without regard to case or outer spaces. On mainnet the tip
  // decides the wording: 99999 is still "ready", and 100000 itself already counts as active. The
  // regtest names keep their spelling in brackets, and "not loaded" adds nothing to the version.
  const std::tuple<const char*, uint32_t, const char*> cases[] = {
      {"MaInNeT", 99999, "v1.8.6 | HF133 ready at #100000"},
      {"mainnet", 100000, "v1.8.6 | HF133 active"},
      {" mainnet ", 5, "v1.8.6 | HF133 ready at #100000"},
      {"Regtest-LAN", 0, "v1.8.6 (Regtest-LAN)"},
      {"regtest", 0, "v1.8.6 (regtest)"},
      {"TESTNET", 0, "v1.8.6 (Testnet)"},
      {"not loaded", 0, "v1.8.6"},
  };
  for (const auto& [network, tip, expected] : cases) {
    EXPECT_EQ(header_version_line(network, tip), expected) << network;
  }
}

TEST(ScreenRules, MiningChip) {
  DesktopApp app;
  EXPECT_EQ(mining_chip(app).text, "IDLE");
  EXPECT_EQ(mining_chip(app).colour, colours::kGrey);
  // A planned restart is enough for WAITING, even though no miner run exists yet.
  app.pending_miner_restart = PendingMinerRestart{SoloIntent{"orv1"}, Instant{}, 1, "r"};
  EXPECT_EQ(mining_chip(app).text, "WAITING");
  // The sender stays in scope until the test ends, so the run holds the receiver of a channel that
  // is still open.
  auto [sender, receiver] = make_channel<MinerEvent>();
  app.miner_run.emplace(MinerRun{std::move(receiver), SoloIntent{"orv1"}, std::nullopt});
  // The two rates are added before they are judged: 0.4 + 0.2 = 0.6 counts as mining, though the
  // 0.4 left further down does not.
  app.cpu_hash_rate = 0.4;
  app.gpu_hash_rate = 0.2;
  EXPECT_EQ(mining_chip(app).text, "MINING");
  EXPECT_EQ(mining_chip(app).colour, colours::kGreen);
  app.gpu_hash_rate = -5;  // a negative rate counts as 0
  // With too little hash rate for MINING, the status text decides between WAITING and PREPARING.
  app.status_text = "Mining PAUSED until the tip settles";
  EXPECT_EQ(mining_chip(app).text, "WAITING");
  app.status_text = "Building the first template";
  EXPECT_EQ(mining_chip(app).text, "PREPARING");
  EXPECT_EQ(mining_chip(app).colour, colours::kBlue);
  // The error notice is read as well. The status text is unchanged from the PREPARING check, so
  // the notice alone brings WAITING back.
  app.error_notice = "Re-Anchor in progress";
  EXPECT_EQ(mining_chip(app).text, "WAITING");
}

TEST(ScreenRules, UpdatesButton) {
  EXPECT_EQ(updates_button(0, "").text, "Updates");
  EXPECT_EQ(updates_button(1, "").text, "Checking updates");
  UpdatesButton ready = updates_button(2, "1.8.7");
  EXPECT_EQ(ready.text, "Update 1.8.7 ready");
  EXPECT_EQ(ready.icon, "updates-available");
  EXPECT_EQ(updates_button(3, "").text, "Installing update");
  EXPECT_EQ(updates_button(4, "").text, "Update issue");
  // A state number beyond the known ones falls back to the idle text and has no icon.
  EXPECT_EQ(updates_button(5, "").text, "Updates");
  EXPECT_FALSE(updates_button(5, "").icon);
}

TEST(ScreenRules, AnimationFrameChoice) {
  GifAnimation a = animation("mining-on", {100, 200, 300});
  // The frames end at 100, 300 and 600 ms, and an end point already belongs to the next frame.
  // Times wrap at the total: 600 gives frame 0 again, and 700 becomes 100, which is frame 1.
  const std::pair<uint64_t, size_t> cases[] = {
      {0, 0}, {99, 0}, {100, 1}, {299, 1}, {300, 2}, {599, 2}, {600, 0}, {700, 1},
  };
  for (const auto& [ms, frame] : cases) EXPECT_EQ(animation_frame_index(a, ms), frame) << ms;
  EXPECT_EQ(animation_frame_index(animation("one", {50}), 1234), 0u);
  // The total is 0 here, so wrapping by remainder would divide by zero; the first frame is the
  // answer instead.
  GifAnimation zero = animation("z", {0, 0});
  EXPECT_EQ(animation_frame_index(zero, 10), 0u);
  // Fewer delays than frames: the walk runs out and the last frame shows.
  GifAnimation short_delays = animation("s", {100, 100, 100});
  short_delays.frame_delays_ms.pop_back();
  // The two delays left add up to 200, so 250 lies past both of them yet inside the total.
  short_delays.total_ms = 300;
  EXPECT_EQ(animation_frame_index(short_delays, 250), 2u);
}

TEST(ScreenRules, StatusStripMiningIcon) {
  DesktopApp app;
  Instant now = Instant{} + seconds(100);
  app.log_epoch = now - seconds(10);
  EXPECT_EQ(status_mining_icon(app, true, now).kind, MiningIconKind::kNone);  // blank payout
  app.prefs.payout_address = "orv1";
  EXPECT_EQ(status_mining_icon(app, true, now).kind, MiningIconKind::kNone);  // no texture
  app.mining_off_texture = texture("mining-off");
  MiningIconChoice idle = status_mining_icon(app, true, now);
  EXPECT_EQ(idle.kind, MiningIconKind::kStatic);
  EXPECT_EQ(idle.texture->name, "mining-off");  // dark falls back to the plain one
  app.mining_activity = 2;
  app.mining_on_white_animation = animation("mining-on-white", {100, 100});
  // The animation is timed from the activity change: 150 ms is past the first 100 ms delay, hence
  // the "-1" frame. Counting the 10 seconds since log_epoch would land on frame 0, so the name
  // also shows which start time is used.
  app.mining_activity_changed_at = now - milliseconds(150);
  MiningIconChoice on = status_mining_icon(app, false, now);
  EXPECT_EQ(on.kind, MiningIconKind::kOnAnimation);
  EXPECT_EQ(on.texture->name, "mining-on-white-1");
  app.mining_activity = 1;  // no prep animation: the static icon
  EXPECT_EQ(status_mining_icon(app, false, now).kind, MiningIconKind::kStatic);
}

TEST(ScreenRules, BusySpinner) {
  DesktopApp app;
  Instant now = Instant{} + seconds(1000);
  EXPECT_FALSE(status_strip_busy(app, now));
  app.snapshot_reading = true;
  app.last_snapshot_at = now - seconds(59);
  EXPECT_TRUE(status_strip_busy(app, now));
  // The limit is exclusive: 59 seconds is busy, 60 is not. snapshot_reading stays true, so age
  // alone ends it, and the expired read can't hide the result of the checks that follow.
  app.last_snapshot_at = now - seconds(60);
  EXPECT_FALSE(status_strip_busy(app, now));
  app.mining_activity = 1;
  app.mining_activity_changed_at = now - seconds(44);
  EXPECT_TRUE(status_strip_busy(app, now));
  // Mining activity without a start time does not count as busy, although mining_activity is still
  // 1.
  app.mining_activity_changed_at.reset();
  EXPECT_FALSE(status_strip_busy(app, now));
  app.wallet_sync_requested = true;
  app.wallet_sync_started_at = now - seconds(10);
  EXPECT_TRUE(status_strip_busy(app, now));
  app.wallet_sync_requested = false;
  auto [sender, receiver] = make_channel<WorkerOutcome<GuiPoolActionDone>>();
  // A waiting receiver is enough for a pool action; no start time is set for it.
  app.pool_action_rx.emplace(std::move(receiver));
  EXPECT_TRUE(status_strip_busy(app, now));
}

TEST(ScreenRules, NoticeColoursAndLogLines) {
  EXPECT_EQ(error_notice_colour("Snapshot Refresh Took Too Long (12s)"), colours::kAmber);
  // The word "refresh" alone does not earn amber; a refresh that failed outright is red.
  EXPECT_EQ(error_notice_colour("Refresh failed: connection refused"), colours::kRed);
  DesktopApp app;
  EXPECT_TRUE(status_log_lines(app).empty());
  app.notification_log = {"1", "2", "3", "4", "5", "6"};
  // Only the last four entries show, oldest first, so six entries lose "1" and "2". A shorter log
  // shows whole.
  EXPECT_EQ(status_log_lines(app), (std::vector<std::string>{"3", "4", "5", "6"}));
  app.notification_log = {"1", "2"};
  EXPECT_EQ(status_log_lines(app), (std::vector<std::string>{"1", "2"}));
}

// The flag decides which name is tried first: true asks for the "-white" name and then the plain
// one, false the other way round. If neither is cached the handle is empty.
TEST(WidgetRules, IconLookupPrefersTheThemeVariant) {
  IconCache cache;
  EXPECT_FALSE(lookup_icon_texture(cache, "send", true));
  cache["send"] = texture("send");
  EXPECT_EQ(lookup_icon_texture(cache, "send", true)->name, "send");
  cache["send-white"] = texture("send-white");
  EXPECT_EQ(lookup_icon_texture(cache, "send", true)->name, "send-white");
  EXPECT_EQ(lookup_icon_texture(cache, "send", false)->name, "send");
  cache["qr-white"] = texture("qr-white");
  EXPECT_EQ(lookup_icon_texture(cache, "qr", false)->name, "qr-white");
  EXPECT_FALSE(lookup_icon_texture(cache, "sync", false));
}

TEST(WidgetRules, ToggleTileSize) {
  struct Case {
    float available, height, icon_height;
  };
  // The height follows the available space between 0 and 62, and the icon takes that height up to
  // 54. So 58 gives 58 and 54, 40 gives 40 for both, and -3 gives 0. The widths don't depend on
  // the space.
  for (const Case& c : {Case{700, 62, 54}, Case{62, 62, 54}, Case{58, 58, 54}, Case{40, 40, 40}, Case{-3, 0, 0}}) {
    const ToggleTileSize t = toggle_tile_size(c.available);
    EXPECT_EQ(t.width, 28) << c.available;
    EXPECT_EQ(t.icon_width, 20) << c.available;
    EXPECT_EQ(t.height, c.height) << c.available;
    EXPECT_EQ(t.icon_height, c.icon_height) << c.available;
  }
}

TEST(WidgetRules, FallbacksAndButtonEffects) {
  EXPECT_EQ(large_button_fallback_text("Buy ORV"), "B");
  // The fallback is the first whole UTF-8 character, here two bytes; the first byte alone would be
  // broken text. The literal is split because "c" is a hex digit and would otherwise join the \x89
  // escape.
  EXPECT_EQ(large_button_fallback_text("\xC3\x89" "change"), "\xC3\x89");
  EXPECT_EQ(large_button_fallback_text(""), "");
  // An active dot without its own texture is drawn in the active colour and must not borrow the
  // offline texture.
  StatusDot dot = status_dot(true, nullptr, texture("offline"));
  EXPECT_FALSE(dot.texture);
  EXPECT_EQ(dot.colour, widget_colours::kDotActive);
  EXPECT_EQ(status_dot(false, nullptr, texture("offline")).texture->name, "offline");
  bool close = false;
  TxProgress progress = kTxFailed;
  std::string txid = "abc", status = "Failed: x";
  // Works through references: progress returns to idle, and the old txid and status are blanked
  // along with it.
  on_retry_clicked(progress, txid, status);
  EXPECT_EQ(progress, kTxIdle);
  EXPECT_TRUE(txid.empty() && status.empty());
  EXPECT_FALSE(close);
  on_close_clicked(close);
  EXPECT_TRUE(close);
}

}  // namespace
}  // namespace orv::desktop

namespace orv::desktop {
namespace {

TEST(ScreenRules, WindowsInDrawingOrder) {
  DesktopApp app;
  app.infuse_melt_is_melt = true;
  app.eth_send_asset = 2;
  std::vector<std::string> titles;
  // Titles are computed from the app, so the melt flag and asset 2 set above show up as "Melt ORV
  // for VUK" and "Send USDC on Ethereum".
  for (const WindowEntry& entry : main_view_windows()) titles.push_back(entry.title(app));
  EXPECT_EQ(titles, (std::vector<std::string>{
                        "Send ORV", "Convert VUK Coin to VUK Token", "Melt ORV for VUK", "Buy VUK",
                        "Send USDC on Ethereum", "Mint USDV", "Scan recipient QR",
                        "Import private key", "Register ONS name", "Pools", "Create pool",
                        "Manage pool", "Library", "Updates"}));
  // Index 9 is "Pools" in the list above; a window inserted before it shifts this index.
  const WindowEntry& pools = main_view_windows()[9];
  EXPECT_EQ(pools.width, 1180);
  EXPECT_EQ(pools.height, 620);
  // open is a pointer to a bool member of DesktopApp, so writing through the last entry must set
  // the flag of the Updates window.
  app.*(main_view_windows().back().open) = true;
  EXPECT_TRUE(app.updates_window_open);
  // The content's close flag closes all but the Ethereum send, scan and Library windows.
  for (const WindowEntry& entry : main_view_windows()) {
    bool only_title_bar = entry.open == &DesktopApp::eth_send_window_open ||
                          entry.open == &DesktopApp::scan_qr_window_open ||
                          entry.open == &DesktopApp::library_window_open;
    EXPECT_EQ(window_stays_open(entry, true, true), only_title_bar) << entry.title(app);
    // The second argument is the open flag as the title bar left it. False closes every window,
    // including the three that ignore the content's close flag.
    EXPECT_FALSE(window_stays_open(entry, false, false));
    EXPECT_TRUE(window_stays_open(entry, true, false));
  }
}

}  // namespace
}  // namespace orv::desktop
