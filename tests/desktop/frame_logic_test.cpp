/*
 * Drives the desktop frame logic by hand: a test sets up a DesktopApp, calls gui_app_logic with
 * chosen instants and checks the fields and service calls that result. FakeServices takes the
 * place of threads, network and sound; it counts starts and keeps channel senders, so a test
 * decides when a worker answers and a later frame picks the answer up. The Starters tests call the
 * real start functions with a spawn callback instead. The flag behind snapshot_reader_active
 * belongs to the whole process, so a read left open must be cleared before another can start.
 */
#include "desktop/app/frame_logic.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/app/periodic_services.h"
#include "desktop/app/worker_starts.h"
#include "desktop/mining/mining_controller.h"

namespace orv::desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Records what the steps start; the snapshot reader is a channel the test answers through.
class FakeServices : public FrameServices {
 public:
  // The program's own start rules over a thread that is the test.
  void start_wallet_snapshot_reader(DesktopApp& app, Instant now) override {
    // The "thread" is a lambda that keeps the sender and reports success. The start rules
    // therefore believe a reader is at work, and the process-wide flag stays set until answer() or
    // the test clears it.
    desktop::start_wallet_snapshot_reader(app, now,
                                          [this](SnapshotLoadOptions, bool, Sender<SnapshotMessage> sender) -> Status {
                                            ++reader_starts;
                                            reader.emplace(std::move(sender));
                                            return {};
                                          });
  }
  void spawn_sync_repair_worker(const std::string&, uint8_t mode) override { sync_starts.push_back(mode); }
  // Like the real starter: the check runs until its answer is taken.
  void spawn_background_chain_refresh(DesktopApp& app, const std::string& txid) override {
    // A request made during a running check is dropped, not queued, so refreshes lists only checks
    // that really started.
    if (app.refresh_running || txid.empty()) return;
    refreshes.push_back(txid);
    app.refresh_running = true;
  }
  Result<Receiver<std::string>> start_embedded_node(config::Config) override {
    ++node_starts;
    auto [tx, rx] = make_channel<std::string>();
    // Holding the sender keeps the node "running". A test sends a stop text through it, or resets
    // it to let the node end without a word.
    node_sender.emplace(std::move(tx));
    // rx is a structured binding, which a return statement does not move by itself, so the move is
    // written out.
    return std::move(rx);
  }
  Result<config::Config> load_node_config(const DesktopApp&) override {
    if (!config_error.empty()) return Error(config_error);
    config::Config c;
    c.p2p.enabled = p2p_enabled;
    return c;
  }
  void write_node_identity_file(const DesktopApp&) override { ++identity_writes; }
  bool sync_worker_running() override { return sync_running; }
  uint64_t sync_worker_started_ms() override { return sync_started_ms; }
  std::optional<SyncObservation> read_sync_observation() override { return observation; }
  uint64_t unix_time_ms() override { return unix_ms; }
  void snapshot_applied(const DesktopApp&) override { ++applied; }
  bool start_matrixchain_query(Sender<WorkerOutcome<MatrixchainFigures>> sender) override {
    matrixchain_sender.emplace(std::move(sender));
    ++matrixchain_queries;
    return true;
  }
  void start_ethereum_balance_refresh(DesktopApp& app) override {
    ++eth_refreshes;
    // Nothing in the fake clears this flag again. A test sees one refresh until it clears the flag
    // itself.
    app.eth_balance_refreshing = true;
  }
  void play_mining_loop_sound() override { ++loop_sounds; }
  void apply_theme(DesktopApp&, GuiTheme theme) override { themes.push_back(theme); }
  void request_redraw_after(std::chrono::milliseconds delay) override { redraw_after = delay; }
  // Update checks are counted, never started: no test here reaches an update server.
  struct CountingUpdates : UpdateLauncher {
    Status start_check(updater::UpdateCheckRequest, Sender<UpdateCheckOutcome>) override {
      ++checks;
      return {};
    }
    int checks = 0;
  } updates;
  UpdateLauncher& update_launcher() override { return updates; }

  // Answers the running read.
  void answer(SnapshotMessage message) {
    ASSERT_TRUE(reader.has_value());
    // The flag is freed first, so a frame that takes this answer can start the next read.
    // Resetting the sender afterwards closes the channel, and a second answer without a new start
    // then fails the assertion above.
    desktop::snapshot_reader_active().store(false);
    reader->send(std::move(message));
    reader.reset();
  }

  std::optional<Sender<SnapshotMessage>> reader;
  std::optional<Sender<std::string>> node_sender;
  int reader_starts = 0;
  int node_starts = 0;
  int identity_writes = 0;
  int applied = 0;
  std::vector<uint8_t> sync_starts;
  std::vector<std::string> refreshes;
  bool p2p_enabled = true;
  std::string config_error;
  bool sync_running = false;
  uint64_t sync_started_ms = 0;
  uint64_t unix_ms = 0;
  std::optional<SyncObservation> observation;
  std::optional<Sender<WorkerOutcome<MatrixchainFigures>>> matrixchain_sender;
  int matrixchain_queries = 0;
  int eth_refreshes = 0;
  int loop_sounds = 0;
  std::vector<GuiTheme> themes;
  std::optional<std::chrono::milliseconds> redraw_after;
};

// A record whose clocks all read the test's start, with setup complete.
struct StartedRecord {
  // The schedules measure from these stamps. With all of them at the same start, none of these
  // intervals is already over at the first frame, and a test can count its seconds from there.
  StartedRecord() {
    app.started_at = start;
    app.last_snapshot_at = start;
    app.snapshot_applied_at = start;
    app.block_rate_sampled_at = start;
    app.local_height_changed_at = start;
    app.last_catch_up_pulse_at = start;
    app.last_confirmation_refresh = start;
    app.wallet_sync_started_at = start;
    app.prefs.setup_complete = true;
  }
  void frame(Instant at) { gui_app_logic(app, services, at); }
  // An hour above the clock's zero leaves room for stamps before the start, such as the one 300
  // seconds earlier in PeriodicWorld.
  Instant start = Instant{} + std::chrono::hours(1);
  DesktopApp app;
  FakeServices services;
};

struct Frame : ::testing::Test, StartedRecord {
  // A test may end with its read still open. If the flag stayed set, the next test's first read
  // would be put off instead of started.
  void TearDown() override { snapshot_reader_active().store(false); }
  void frame_after(std::chrono::milliseconds d) { frame(start + d); }

  // The two revisions version the two halves of a view, and each half carries its mark:
  // wallet_key_count equals load, and spendable_orv is "live-" plus tip_rev. After a merge a test
  // can read off which answer each half came from.
  static WalletSnapshot view(uint64_t load, uint64_t tip_rev, uint32_t height, std::string network = "regtest") {
    WalletSnapshot s;
    s.network = std::move(network);
    s.load_revision = load;
    s.tip_revision = tip_rev;
    s.tip_height = height;
    s.tip_hash = std::string(64, char('a' + height % 6));
    s.wallet_key_count = load;
    s.spendable_orv = "live-" + std::to_string(tip_rev);
    return s;
  }

};

TEST(FrameSteps, TheTableHoldsTheThirtyOneStepsInOrder) {
  const auto& steps = frame_steps();
  for (size_t i = 0; i < steps.size(); ++i) {
    // Numbers count from one and the index from zero, so steps[25] is step 26. In this order the
    // watchdog and the catch-up step come after the snapshot result and can see a view that
    // arrived in the same frame.
    EXPECT_EQ(steps[i].number, i + 1) << steps[i].name;
    EXPECT_NE(steps[i].run, nullptr);
  }
  EXPECT_EQ(steps[25].name, "wallet snapshot result");
  EXPECT_EQ(steps[26].name, "snapshot watchdog");
  EXPECT_EQ(steps[28].name, "catch-up heartbeat and sync observation");
}

TEST_F(Frame, TheFirstViewEndsStartUpAndSaysSoOnRegtestWithoutANode) {
  services.start_wallet_snapshot_reader(app, start);
  frame_after(milliseconds(100));
  EXPECT_TRUE(app.startup_pending);  // nothing answered yet
  services.answer(view(1, 1, 7));
  frame_after(milliseconds(200));
  EXPECT_FALSE(app.startup_pending);
  EXPECT_FALSE(app.snapshot_reading);
  EXPECT_FALSE(app.snapshot_rx.has_value());
  EXPECT_EQ(app.snapshot.tip_height, 7u);
  EXPECT_EQ(app.snapshot_tip_height, 7u);
  EXPECT_EQ(app.status_text, "ORV Rure ready: local wallet/blocks are visible.");
  // view() says regtest unless told otherwise, and on that network neither the node nor a catch-up
  // worker is started. The identity file is written all the same.
  EXPECT_EQ(services.node_starts, 0);
  EXPECT_TRUE(services.sync_starts.empty());
  EXPECT_EQ(services.identity_writes, 1);
  EXPECT_EQ(services.applied, 1);
}

TEST_F(Frame, MainnetStartsTheNodeOnceAndTheFirstCatchUp) {
  services.start_wallet_snapshot_reader(app, start);
  services.answer(view(1, 1, 7, "mainnet"));
  frame_after(milliseconds(100));
  EXPECT_EQ(services.node_starts, 1);
  EXPECT_TRUE(app.embedded_node_started);
  EXPECT_EQ(services.sync_starts, std::vector<uint8_t>{kSyncModeAuto});
  EXPECT_EQ(app.status_text,
            "ORV Rure ready: local wallet/blocks are visible; ORV Rure network catch-up is detached in the "
            "background.");
  // This view is newer in both halves and is taken like the first, so only embedded_node_started
  // stands between it and a second node.
  services.start_wallet_snapshot_reader(app, start + seconds(1));
  services.answer(view(2, 2, 8, "mainnet"));
  frame_after(seconds(2));
  EXPECT_EQ(services.node_starts, 1);

  // A configuration that cannot be loaded: said, and asked again with every view.
  DesktopApp other;
  other.prefs.setup_complete = true;
  services.config_error = "failed to read config/mainnet.toml";
  services.start_wallet_snapshot_reader(other, start);
  services.answer(view(3, 3, 8, "mainnet"));
  gui_app_logic(other, services, start + seconds(3));
  EXPECT_EQ(other.error_notice, "Could not start embedded P2P node: failed to read config/mainnet.toml");
  EXPECT_FALSE(other.embedded_node_started);
  // Both records share one FakeServices, so this count includes the catch-up that the first record
  // asked for.
  EXPECT_EQ(services.sync_starts.size(), 2u);
}

// The node thread's end: with its stop text it is stopped and started again by the next view;
// without one it is stopped all the same, and its restart waits a growing back-off.
TEST_F(Frame, AStoppedNodeIsRetriedAfterTheNextViewAndOneEndingSilentlyAfterABackOff) {
  // The counter lives inside the lambda and rises with each call. An answer with revisions that
  // are not newer would be dropped, and a node start that waits for a new view would never be
  // tried.
  auto next_view = [&, load = uint64_t(0)](Instant at) mutable {
    ++load;
    services.start_wallet_snapshot_reader(app, at);
    services.answer(view(load, load, 8, "testnet"));
    frame(at);
  };
  next_view(start);
  ASSERT_EQ(services.node_starts, 1);
  frame(start + seconds(1));  // running: nothing arrives, nothing changes
  EXPECT_TRUE(app.embedded_node_started);

  services.node_sender->send("Embedded P2P listener stopped: chain load failed");
  frame(start + seconds(2));
  EXPECT_FALSE(app.embedded_node_started);
  EXPECT_FALSE(app.embedded_node_rx.has_value());
  EXPECT_EQ(app.error_notice, "Embedded P2P listener stopped: chain load failed");
  EXPECT_EQ(app.status_text,
            "ORV Rure P2P listener/outbound worker stopped; ORV Rure will retry after the next local snapshot.");
  next_view(start + seconds(3));
  // After a stop with a text there is no waiting time: the node ended at 2 s and the view at 3 s
  // starts it again.
  EXPECT_EQ(services.node_starts, 2);

  // Silent ends: 15 s, then 30 s before the next start.
  Instant t = start + seconds(10);
  // The first silent end comes at 10 s, so a view at 24.999 s starts nothing and one at 25 s does.
  // The next end comes at 26 s and waits 30 s, until 56 s. The earlier stop with a text does not
  // add to this count, or the first wait would already be 30 s.
  for (int64_t delay : {15, 30}) {
    services.node_sender.reset();
    frame(t);
    EXPECT_FALSE(app.embedded_node_started);
    EXPECT_EQ(app.error_notice,
              "Embedded P2P node ended without a stop message; retrying in " + std::to_string(delay) + "s.");
    const int starts = services.node_starts;
    next_view(t + seconds(delay) - milliseconds(1));
    EXPECT_EQ(services.node_starts, starts) << delay;
    next_view(t + seconds(delay));
    EXPECT_EQ(services.node_starts, starts + 1) << delay;
    EXPECT_TRUE(app.embedded_node_started);
    t += seconds(delay + 1);
  }
}

TEST(EmbeddedNodeRetry, TheBackOffDoublesFromFifteenSecondsToFiveMinutes) {
  // Each further end doubles the wait: 15, 30, 60, 120, 240. The sixth would give 480 and is held
  // to 300. The huge count would expose a doubling that overflows or shifts too far.
  const std::pair<uint32_t, int64_t> cases[] = {{0, 0}, {1, 15}, {2, 30}, {3, 60}, {4, 120}, {5, 240},
                                                {6, 300}, {7, 300}, {4000000000u, 300}};
  for (auto [ends, secs] : cases) EXPECT_EQ(embedded_node_retry_delay(ends).count(), secs) << ends;
}

TEST_F(Frame, ALiveOnlyResultMovesTheTipButKeepsTheWallet) {
  services.start_wallet_snapshot_reader(app, start);
  services.answer(view(5, 5, 10));
  frame_after(milliseconds(10));
  // Same load, newer chain side: only the live part moves.
  services.start_wallet_snapshot_reader(app, start + seconds(1));
  WalletSnapshot live = view(5, 6, 11);
  // 99 marks the wallet half of this answer. Its load revision is still 5, so finding 99 in the
  // snapshot would mean the whole view was taken instead of only its chain half.
  live.wallet_key_count = 99;
  services.answer(live);
  frame_after(seconds(2));
  EXPECT_EQ(app.snapshot.tip_height, 11u);
  EXPECT_EQ(app.snapshot.spendable_orv, "live-6");
  EXPECT_EQ(app.snapshot.wallet_key_count, 5u);
  // The two sequences move apart here: live_sequence follows the chain revision that was applied,
  // view_sequence the wallet load.
  EXPECT_EQ(app.live_sequence, 6u);
  EXPECT_EQ(app.view_sequence, 5u);
  // A newer load whose chain side is older than the applied one keeps the applied chain side.
  services.start_wallet_snapshot_reader(app, start + seconds(3));
  // Load 7 is newer than 5, but chain revision 4 is older than 6. The wallet half is taken, and
  // tip 9 must not push the height back from 11.
  services.answer(view(7, 4, 9));
  frame_after(seconds(4));
  EXPECT_EQ(app.snapshot.wallet_key_count, 7u);
  EXPECT_EQ(app.snapshot.tip_height, 11u);
  EXPECT_EQ(app.snapshot.spendable_orv, "live-6");
  // Neither newer: dropped.
  services.start_wallet_snapshot_reader(app, start + seconds(5));
  // Load 6 is behind 7 and chain revision 5 is behind 6, so neither half is wanted. The height 99
  // would show if it were taken, and a fourth call to snapshot_applied would be counted.
  services.answer(view(6, 5, 99));
  frame_after(seconds(6));
  EXPECT_EQ(app.snapshot.tip_height, 11u);
  EXPECT_EQ(services.applied, 3);
}

TEST_F(Frame, TheBlockRateIsAnExponentialAverageOfSamplesAtLeastASecondApart) {
  struct Case {
    milliseconds at;
    uint32_t tip;
    float rate;
  };
  // First sample (rate height 0): 0. Then 10 blocks in 10 s: 1.0; 20 in 10 s: 0.35*2+0.65*1;
  // a sample under a second later changes nothing; no block since the last sample: 0.
  const Case cases[] = {
      {milliseconds(10'000), 100, 0.0f},
      {milliseconds(20'000), 110, 1.0f},
      {milliseconds(30'000), 130, 0.35f * 2.0f + 0.65f * 1.0f},
      {milliseconds(30'500), 140, 0.35f * 2.0f + 0.65f * 1.0f},
      {milliseconds(40'000), 130, 0.0f},
  };
  uint64_t revision = 0;
  // The rows build on each other. 20 blocks in 10 s against an average of 1.0 give 1.35. The read
  // at 30.5 s is no sample, so the last row compares 130 with the 130 seen at 30 s, and a
  // standstill sets the rate to 0 at once instead of letting 1.35 fade.
  for (const Case& c : cases) {
    // Each answer needs a newer revision than the one before, or it would be dropped before the
    // rate is worked out.
    ++revision;
    services.start_wallet_snapshot_reader(app, start + c.at);
    services.answer(view(revision, revision, c.tip));
    frame_after(c.at);
    EXPECT_NEAR(app.block_rate, c.rate, 1e-5) << c.at.count();
  }
}

TEST_F(Frame, ReadFailuresRetryAfterTwoOrFifteenSeconds) {
  struct Case {
    std::string text;
    seconds retry;
    bool keeps_sync_request;
  };
  // The text of the failure decides. A busy chain is expected to pass, so the retry is short,
  // start-up goes on and a requested wallet sync stays requested. Other failures end start-up,
  // drop the request and raise an error notice.
  const Case cases[] = {
      {"live chain snapshot is busy; retry after the active writer", seconds(2), true},
      {"chain initialization is busy; retry UI snapshot", seconds(2), true},
      {"failed to read config/mainnet.toml: No such file", seconds(15), false},
  };
  for (const Case& c : cases) {
    DesktopApp a;
    a.started_at = start;
    a.wallet_sync_requested = true;
    services.start_wallet_snapshot_reader(a, start);
    services.answer(WorkerFailure{c.text});
    gui_app_logic(a, services, start + seconds(1));
    EXPECT_FALSE(a.snapshot_reading) << c.text;
    EXPECT_TRUE(a.snapshot_refresh_wanted) << c.text;
    // The wait counts from the frame that took the failure, at 1 s, not from the start of the
    // read. A busy chain is asked again at 3 s, a failed one at 16 s.
    EXPECT_EQ(a.snapshot_retry_at, start + seconds(1) + c.retry) << c.text;
    EXPECT_EQ(a.wallet_sync_requested, c.keeps_sync_request) << c.text;
    if (c.keeps_sync_request) {
      EXPECT_TRUE(a.startup_pending);  // within 20 s of the start
      EXPECT_EQ(a.status_text,
                "Local wallet snapshot deferred while the chain owner is busy; retaining the last view and "
                "retrying.");
    } else {
      EXPECT_FALSE(a.startup_pending);
      EXPECT_EQ(a.error_notice, "Refresh failed: " + c.text);
    }
  }
  // A reader that ends without a message.
  services.start_wallet_snapshot_reader(app, start);
  // Dropping the sender closes the channel without a message. answer() did not run, so the
  // process-wide flag has to be cleared by hand as well. This kind of failure gets the short wait:
  // 1 s plus 2 s.
  services.reader.reset();
  snapshot_reader_active().store(false);
  frame_after(seconds(1));
  EXPECT_EQ(app.error_notice, "Local wallet snapshot reader disconnected; retrying.");
  EXPECT_EQ(app.snapshot_retry_at, start + seconds(3));
  EXPECT_FALSE(app.startup_pending);
}

TEST_F(Frame, TheWatchdogSpeaksAfterTwentyOneSecondsAtStartUpAndNinetyOneLater) {
  services.start_wallet_snapshot_reader(app, start);
  frame_after(seconds(20));
  EXPECT_TRUE(app.startup_pending);
  EXPECT_EQ(app.status_text, "Startup/background chain refresh: verifying latest tip and wallet state... 20s elapsed");
  // At 20 s start-up is still pending; this frame gives up on it and says so. The message is shown
  // once: a second later the elapsed time is back on display, although the same read is still out.
  frame_after(seconds(21));
  EXPECT_FALSE(app.startup_pending);
  EXPECT_EQ(app.status_text,
            "ORV Rure opened while the local snapshot is still loading. Network catch-up is paused until "
            "wallet/blocks are visible.");
  frame_after(seconds(22));
  EXPECT_EQ(app.status_text, "Startup/background chain refresh: verifying latest tip and wallet state... 22s elapsed");
  app.snapshot.tip_height = 10;
  // Once both heights are known the text names the gap, 14 - 10 = 4 blocks, in place of the
  // general wording.
  app.snapshot.network_height = 14;
  frame_after(seconds(90));
  EXPECT_EQ(app.status_text,
            "Startup/background chain refresh: local #10 -> network #14 (4 block(s) remaining)... 90s elapsed");
  services.sync_running = true;
  services.sync_started_ms = 1'000'000;
  // 1,033,500 - 1,000,000 is 33,500 ms, shown as 33 whole seconds. A running sync worker takes
  // over the text from the height gap at the same 90 s. One second later the overdue read takes
  // priority over both.
  services.unix_ms = 1'033'500;
  frame_after(seconds(90));
  EXPECT_EQ(app.status_text,
            "ORV Rure catch-up request active for 33s. Last visible local #10, observed #14; awaiting the local "
            "wallet reader.");
  frame_after(seconds(91));
  EXPECT_EQ(app.status_text,
            "Local wallet snapshot has not returned after 91s; the displayed height is the last completed read. "
            "Network progress is reported separately.");
}

TEST_F(Frame, ReReadsComeEveryFifteenEightOrTwentySeconds) {
  app.startup_pending = false;
  struct Case {
    const char* state;
    void (*set)(DesktopApp&);
    int interval;
  };
  // A pending send or pool action shortens the interval to 8 s, a pending infusion does not.
  // Mining is the strongest: it stretches the interval to 20 s even when a send is pending.
  const Case cases[] = {
      {"idle", [](DesktopApp&) {}, 15},
      {"send pending", [](DesktopApp& a) { a.send_state = kTxPending; }, 8},
      {"pool action pending", [](DesktopApp& a) { a.pool_action_state = kTxPending; }, 8},
      {"infusion pending alone", [](DesktopApp& a) { a.infuse_melt_state = kTxPending; }, 15},
      {"mining and send pending", [](DesktopApp& a) { a.mining_activity = 2; a.send_state = kTxPending; }, 20},
  };
  for (const Case& c : cases) {
    DesktopApp a;
    a.startup_pending = false;
    a.last_snapshot_at = start;
    a.wallet_sync_started_at = start;
    c.set(a);
    FakeServices fake;
    // One millisecond early nothing may start, and on the interval itself exactly one read does.
    // This pins the comparison as "at least", not "more than".
    gui_app_logic(a, fake, start + seconds(c.interval) - milliseconds(1));
    EXPECT_EQ(fake.reader_starts, 0) << c.state;
    gui_app_logic(a, fake, start + seconds(c.interval));
    EXPECT_EQ(fake.reader_starts, 1) << c.state;
    EXPECT_TRUE(a.snapshot_reading) << c.state;
    // The read of this case is never answered, so the flag must be freed for the next case's read.
    snapshot_reader_active().store(false);
  }
}

TEST_F(Frame, TheAutomaticWalletSyncIntervalIsHeldToFiveThroughSixHundredSeconds) {
  // The stored setting is pulled into the range when it is used: 0 acts as 5 s, 30 stays, and 3600
  // acts as 600 s.
  for (auto [stored, effective] : {std::pair<uint64_t, int>{0, 5}, {30, 30}, {3600, 600}}) {
    DesktopApp a;
    a.startup_pending = false;
    a.last_snapshot_at = start;
    a.wallet_sync_started_at = start;
    a.prefs.auto_sync_wallet_balances = true;
    a.prefs.auto_sync_wallet_interval_secs = stored;
    FakeServices fake;
    gui_app_logic(a, fake, start + seconds(effective) - milliseconds(1));
    EXPECT_TRUE(fake.sync_starts.empty()) << stored;
    gui_app_logic(a, fake, start + seconds(effective));
    EXPECT_EQ(fake.sync_starts.size(), 1u) << stored;
    EXPECT_TRUE(a.wallet_sync_requested);
    // The sync text is written each frame; the watchdog speaks over it while the read runs.
    gui_app_logic(a, fake, start + seconds(effective + 2));
    // The 2 s are the age of the read in whole seconds. With 5 s the read starts in the frame at
    // the interval. With 30 and 600 s the ordinary 15-second re-read was already due in the frame
    // one millisecond earlier, so its age here is 2.001 s.
    EXPECT_EQ(a.status_text, "Startup/background chain refresh: verifying latest tip and wallet state... 2s elapsed");
    fake.answer(view(1, 1, 3));
    gui_app_logic(a, fake, start + seconds(effective + 3));
    // The request is settled by the next view that arrives, not by the sync worker, which is why
    // the text leaves the worker's result to a separate report.
    EXPECT_FALSE(a.wallet_sync_requested);
    EXPECT_EQ(a.status_text,
              "Local wallet snapshot refreshed. Network Sync/Repair reports its verified result separately.");
  }
}

struct Heartbeat : Frame {
  Heartbeat() {
    app.startup_pending = false;
    app.snapshot.network = "mainnet";
    // The last read lies ahead: the re-read schedule stays out of the way.
    app.last_snapshot_at = start + std::chrono::hours(1);
  }
  // Frames every 100 ms for `span`; the instants (seconds from start) the worker was asked.
  std::vector<double> pulses(seconds span) {
    std::vector<double> at;
    for (milliseconds t(0); t <= span; t += milliseconds(100)) {
      // A pulse shows only as growth of sync_starts during one frame, so its time is known to a
      // tenth of a second. The 0.11 tolerance in the tests comes from this step.
      const size_t before = services.sync_starts.size();
      frame(start + t);
      if (services.sync_starts.size() != before) at.push_back(double(t.count()) / 1000.0);
    }
    return at;
  }
};

TEST_F(Heartbeat, IntervalsFollowTheGapTheStallAndMining) {
  struct Case {
    const char* state;
    uint32_t local, network;
    bool mining;
    double expected_interval;
  };
  // The interval shrinks as the gap between local and network height grows: 18 s when level, 14 s
  // for one block, 9 s for two, 5 s for four. Mining treats a gap of one like a gap of two. With
  // no heights known the pulse is slowest, at 20 s.
  const Case cases[] = {
      {"nothing known", 0, 0, false, 20},
      {"up to date", 50, 50, false, 18},
      {"one behind, idle", 49, 50, false, 14},
      {"one behind, mining", 49, 50, true, 9},
      {"two behind", 48, 50, false, 9},
      {"four behind", 46, 50, false, 5},
  };
  for (const Case& c : cases) {
    DesktopApp a;
    a.prefs.setup_complete = true;
    a.startup_pending = false;
    a.snapshot.network = "mainnet";
    a.last_snapshot_at = start + std::chrono::hours(1);
    a.snapshot.tip_height = c.local;
    // Both heights start equal, so the first frame sees no movement of the local height.
    a.heartbeat_local_height = c.local;
    a.snapshot.network_height = c.network;
    a.mining_activity = c.mining ? 2 : 0;
    a.last_catch_up_pulse_at = start;
    a.local_height_changed_at = start;
    FakeServices fake;
    std::vector<double> at;
    // Forty seconds hold two pulses even at the longest interval, at 20 s and 40 s. They also end
    // before the 45 s without movement after which a stalled height shortens the interval.
    for (milliseconds t(0); t <= seconds(40); t += milliseconds(100)) {
      const size_t before = fake.sync_starts.size();
      gui_app_logic(a, fake, start + t);
      if (fake.sync_starts.size() != before) at.push_back(double(t.count()) / 1000.0);
    }
    ASSERT_GE(at.size(), 2u) << c.state;
    EXPECT_NEAR(at[1] - at[0], c.expected_interval, 0.11) << c.state;
  }
}

TEST_F(Heartbeat, AStalledLocalHeightAsksEveryFiveSeconds) {
  app.snapshot.tip_height = 49;
  app.heartbeat_local_height = 49;
  app.snapshot.network_height = 50;
  app.local_height_changed_at = start;
  std::vector<double> at = pulses(seconds(70));
  // 14 s apart until the height has not moved for 45 s, then 5 s.
  ASSERT_GE(at.size(), 5u);
  EXPECT_NEAR(at[0], 14, 0.11);
  EXPECT_NEAR(at[1], 28, 0.11);
  EXPECT_NEAR(at[2], 42, 0.11);
  // By the 14-second rhythm the fourth pulse would come at 56 s. The stall begins at 45 s, when
  // the last pulse at 42 s is only 3 s old, so the new interval of 5 s is over at 47 s.
  EXPECT_NEAR(at[3], 47, 0.11);
  EXPECT_NEAR(at[4], 52, 0.11);
  // Only the opening is compared, up to the gap of 50 - 49 = 1 block.
  EXPECT_EQ(app.status_text.substr(0, 56), "ORV Rure detached catch-up: local #49 -> observed #50 (1");
}

TEST_F(Heartbeat, NoPulseOutsideMainnetAndTestnetOrWhileAWorkerRuns) {
  for (const char* network : {"regtest", "regtest-lan", "devnet"}) {
    app.snapshot.network = network;
    EXPECT_TRUE(pulses(seconds(30)).empty()) << network;
  }
  app.snapshot.network = "testnet";
  services.sync_running = true;
  EXPECT_TRUE(pulses(seconds(30)).empty());
}

TEST_F(Heartbeat, EachObservationIsHandledOnce) {
  app.snapshot.network = "regtest";
  app.snapshot.tip_hash = std::string(64, 'a');
  SyncObservation o;
  o.sequence = 1;
  o.run_label = "manual-deep-repair";
  o.outcome = "no-progress";
  o.target_height = 90;
  // The fake hands out the same observation in every frame, as long as it is set. The stored
  // sequence number is what keeps a later frame from handling it again.
  services.observation = o;
  frame(start);
  EXPECT_EQ(app.last_sync_observation_seq, 1u);
  // Regtest: deep repair does not raise the target.
  EXPECT_EQ(app.catch_up_target, 0u);
  EXPECT_EQ(app.status_text,
            "ORV Rure catch-up ended with no-progress and no canonical progress; observed target #90. Automatic "
            "retry remains scheduled.");
  app.status_text = "changed";
  // Only a new sequence number makes an observation new. A changed outcome under number 1 must
  // leave the status alone.
  services.observation->outcome = "other text, same sequence";
  frame(start + seconds(1));
  EXPECT_EQ(app.status_text, "changed");

  // Mainnet: raised, never lowered, by deep repairs.
  app.snapshot.network = "mainnet";
  services.observation->sequence = 2;
  frame(start + seconds(2));
  EXPECT_EQ(app.catch_up_target, 90u);
  // Number 3 is new and is handled, so the target stays at 90 because 40 is lower, not because the
  // observation was skipped.
  services.observation->sequence = 3;
  services.observation->target_height = 40;
  frame(start + seconds(3));
  EXPECT_EQ(app.catch_up_target, 90u);
}

TEST_F(Heartbeat, ATipFoundWithAnotherHashReReadsTheSameHashDoesNot) {
  app.snapshot.tip_hash = std::string(64, 'a');
  SyncObservation o;
  o.sequence = 1;
  o.run_label = "auto";
  o.began = true;
  o.tip_hash = std::string(64, 'a');
  services.observation = o;
  // The observed tip is the one already displayed, so a read would bring nothing new.
  frame(start);
  EXPECT_EQ(services.reader_starts, 0);
  services.observation->sequence = 2;
  services.observation->tip_hash = std::string(64, 'b');
  frame(start + milliseconds(100));
  EXPECT_EQ(services.reader_starts, 1);
  // While another reader thread still works, the read is only wanted.
  services.answer(WalletSnapshot{});
  frame(start + milliseconds(150));
  // The test's own read is over, so setting the flag by hand plays a reader started elsewhere in
  // the process. The new tip cannot be read now, and snapshot_refresh_wanted is what keeps it from
  // being forgotten.
  snapshot_reader_active().store(true);
  services.observation->sequence = 3;
  services.observation->tip_hash = std::string(64, 'c');
  services.observation->progressed = true;
  services.observation->start_height = 3;
  services.observation->final_height = 5;
  frame(start + milliseconds(200));
  EXPECT_EQ(services.reader_starts, 1);
  EXPECT_TRUE(app.snapshot_refresh_wanted);
  EXPECT_EQ(app.status_text.substr(0, 39), "ORV Rure catch-up progressed #3 -> #5 (");
}

TEST_F(Frame, PendingKindsTakeTurnsAtOneRefreshEveryFiveSeconds) {
  app.send_state = kTxPending;
  app.send_pending_txid = "send-id";
  app.conversion_state = kTxPending;
  app.conversion_pending_txid = "conversion-id";
  app.snapshot_reading = true;  // no re-read in the way
  app.last_snapshot_at = start + std::chrono::hours(1);
  // Each check answers before the next frame.
  const auto run = [&](milliseconds from, milliseconds to) {
    for (milliseconds t = from; t <= to; t += milliseconds(250)) {
      frame(start + t);
      app.refresh_running = false;
    }
  };
  // One five-second timer serves all kinds. Its turns in this span fall at 5 s and 10 s, so each
  // of the two pending kinds is asked about once.
  run(milliseconds(0), seconds(11));
  EXPECT_EQ(services.refreshes, (std::vector<std::string>{"send-id", "conversion-id"}));
  // A confirmed kind gives up its turn. Those at 15 s and 20 s both go to the conversion, with no
  // empty turn left where the send used to be.
  app.send_state = kTxConfirmed;
  run(seconds(11), seconds(21));
  EXPECT_EQ(services.refreshes, (std::vector<std::string>{"send-id", "conversion-id", "conversion-id", "conversion-id"}));
}

TEST_F(Frame, ABusyCheckLeavesTheRefreshDueInsteadOfRestartingItsTimer) {
  app.send_state = kTxPending;
  app.send_pending_txid = "send-id";
  app.snapshot_reading = true;
  app.last_snapshot_at = start + std::chrono::hours(1);
  app.refresh_running = true;  // another window's check
  for (milliseconds t(0); t <= seconds(6); t += milliseconds(250)) frame(start + t);
  EXPECT_TRUE(services.refreshes.empty());
  app.refresh_running = false;
  // The refresh was due at 5 s and met a running check from then on. It stays due, so the first
  // free frame asks at once. Had each refusal restarted the timer, nothing would be asked here.
  frame(start + milliseconds(6250));
  EXPECT_EQ(services.refreshes, std::vector<std::string>{"send-id"});
}

TEST_F(Frame, AWorkerThatEndsWithoutAnAnswerShowsItsDisconnectionText) {
  // Returns the receiving end of a channel whose sender dies with the lambda, so the next frame
  // finds it closed and empty. The default type fits the transaction channels; the pool action
  // channel has its own message type and names it through operator().
  auto closed = []<typename T = WorkerOutcome<GuiTxSubmitted>>() {
    auto [tx, rx] = make_channel<T>();
    return std::move(rx);
  };
  app.send_rx = closed();
  app.send_state = 1;
  app.conversion_rx = closed();
  app.ons_register_rx = closed();
  app.pool_action_rx = closed.operator()<WorkerOutcome<GuiPoolActionDone>>();
  app.infuse_melt_rx = closed();
  app.sale_buy_rx = closed();
  // The sale keeps its progress in its own state field. It starts as submitting here so that the
  // move to failed is visible.
  app.sale_purchase_state = kTxSubmitting;
  frame(start);
  EXPECT_FALSE(app.send_rx.has_value());
  EXPECT_EQ(app.send_state, kTxFailed);
  EXPECT_EQ(app.send_status_text, "Send worker disconnected.");
  EXPECT_EQ(app.conversion_status_text, "Conversion worker disconnected.");
  EXPECT_EQ(app.ons_status_text, "ONS worker disconnected.");
  EXPECT_EQ(app.pool_action_status_text, "Pool worker disconnected.");
  EXPECT_EQ(app.infuse_melt_status_text, "ORV/VUK worker disconnected.");
  EXPECT_EQ(app.sale_purchase_state, kTxFailed);
  EXPECT_EQ(app.sale_status_text, "VUK sale worker disconnected.");
}

TEST_F(Frame, ASubmittedTransactionIsPendingAndRefreshedAtOnce) {
  app.startup_pending = false;
  FrameEnv env{app, services, start + seconds(1)};
  // TxKindRef bundles references to the fields of one kind of transaction. The function writes
  // through them, which is why the checks below look at the app's send fields.
  apply_tx_submitted(env, TxKindRef{app.send_state, app.send_pending_txid, app.send_status_text,
                                    app.send_relayed_to_peers},
                     GuiTxSubmitted{"feed", 3, 1}, "Sent feed", true);
  EXPECT_EQ(app.send_state, kTxPending);
  EXPECT_EQ(app.send_pending_txid, "feed");
  EXPECT_EQ(app.send_relayed_to_peers, 3u);
  EXPECT_EQ(app.send_status_text, "Sent feed");
  EXPECT_EQ(services.reader_starts, 1);
  // Only one second has passed since last_confirmation_refresh, so the five-second turn is not due
  // yet. A fresh submission does not wait for it.
  EXPECT_TRUE(confirmation_refresh(env, 7, app.send_state, app.send_pending_txid));
  EXPECT_EQ(services.refreshes, std::vector<std::string>{"feed"});
}

// ---- The real starters with fake threads -------------------------------------------------

struct Starters : ::testing::Test {
  void TearDown() override { snapshot_reader_active().store(false); }
  Instant now = Instant{} + std::chrono::hours(2);
};

TEST_F(Starters, TheReaderStartsOnceAndHonoursItsRetryInstant) {
  DesktopApp app;
  app.prefs.config_path = "config/regtest.toml";
  int spawned = 0;
  bool last_first_load = false;
  std::string last_config_path;
  std::optional<Sender<SnapshotMessage>> kept;
  ReaderSpawn spawn = [&](SnapshotLoadOptions options, bool first_load, Sender<SnapshotMessage> sender) -> Status {
    ++spawned;
    last_first_load = first_load;
    last_config_path = options.config_path;
    // The kept sender holds the read open after the callback returns. If it were destroyed here,
    // the channel would close and the read would look like one that ended without an answer.
    kept.emplace(std::move(sender));
    return {};
  };
  start_wallet_snapshot_reader(app, now, spawn);
  EXPECT_EQ(spawned, 1);
  EXPECT_TRUE(last_first_load);
  EXPECT_EQ(last_config_path, "config/regtest.toml");
  EXPECT_TRUE(app.snapshot_reading);
  EXPECT_EQ(app.last_snapshot_at, now);
  start_wallet_snapshot_reader(app, now, spawn);  // a read runs
  EXPECT_EQ(spawned, 1);

  // Another reader thread of the process still works: a 2-second retry, no thread.
  DesktopApp second;
  // The first record's read still holds the process-wide flag. This record has no read of its own,
  // but it is turned away all the same and gets a retry instant instead of a channel.
  start_wallet_snapshot_reader(second, now, spawn);
  EXPECT_EQ(spawned, 1);
  EXPECT_FALSE(second.snapshot_rx.has_value());
  EXPECT_EQ(second.snapshot_retry_at, now + seconds(2));
  snapshot_reader_active().store(false);
  // The flag is free again, yet the retry instant at 2 s still blocks a start at 1 s. The start at
  // exactly 2 s goes through and clears the instant.
  start_wallet_snapshot_reader(second, now + seconds(1), spawn);
  EXPECT_EQ(spawned, 1);
  start_wallet_snapshot_reader(second, now + seconds(2), spawn);
  EXPECT_EQ(spawned, 2);
  EXPECT_FALSE(second.snapshot_retry_at.has_value());

  // A loaded view that is past start-up reads with the network report.
  DesktopApp loaded;
  loaded.startup_pending = false;
  loaded.snapshot.network = "regtest";
  // The second record's read is still open, so the flag has to be freed once more.
  snapshot_reader_active().store(false);
  start_wallet_snapshot_reader(loaded, now, spawn);
  // The flag passed to the thread was true for the fresh record at the top of this test. A record
  // with a known network and start-up behind it passes false.
  EXPECT_FALSE(last_first_load);
}

TEST_F(Starters, AThreadThatCannotStartIsRetriedAfterTwoSeconds) {
  DesktopApp app;
  start_wallet_snapshot_reader(app, now, [](SnapshotLoadOptions, bool, Sender<SnapshotMessage>) -> Status {
    return Error("Resource temporarily unavailable");
  });
  EXPECT_FALSE(app.snapshot_reading);
  // The start rules take the flag before they spawn the thread and must give it back when that
  // fails. If it stayed set, no reader in this process could start again.
  EXPECT_FALSE(snapshot_reader_active().load());
  EXPECT_TRUE(app.snapshot_refresh_wanted);
  EXPECT_EQ(app.snapshot_retry_at, now + seconds(2));
  EXPECT_EQ(app.error_notice, "Could not start wallet snapshot reader: Resource temporarily unavailable");
}

TEST_F(Starters, OneConfirmationCheckAtATimeAndNoneForABlankId) {
  DesktopApp app;
  std::vector<std::string> started;
  std::optional<Sender<RefreshMessage>> kept;
  RefreshSpawn spawn = [&](Sender<RefreshMessage> sender, std::string txid, std::string, std::string) -> Status {
    started.push_back(txid);
    kept.emplace(std::move(sender));
    return {};
  };
  // An id of blanks counts as empty, so it neither starts a check nor takes up the single slot.
  spawn_background_chain_refresh(app, "  \t", spawn);
  spawn_background_chain_refresh(app, "", spawn);
  EXPECT_TRUE(started.empty());
  spawn_background_chain_refresh(app, "abc", spawn);
  // This one is turned away while "abc" is being checked, and it is not queued for later.
  spawn_background_chain_refresh(app, "def", spawn);
  EXPECT_EQ(started, std::vector<std::string>{"abc"});
  EXPECT_TRUE(app.refresh_running);
  // A check that ends without an answer frees the slot.
  kept.reset();
  FakeServices fake;
  // Marking a read as running keeps this frame from starting one, so the frame only has the closed
  // check to deal with.
  app.snapshot_reading = true;
  gui_app_logic(app, fake, now);
  EXPECT_FALSE(app.refresh_running);
  EXPECT_FALSE(app.refresh_rx.has_value());
}

}  // namespace
}  // namespace orv::desktop

namespace orv::desktop {
namespace {

// The periodic services run on time stamps, whatever the frame rate: frames every 250 ms over
// a span, counting what each service started.
struct PeriodicWorld : StartedRecord {
  PeriodicWorld() {
    app.startup_pending = false;
    app.last_snapshot_at = start + std::chrono::hours(10);  // no snapshot re-read in the way
    app.log_epoch = start;
    // A last query five minutes ago makes the next one due in the very first frame. The line after
    // it marks the current theme as applied, so apply_theme stays quiet until a test changes one
    // of the two.
    app.last_matrixchain_query_at = instant_before(start, seconds(300));
    app.applied_theme = app.prefs.theme;
  }
  void run_for(seconds span) {
    for (milliseconds t(0); t <= span; t += milliseconds(250)) frame(start + t);
  }
};
struct Periodic : ::testing::Test, PeriodicWorld {};

TEST_F(Periodic, TheMatrixchainQueryRunsEveryFiveMinutesOnMainnetOnly) {
  // The second spelling shows that the network name is matched without regard to capitals. Each
  // network gets its own world, because a query that ran would move the stamp the next one is
  // measured from.
  const std::pair<const char*, int> cases[] = {{"mainnet", 1}, {"MainNet", 1}, {"testnet", 0}, {"regtest", 0}};
  for (auto [network, first] : cases) {
    PeriodicWorld p;
    p.app.snapshot.network = network;
    p.run_for(seconds(1));
    EXPECT_EQ(p.services.matrixchain_queries, first) << network;
  }
  app.snapshot.network = "mainnet";
  run_for(seconds(1));
  ASSERT_EQ(services.matrixchain_queries, 1);
  // Answered: the figures replace the old; an error keeps them and says so.
  MatrixchainFigures figures;
  figures.texts[0] = "7 VUK";
  figures.error.clear();
  services.matrixchain_sender->send(figures);
  frame(start + seconds(2));
  EXPECT_FALSE(app.matrixchain_query_running);
  EXPECT_EQ(app.matrixchain_figures.texts[0], "7 VUK");
  // The first query left at the start, so the next is due at 300 s. This loop stops just before
  // that, and the frame after it crosses the line.
  for (milliseconds t(seconds(2)); t < seconds(300); t += seconds(1)) frame(start + t);
  EXPECT_EQ(services.matrixchain_queries, 1);
  frame(start + seconds(300) + milliseconds(10));
  EXPECT_EQ(services.matrixchain_queries, 2);
  // A failure touches only the error text and the fetch time. The old figures stay readable under
  // the error.
  services.matrixchain_sender->send(WorkerFailure{"timed out"});
  frame(start + seconds(301));
  EXPECT_EQ(app.matrixchain_figures.texts[0], "7 VUK");
  EXPECT_EQ(app.matrixchain_figures.error, "Matrixchain RPC fetch failed: timed out");
  EXPECT_EQ(app.matrixchain_figures.fetched_at, start + seconds(301));
}

TEST_F(Periodic, EthereumBalancesAndTheLoopSoundKeepTheirIntervals) {
  run_for(seconds(100));
  EXPECT_EQ(services.eth_refreshes, 0);  // no wallet in the book
  EXPECT_EQ(services.loop_sounds, 0);    // not mining

  app.eth_book.wallets.emplace_back();
  app.eth_balance_refreshing = true;
  frame(start + seconds(101));
  EXPECT_EQ(services.eth_refreshes, 0);  // one runs
  app.eth_balance_refreshing = false;
  // The last refresh is set to 100 s, so the next is due at 145 s, inside the loop below. The fake
  // leaves the refresh marked as running, so it can start only once.
  app.eth_balances_refreshed_at = start + seconds(100);
  for (milliseconds t(seconds(101)); t <= seconds(146); t += milliseconds(250)) frame(start + t);
  EXPECT_EQ(services.eth_refreshes, 1) << "45 s after the last refresh";

  // Mining: the first frame sets the clock, then one sound every 4 s; none while it is off.
  PeriodicWorld m;
  m.app.mining_activity = 2;
  m.run_for(seconds(12));
  // The sounds fall at 4, 8 and 12 s, the last one in the final frame of the span.
  EXPECT_EQ(m.services.loop_sounds, 3);
  m.app.prefs.mining_loop_sound_enabled = false;
  for (milliseconds t(seconds(12)); t <= seconds(30); t += milliseconds(250)) m.frame(m.start + t);
  EXPECT_EQ(m.services.loop_sounds, 3);
}

TEST_F(Periodic, AChangedThemeIsAppliedOnceInTheNextFrame) {
  app.prefs.theme = GuiTheme::Light;
  app.applied_theme = GuiTheme::Dark;
  run_for(seconds(2));
  // The fake only records the call. A single entry after two seconds of frames shows that the
  // frame logic itself notes the theme as applied.
  EXPECT_EQ(services.themes, std::vector<GuiTheme>{GuiTheme::Light});
}

// The status log: a changed line is logged once with its time; a line of a group replaces the
// newest of its group among the five newest; twelve lines at most.
TEST_F(Periodic, TheStatusLogReplacesGroupLinesAndKeepsTwelve) {
  auto say = [&](std::string text, seconds at) {
    app.status_text = std::move(text);
    frame(start + at);
  };
  say("ORV Rure background catch-up pulse: discovering official/peer tip after local wallet loaded.", seconds(3));
  say("  ORV Rure background catch-up pulse: discovering official/peer tip after local wallet loaded.  ", seconds(4));
  say("ORV Rure heartbeat catch-up: last visible local #7 matches the last observed height.", seconds(5));
  // The line at 4 s differs from the one before only in outer blanks and is not logged. The one at
  // 5 s belongs to the same group and takes the place of the entry from 3 s, so two lines remain.
  EXPECT_EQ(app.notification_log,
            (std::deque<std::string>{"[+0s] Ready.",
                                     "[+5s] ORV Rure heartbeat catch-up: last visible local #7 matches the last "
                                     "observed height."}));
  say("Mining paused: the parent is stale.", seconds(6));
  // The log holds seven lines after this: Ready, the catch-up line, the mining line and four plain
  // ones. A group line is looked for only among the last five, which start at the mining line.
  for (int i = 0; i < 4; ++i) say("plain line " + std::to_string(i), seconds(7 + i));
  // The catch-up line is now sixth from the end: a new one is appended, not merged.
  say("ORV Rure catch-up request active for 2s.", seconds(20));
  ASSERT_EQ(app.notification_log.size(), 8u);
  EXPECT_EQ(app.notification_log.back(), "[+20s] ORV Rure catch-up request active for 2s.");
  // Likewise the mining line, sixth from the end; the next one of its group replaces it.
  say("mining is waiting for the tip", seconds(21));
  ASSERT_EQ(app.notification_log.size(), 9u);
  EXPECT_EQ(app.notification_log[2], "[+6s] Mining paused: the parent is stale.");
  // The mining line from 21 s is the newest entry, so it is replaced and the count stays at nine.
  // The older one from 6 s is out of reach and stays.
  say("Mining paused: a competing tip", seconds(22));
  ASSERT_EQ(app.notification_log.size(), 9u);
  EXPECT_EQ(app.notification_log.back(), "[+22s] Mining paused: a competing tip");
  for (int i = 0; i < 20; ++i) say("distinct " + std::to_string(i), seconds(30 + i));
  ASSERT_EQ(app.notification_log.size(), 12u);
  // Twenty separate lines push out all that came before. The last twelve are numbers 8 to 19, and
  // number 8 was said at 30 + 8 = 38 s.
  EXPECT_EQ(app.notification_log.front(), "[+38s] distinct 8");
  EXPECT_EQ(app.notification_log.back(), "[+49s] distinct 19");
}

// Each step's status reaches the log, even one a later step of the same frame replaces: a
// stopped miner's end and a catch-up's progress landing together left no "Miner stopped."
// on the screen at all.
TEST_F(Frame, AStatusALaterStepReplacesInTheSameFrameIsStillLogged) {
  app.snapshot.network = "regtest";
  app.snapshot.tip_hash = std::string(64, 'a');
  auto [events, received] = make_channel<MinerEvent>();
  app.miner_run.emplace(std::move(received), MiningIntent{});
  app.miner_run->stop_requested = true;
  // The miner's end is queued before the frame runs and the observation is waiting too, so a
  // single frame handles both and the later step overwrites status_text.
  ASSERT_TRUE(events.send(miner_event::Finished{kFinishedStopped}));
  SyncObservation o;
  o.sequence = 1;
  o.progressed = true;
  o.start_height = 5;
  o.final_height = 7;
  o.tip_hash = std::string(64, 'b');
  services.observation = o;
  frame(start);
  EXPECT_TRUE(app.status_text.starts_with("ORV Rure catch-up progressed #5 -> #7")) << app.status_text;
  ASSERT_GE(app.notification_log.size(), 2u);
  const auto stopped = std::find_if(app.notification_log.begin(), app.notification_log.end(),
                                    [](const std::string& line) { return line.ends_with("] Miner stopped."); });
  ASSERT_NE(stopped, app.notification_log.end()) << ::testing::PrintToString(app.notification_log);
  EXPECT_NE(app.notification_log.back().find("] ORV Rure catch-up progressed #5 -> #7"), std::string::npos);
  // The stopped line must not be the last entry. The catch-up line is, so the log keeps the order
  // in which the steps spoke.
  EXPECT_LT(stopped - app.notification_log.begin(),
            static_cast<std::ptrdiff_t>(app.notification_log.size()) - 1);
}

TEST_F(Periodic, TheWindowRedrawsEvery900MsIdleAnd160MsWhileWorkRuns) {
  const struct {
    const char* name;
    void (*busy)(DesktopApp&);
  } cases[] = {
      {"start-up read", [](DesktopApp& a) { a.startup_pending = true; }},
      {"starting miner", [](DesktopApp& a) { a.mining_activity = 1; }},
      {"mining", [](DesktopApp& a) { a.mining_activity = 2; }},
      {"benchmark", [](DesktopApp& a) { a.benchmark_running = true; }},
      {"update check", [](DesktopApp& a) { a.update_check_running = true; }},
      {"chain refresh", [](DesktopApp& a) { a.refresh_running = true; }},
      {"ethereum refresh", [](DesktopApp& a) { a.eth_balance_refreshing = true; }},
      {"ethereum send", [](DesktopApp& a) { a.eth_send_rx = make_channel<EthWorkerMsg>().second; }},
      {"address worker", [](DesktopApp& a) { a.address_worker_running = true; }},
      {"name resolve", [](DesktopApp& a) { a.ons_resolve_running = true; }},
      {"pool action", [](DesktopApp& a) { a.pool_action_rx = make_channel<WorkerOutcome<GuiPoolActionDone>>().second; }},
      {"library load", [](DesktopApp& a) { a.library_index_loading = true; }},
      {"update ready", [](DesktopApp& a) { a.update_state = 2; }},
      {"update installing", [](DesktopApp& a) { a.update_state = 3; }},
  };
  app.prefs.auto_check_updates = false;  // an update check would be work to follow
  frame(start);
  EXPECT_EQ(services.redraw_after, milliseconds(900));
  app.update_state = 4;  // a failed update is nothing to follow
  frame(start + seconds(1));
  EXPECT_EQ(services.redraw_after, milliseconds(900));
  for (const auto& c : cases) {
    PeriodicWorld p;
    // Each case starts from an idle world and switches on one kind of work, so the fast pace can
    // come from nothing else.
    c.busy(p.app);
    // The pace is asked for directly, without running a frame. In the channel cases the sender is
    // already gone, and a frame would take the closed channel away before the pace could be seen.
    EXPECT_EQ(frame_pace(p.app), milliseconds(160)) << c.name;
  }
}

// The pool action channel: a success is Pending with its pool selected and a snapshot read;
// only a report for its own txid moves it on.
TEST_F(Frame, APoolActionResultIsFollowedToItsConfirmation) {
  app.startup_pending = false;
  auto [tx, rx] = make_channel<WorkerOutcome<GuiPoolActionDone>>();
  app.pool_action_rx = std::move(rx);
  app.pool_action_state = kTxSubmitting;
  // The answer is queued before the step runs. Sending it does not touch the record; only
  // apply_pool_action_result moves the values over.
  tx.send(GuiPoolActionDone{"create", "feed", "feed", "Pool 'P' pending.", 2, 0});
  FrameEnv env{app, services, start + seconds(1)};
  apply_pool_action_result(env);
  EXPECT_EQ(app.pool_action_state, kTxPending);
  EXPECT_EQ(app.pool_action_kind, "create");
  EXPECT_EQ(app.pool_action_txid, "feed");
  // The new pool becomes the selection in both places that hold one, so the user lands on the pool
  // just created.
  EXPECT_EQ(app.selected_pool_id, "feed");
  EXPECT_EQ(app.manage_pool_id, "feed");
  EXPECT_EQ(app.pool_action_status_text, "Pool 'P' pending.");
  EXPECT_EQ(app.status_text, "Pool transaction/share pending confirmation.");
  EXPECT_EQ(services.reader_starts, 1);
  // The refresh asks at the next 5-second turn.
  frame(start + seconds(6));
  ASSERT_EQ(services.refreshes, std::vector<std::string>{"feed"});
  auto [rtx, rrx] = make_channel<RefreshMessage>();
  // The fake only noted the txid and opened no channel, so the test puts in one of its own to
  // deliver the report.
  app.refresh_rx = std::move(rrx);
  rtx.send(RefreshResult{"other", RefreshConfirmed{9, 1}});
  frame(start + seconds(7));
  // The report named another transaction. The action keeps its state and its text, and the check
  // counts as answered.
  EXPECT_EQ(app.pool_action_state, kTxPending);
  EXPECT_EQ(app.pool_action_status_text, "Pool 'P' pending.");
  auto [rtx2, rrx2] = make_channel<RefreshMessage>();
  app.refresh_rx = std::move(rrx2);
  // The txid matches now. The two figures are the block height, 9, and the number of
  // confirmations, 1, as the text below spells out.
  rtx2.send(RefreshResult{"feed", RefreshConfirmed{9, 1}});
  frame(start + seconds(8));
  EXPECT_EQ(app.pool_action_state, kTxConfirmed);
  EXPECT_EQ(app.pool_action_status_text, "Pool create confirmed in block #9 with 1 confirmation(s).");
}

TEST_F(Frame, APoolOrOnsFailureIsShownInItsWindowAndThePoolsOnTheStatusBar) {
  auto [pool_tx, pool_rx] = make_channel<WorkerOutcome<GuiPoolActionDone>>();
  app.pool_action_rx = std::move(pool_rx);
  pool_tx.send(WorkerFailure{"unknown pool_id"});
  auto [ons_tx, ons_rx] = make_channel<WorkerOutcome<GuiTxSubmitted>>();
  app.ons_register_rx = std::move(ons_rx);
  ons_tx.send(WorkerFailure{"ONS name already registered"});
  frame(start);
  EXPECT_EQ(app.pool_action_state, kTxFailed);
  EXPECT_EQ(app.pool_action_status_text, "unknown pool_id");
  // Both failures were handled in the same frame, yet the notice holds the pool's text alone. The
  // ONS failure stays in its own status text.
  EXPECT_EQ(app.error_notice, std::optional<std::string>("Pool action failed: unknown pool_id"));
  EXPECT_EQ(app.ons_state, kTxFailed);
  EXPECT_EQ(app.ons_status_text, "ONS name already registered");
}

TEST_F(Frame, SentTransactionsTheOutboxDidNotTakeAreShownAsSavedWithTheirTxid) {
  app.startup_pending = false;
  const std::string txid(64, 'c');
  auto [ons_tx, ons_rx] = make_channel<WorkerOutcome<GuiTxSubmitted>>();
  app.ons_register_rx = std::move(ons_rx);
  // After the txid come the number of peers reached, the size of the local mempool and a warning.
  // With a warning the transaction still counts as pending, but the text gives the whole txid so
  // that the user can note it.
  ons_tx.send(GuiTxSubmitted{txid, 0, 3, "disk full"});
  auto [lib_tx, lib_rx] = make_channel<WorkerOutcome<GuiTxSubmitted>>();
  app.library_action_rx = std::move(lib_rx);
  app.library_action_running = true;
  lib_tx.send(GuiTxSubmitted{txid, 0, 3, "disk full"});
  frame(start);
  EXPECT_EQ(app.ons_state, kTxPending);
  EXPECT_NE(app.ons_status_text.find(txid + " is saved for delivery"), std::string::npos) << app.ons_status_text;
  EXPECT_NE(app.library_status.find(txid + " is saved for delivery"), std::string::npos) << app.library_status;
  // The library follows its transaction through this field, so the txid must be stored even when
  // the delivery had a warning.
  EXPECT_EQ(app.pending_library_txid, txid);
  EXPECT_FALSE(app.library_action_running);
  // Without a warning the ONS text is the pending one.
  auto [tx2, rx2] = make_channel<WorkerOutcome<GuiTxSubmitted>>();
  app.ons_register_rx = std::move(rx2);
  tx2.send(GuiTxSubmitted{txid, 2, 4, ""});
  frame(start + milliseconds(10));
  // Without a warning the txid is shortened to its first 10 and last 8 characters. The 2 and 4
  // sent above show up as peers and mempool.
  EXPECT_EQ(app.ons_status_text, "ONS registration pending. txid=cccccccccc...cccccccc; local mempool=4, relayed_to_peers=2.");
}

TEST_F(Frame, LibraryIndexResults) {
  auto load = [&](WorkerOutcome<LibraryIndex> answer, Instant at) {
    auto [tx, rx] = make_channel<WorkerOutcome<LibraryIndex>>();
    // Each load gets a new channel in place of the old one, and the answer waits in it when the
    // frame runs.
    app.library_index_rx = std::move(rx);
    app.library_index_loading = true;
    tx.send(std::move(answer));
    frame(at);
  };
  LibraryIndex index;
  index.posts.resize(2);
  load(index, start);
  ASSERT_TRUE(app.library_index.has_value());
  EXPECT_EQ(app.library_index->posts.size(), 2u);
  EXPECT_EQ(app.library_loaded_at, std::optional<Instant>(start));
  EXPECT_FALSE(app.library_index_loading);
  // A failed reload keeps the index under its error; a later success clears the error.
  load(WorkerFailure{"failed to read c.toml"}, start + seconds(30));
  EXPECT_EQ(app.library_index_error, "failed to read c.toml");
  EXPECT_EQ(app.library_index->posts.size(), 2u);
  load(LibraryIndex{}, start + seconds(60));
  EXPECT_TRUE(app.library_index_error.empty());
  // A successful load replaces the index even when it is empty. Only a failure keeps the old
  // posts.
  EXPECT_TRUE(app.library_index->posts.empty());
  {
    // The sender dies at the closing brace without sending, so the next frame finds a closed
    // channel. That frame must also clear the loading flag, or the library would seem to load
    // forever.
    auto [tx, rx] = make_channel<WorkerOutcome<LibraryIndex>>();
    app.library_index_rx = std::move(rx);
    app.library_index_loading = true;
  }
  frame(start + seconds(61));
  EXPECT_EQ(app.library_index_error, "Library loader disconnected.");
  EXPECT_FALSE(app.library_index_loading);
}

}  // namespace
}  // namespace orv::desktop
