/*
 * Tests what create_app builds from the user profile on disk: preferences, status text, timers,
 * notices, the wallet book and the calls it makes to its services. The CreateApp fixture supplies
 * a throw-away profile, a fixed clock and stub services; a test writes profile files, calls
 * create(), then checks the returned app, the counters and which files are left. The sound
 * backend, the sound markers and the sync observation are process-wide, so tests install or reset
 * them around their calls. The plain tests at the end need no profile: they check the default
 * sound output, the update URL repair and the save interval.
 */
#include "desktop/app/create_app.h"

#include <gtest/gtest.h>

#include "desktop/app/sounds.h"
#include "desktop/app/sync_state.h"
#include "desktop/gpu/opencl_api.h"
#include "desktop_fixture.h"
#include "util/warning.h"

namespace orv::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempProfile;
using std::chrono::seconds;

// Sound output that keeps the commands it was sent.
class CommandLog : public SoundBackend {
 public:
  Status close(std::string_view a) override { return note("close", a); }
  Status open(std::string_view, std::string_view a) override { return note("open", a); }
  Status stop(std::string_view a) override { return note("stop", a); }
  Status seek_to_start(std::string_view a) override { return note("seek", a); }
  Status play_from_start(std::string_view a) override { return note("play", a); }
  std::vector<std::string> commands;

 private:
  // Reports success for every command, so the caller goes on as if the sound device worked. The
  // file path given to open is dropped; an entry is just verb and alias, such as "open orv_mined".
  Status note(const char* verb, std::string_view alias) {
    commands.push_back(std::string(verb) + " " + std::string(alias));
    return {};
  }
};

// Stub workers: count what construction asks for and start nothing. The sound preparation
// runs inline against the installed backend, so that what it sends is known when
// construction returns.
class CountingServices : public DesktopServices {
 public:
  void apply_theme(DesktopApp&, GuiTheme theme) override { themes.push_back(theme); }
  void load_look(DesktopApp&) override { ++looks; }
  void start_sound_preparation() override {
    ++sound_preparations;
    prepare_all_sounds();
  }
  std::vector<std::string> list_opencl_gpus() override { return gpus; }
  std::vector<std::string> list_cameras() override { return {}; }
  void start_wallet_snapshot_reader(DesktopApp&) override { ++snapshot_reads; }
  // Copies the index at the moment of the call, which lets a test see that the wallet book was
  // already loaded when the refresh was asked for.
  void start_ethereum_balance_refresh(DesktopApp& app) override {
    ++balance_refreshes;
    refreshed_index = app.eth_book.selected_index;
  }

  std::vector<GuiTheme> themes;
  int looks = 0, sound_preparations = 0, snapshot_reads = 0, balance_refreshes = 0;
  // Starts at 0, so a test that wants to prove the copy was made has to select another wallet than
  // the first.
  uint64_t refreshed_index = 0;
  std::vector<std::string> gpus;
};

class CreateApp : public ::testing::Test {
 protected:
  // The process remembers which sounds it has opened, across apps. Without this reset, what a test
  // sees sent to the backend would depend on the tests run before it.
  CreateApp() { reset_sound_markers_for_tests(); }
  fs::path settings() const { return profile.dirs().config_dir / "orv-core-gui-settings.json"; }
  fs::path data(const char* name) const { return profile.dirs().data_dir / name; }
  // Each call builds a fresh app from the same profile, services and `now`. Files written between
  // two calls are seen by the second, and the counters in `services` add up over both.
  DesktopApp create(std::vector<std::string> args = {}) {
    CreateAppOptions options;
    options.args = std::move(args);
    options.now = now;
    return create_app(services, options);
  }

  TempProfile profile;
  CountingServices services;
  // Well beyond the longest set-back the timers get (300 s), so the subtractions stay above the
  // clock's zero unless a test picks an earlier time.
  Instant now = Instant{} + std::chrono::hours(2);
};

TEST_F(CreateApp, AnEmptyProfileOpensTheSetupWizardInEnglishWithNoWorker) {
  ScopedWarningRecorder warnings;
  auto sound = std::make_shared<CommandLog>();
  install_sound_backend(sound);
  DesktopApp app = create();
  // The backend is process-wide; taking the log out again keeps later tests from writing to it.
  // `sound` still holds the commands for the checks below.
  install_sound_backend(nullptr);
  EXPECT_TRUE(sound->commands.empty());  // no sound file: nothing opened
  EXPECT_EQ(app.status_text, "Setup wizard ready.");
  EXPECT_FALSE(app.startup_pending);
  EXPECT_FALSE(app.prefs.setup_complete);
  EXPECT_EQ(app.prefs.language, GuiLanguage::EnUs);
  EXPECT_EQ(services.snapshot_reads, 0);
  EXPECT_EQ(services.balance_refreshes, 0);
  EXPECT_FALSE(app.snapshot_rx || app.eth_balance_rx || app.miner_run || app.update_rx);
  EXPECT_EQ(services.sound_preparations, 1);
  EXPECT_EQ(services.looks, 1);
  EXPECT_EQ(app.snapshot.network, "not loaded");
  EXPECT_EQ(app.snapshot.true_max_supply, "21,000,000 ORV");
  // The log and last_logged_status hold "Ready." although status_text already reads "Setup wizard
  // ready.": the wizard text has not been logged when construction returns.
  EXPECT_EQ(app.notification_log, std::deque<std::string>{"[+0s] Ready."});
  EXPECT_EQ(app.last_logged_status, "Ready.");
  EXPECT_FALSE(app.error_notice);
  EXPECT_TRUE(app.icon_textures.empty());
  EXPECT_EQ(app.prefs.config_path, "config/mainnet.toml");
  EXPECT_EQ(app.prefs.gpu_device_selector, "All");
  // The first install's one-time default is applied and marked for saving.
  EXPECT_TRUE(app.prefs.start_mining_after_update_restart);
  // Solo because the profile names no last pool; with one saved, the same default picks Pool.
  EXPECT_EQ(app.prefs.start_mining_after_update_restart_mode, MiningModeChoice::Solo);
  EXPECT_TRUE(app.prefs_dirty);
  // Construction reads; it never writes the settings file.
  EXPECT_FALSE(fs::exists(settings()));
  EXPECT_TRUE(warnings.warnings().empty());
  EXPECT_EQ(app.matrixchain_figures.error, "Matrixchain RPC not fetched yet");
  EXPECT_EQ(app.eth_balances.texts[16], "USDV contracts not configured");
  EXPECT_EQ(app.eth_balance_status, "Not fetched yet");
}

TEST_F(CreateApp, TimersAreSetBackSoThePeriodicWorkRunsAtOnce) {
  DesktopApp app = create();
  EXPECT_EQ(app.started_at, now);
  EXPECT_EQ(app.last_snapshot_at, now - seconds(10));
  EXPECT_EQ(app.wallet_sync_started_at, now - seconds(15));
  EXPECT_EQ(app.last_update_check_at, now - seconds(60));
  EXPECT_EQ(app.last_matrixchain_query_at, now - seconds(300));
  // Shortly after boot the clock is younger than the period: its earliest reading instead.
  this->now = Instant{} + seconds(100);
  DesktopApp early = create();
  // 100 s - 300 s would lie before the clock's zero, so it is held there, while 100 s - 60 s = 40
  // s fits and is kept as it is.
  EXPECT_EQ(early.last_matrixchain_query_at, Instant{});
  EXPECT_EQ(early.last_update_check_at, Instant{} + seconds(40));
}

TEST_F(CreateApp, SavedLanguageAndPacingAreRepaired) {
  // Mixes values that construction must override (language, pacing, blank GPU selector, testnet
  // update URL) with values it must keep (theme, restart choice).
  TempProfile::write(settings(), R"({"language":"ZhCn","pace_to_target_spacing":true,
      "hf105_auto_restart_default_applied":true,"start_mining_after_update_restart":false,
      "gpu_device_selector":"  ",
      "update_url":"https://example.org/testnet/latest.json","theme":"Light"})");
  DesktopApp app = create();
  EXPECT_EQ(app.prefs.language, GuiLanguage::EnUs);
  EXPECT_FALSE(app.prefs.pace_to_target_spacing);
  EXPECT_TRUE(app.prefs_dirty);
  EXPECT_EQ(app.prefs.gpu_device_selector, "All");
  EXPECT_EQ(app.prefs.update_url, std::string(default_update_manifest_url()));
  // The saved mark says the one-time default was already applied, so the user's own "false"
  // survives. Without the mark, construction would turn this on.
  EXPECT_FALSE(app.prefs.start_mining_after_update_restart);
  // Exactly one theme call, made with the saved theme: the settings are read before the theme is
  // applied, and no default theme is applied first.
  EXPECT_EQ(services.themes, std::vector<GuiTheme>{GuiTheme::Light});
  EXPECT_EQ(app.applied_theme, GuiTheme::Light);
  // The repairs live only in memory until this save, which writes them out and clears the dirty
  // flag.
  ASSERT_TRUE(save_gui_settings(app).ok());
  EXPECT_FALSE(app.prefs_dirty);
  std::string saved = *TempProfile::read(settings());
  // The search text includes the space after the colon, so these two checks depend on the layout
  // of the written JSON as well as on its values.
  EXPECT_NE(saved.find("\"language\": \"EnUs\""), std::string::npos);
  EXPECT_NE(saved.find("\"pace_to_target_spacing\": false"), std::string::npos);
}

TEST_F(CreateApp, TheOneTimeRestartDefaultFollowsTheLastPool) {
  // No mark for the one-time default is saved here, so it still applies, and the non-blank pool id
  // turns its mode to Pool.
  TempProfile::write(settings(), R"({"last_pool_id":" pool-7 "})");
  DesktopApp app = create();
  EXPECT_TRUE(app.prefs.start_mining_after_update_restart);
  EXPECT_EQ(app.prefs.start_mining_after_update_restart_mode, MiningModeChoice::Pool);
  // The mark is set together with the default; it is what keeps a later start from overriding the
  // user's choice.
  EXPECT_TRUE(app.prefs.hf105_auto_restart_default_applied);
}

TEST_F(CreateApp, TheCommandLinePathReplacesTheSavedOne) {
  TempProfile::write(settings(), R"({"config_path":"config/mainnet.toml"})");
  EXPECT_EQ(create({"--config", "config/testnet.toml"}).prefs.config_path, "config/testnet.toml");
  // An option with no value after it is ignored, and the saved path stays in force.
  EXPECT_EQ(create({"--config"}).prefs.config_path, "config/mainnet.toml");
}

TEST_F(CreateApp, AnInstallResultIsShownOnceAndDeleted) {
  // Text of white space only gives no notice, and a real message loses its trailing newline. The
  // file is deleted in both cases, so a blank one is not left behind either.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"  \n\t ", std::nullopt},
      {"Installer exited with code 5\n", "Installer exited with code 5"},
  };
  for (const auto& [text, notice] : cases) {
    TempProfile::write(data("updater/install-result.txt"), text);
    DesktopApp app = create();
    EXPECT_EQ(app.error_notice, notice);
    EXPECT_FALSE(fs::exists(data("updater/install-result.txt")));
  }
}

TEST_F(CreateApp, ACompletedSetupStartsTheSnapshotReaderWithTheStartUpText) {
  TempProfile::write(settings(), R"({"setup_complete":true,"start_mining_on_open":true,
      "start_mining_on_open_mode":"Pool","payout_address":"orv1abc"})");
  DesktopApp app = create();
  EXPECT_TRUE(app.startup_pending);
  EXPECT_EQ(services.snapshot_reads, 1);
  EXPECT_TRUE(app.startup_mining_pending);
  // Pool can only come from the mode saved for opening: no last pool is saved, so the one-time
  // restart default chooses Solo in this profile.
  EXPECT_EQ(app.startup_mining_mode, MiningModeChoice::Pool);
  EXPECT_EQ(app.status_text,
            "Startup: loading local wallet/blocks first; network workers start after the first "
            "local view is visible...");
}

TEST_F(CreateApp, APostUpdateRestartWithoutPayoutDisablesStartUpMining) {
  // Mining after an update is switched on, but the payout address is blank, and that alone must
  // keep it from being scheduled.
  TempProfile::write(settings(), R"({"setup_complete":true,"hf105_auto_restart_default_applied":true,
      "start_mining_after_update_restart":true,"payout_address":"  "})");
  // The flag file is empty: its presence is the whole message.
  TempProfile::write(data("updater/hf99-post-update-restart.flag"), "");
  DesktopApp app = create();
  EXPECT_FALSE(app.startup_mining_pending);
  EXPECT_EQ(app.status_text,
            "Startup: post-update restart detected; auto-mining after update is disabled.");
  EXPECT_FALSE(fs::exists(data("updater/hf99-post-update-restart.flag")));
  // The flag affects exactly one start.
  DesktopApp next = create();
  EXPECT_TRUE(next.status_text.starts_with("Startup: loading local wallet/blocks first"));
}

TEST_F(CreateApp, AWalletBookWithWalletsStartsTheBalanceRefresh) {
  TempProfile::write(data("ethereum-wallets.json"),
                     R"({"wallets":[{"label":"a","address":"0x1","private_key_hex":"","created_unix":1},
                                    {"label":"b","address":"0x2","private_key_hex":"","created_unix":2}],
                         "selected_index":1})");
  DesktopApp app = create();
  EXPECT_EQ(services.balance_refreshes, 1);
  // Index 1 is the saved selection, not the counter's initial 0, so the book was in place before
  // the refresh started.
  EXPECT_EQ(services.refreshed_index, 1u);
  ASSERT_EQ(app.eth_book.wallets.size(), 2u);
  EXPECT_EQ(app.eth_book.wallets[0].address, "0x1");
  // The file has neither a chain id nor an RPC URL; missing fields take their defaults.
  EXPECT_EQ(app.eth_book.chain_id, 1u);
  EXPECT_EQ(app.eth_book.rpc_url, std::string(default_ethereum_rpc_url()));
  // A book that does not parse is kept aside with a notice; the default book is used.
  TempProfile::write(data("ethereum-wallets.json"), "{\"wallets\":");
  DesktopApp broken = create();
  EXPECT_TRUE(broken.eth_book.wallets.empty());
  ASSERT_TRUE(broken.error_notice);
  EXPECT_NE(broken.error_notice->find("ethereum-wallets.json.corrupt-"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data("ethereum-wallets.json")));
  // Still 1, from the first app: the default book has no wallets, so the second start asks for no
  // refresh.
  EXPECT_EQ(services.balance_refreshes, 1);
}

TEST_F(CreateApp, AnObservationPublishedBeforeTheWindowIsNotNew) {
  // The sequence number belongs to the process. It is reset here to count from 0, and again at the
  // end so that later tests do not see these two observations.
  reset_sync_observation_for_tests();
  EXPECT_EQ(create().last_sync_observation_seq, 0u);
  publish_sync_observation({});
  publish_sync_observation({});
  // A new app takes the current number as already seen, so after two publications it starts at 2
  // and only a third would count as new.
  EXPECT_EQ(create().last_sync_observation_seq, 2u);
  reset_sync_observation_for_tests();
}

TEST_F(CreateApp, DevicesComeFromTheServices) {
  services.gpus = {"GPU A"};
  EXPECT_EQ(create().opencl_gpu_names, std::vector<std::string>{"GPU A"});
}

TEST_F(CreateApp, TheSettingsSayWhetherOpenClCpuDevicesMine) {
  TempProfile::write(settings(), R"({"gpu_include_cpu_devices":true})");
  EXPECT_TRUE(create().prefs.gpu_include_cpu_devices);
  EXPECT_TRUE(opencl_cpu_devices_admitted());
  // The choice is kept process-wide, outside the app. A start without the setting must therefore
  // turn it off again, not merely leave it alone.
  TempProfile::write(settings(), "{}");
  create();
  EXPECT_FALSE(opencl_cpu_devices_admitted());
}

TEST_F(CreateApp, TheSoundsAreOpenedOnceEachWhenTheirFilesExist) {
  for (const char* file : {"assets/mined.mp3", "assets/network-mined.mp3", "assets/mining-on.mp3"}) {
    // The log backend never decodes the files, so a few bytes are enough to make them exist.
    TempProfile::write(profile.dirs().read_roots[0] / file, "ID3");
  }
  auto sound = std::make_shared<CommandLog>();
  install_sound_backend(sound);
  create();
  create();
  install_sound_backend(nullptr);
  // Each alias is closed before it is opened. Two starts give six commands, not twelve, because
  // the second finds the sounds marked as opened.
  EXPECT_EQ(sound->commands,
            (std::vector<std::string>{"close orv_mined", "open orv_mined", "close orv_network_mined",
                                      "open orv_network_mined", "close orv_mining_loop",
                                      "open orv_mining_loop"}));
}

TEST(SoundOutput, TheProcessStartsWithTheSilentBackend) {
  // When the fixture tests ran earlier in the same process, this also expects
  // install_sound_backend(nullptr) to have left a silent backend in place.
  EXPECT_NE(dynamic_cast<SilentSoundBackend*>(sound_backend().get()), nullptr);
}

TEST(UpdateUrls, EmptyLegacyAndTestnetManifestsAreReplaced) {
  // Blank counts as empty, and the legacy match ignores outer spaces and letter case. Another host
  // is no reason for replacement: the mirror's mainnet manifest is kept, its testnet one is not.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"   ", true},
      {"  HTTPS://DOWNLOADS.ORVEXCOIN.ORG/ORV-Rure-Latest.EXE ", true},
      {std::string(legacy_installer_urls()[1]), true},
      {"https://mirror.example/testnet/latest.json", true},
      {"https://mirror.example/mainnet/latest.json", false},
  };
  for (const auto& [url, replaced] : cases) {
    DesktopApp app;
    app.prefs.update_url = url;
    default_update_urls(app);
    EXPECT_EQ(app.prefs.update_url, replaced ? std::string(default_update_manifest_url()) : url) << url;
    // Only a replacement marks the preferences as changed, so keeping a URL causes no save.
    EXPECT_EQ(app.prefs_dirty, replaced) << url;
  }
}

TEST(ToolkitMemory, SavedEveryThirtySeconds) {
  Instant t0 = Instant{} + seconds(1000);
  EXPECT_FALSE(toolkit_memory_save_due(t0, t0));
  EXPECT_FALSE(toolkit_memory_save_due(t0, t0 + seconds(29)));
  // The limit is inclusive: 29 s is too early, exactly 30 s is due.
  EXPECT_TRUE(toolkit_memory_save_due(t0, t0 + seconds(30)));
  // A reading 5 s before the last save counts as not due.
  EXPECT_FALSE(toolkit_memory_save_due(t0, t0 - seconds(5)));
}

}  // namespace
}  // namespace orv::desktop
