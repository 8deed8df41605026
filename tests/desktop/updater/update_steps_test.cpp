/*
 * Drives the desktop's update steps on an application record: taking over a check's answer,
 * counting down, installing, and describing the updates window. Time is handed in as an argument,
 * so fifteen seconds or twenty minutes pass without waiting, and a fake launcher records the
 * install script's start instead of running it. Answers arrive through a channel as they would
 * from the worker thread, and run_update_schedule is then called with a chosen instant. In these
 * tests update_state is 1 while checking, 2 when an update is ready, 3 while installing and 4
 * after a failure.
 */
#include "desktop/app/update_steps.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include "../desktop_fixture.h"
#include "desktop/updater/install_script.h"
#include "desktop/updater/release_signature.h"
#include "desktop/updater/staging.h"
#include "desktop/updater/update_rules.h"
#include "platform/thread.h"
#include "test_release_key.h"

namespace orv::desktop {
namespace {

namespace fs = std::filesystem;
namespace up = updater;
using std::chrono::seconds;

std::string ascii_upper_for_test(std::string text) {
  // toupper is undefined for negative values, which a plain char may have, hence the step through
  // unsigned char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The sending end is dropped on return, so this run never reports anything. The tests need only
// its stop flag.
void give_miner(DesktopApp& a) {
  auto [tx, rx] = make_channel<MinerEvent>();
  a.miner_run.emplace(std::move(rx), SoloIntent{});
}

// Stands between the install step and the system. end_process() merely sets a flag, because really
// ending the process would end the test program too.
class FakeLauncher : public UpdateLauncher {
 public:
  Result<fs::path> current_executable() override { return exe; }
  Status start_script(const fs::path& s, const std::vector<std::string>& a) override {
    script = s;
    args = a;
    return start_result;
  }
  void end_process() override { ended = true; }

  fs::path exe = "/opt/orvex/bin/ORV-Rure";
  // Success by default; a test puts an error here to play a shell that cannot be started.
  Status start_result;
  fs::path script;
  std::vector<std::string> args;
  bool ended = false;
};

// An application record with a staged update the test key signed, as a Ready answer left it.
class UpdateStepsTest : public ::testing::Test {
 protected:
  // The environment variable makes the application accept the test key as publisher, so it must be
  // set before anything is installed.
  void SetUp() override {
    ::setenv("ORV_TEST_UPDATE_PUBLISHER_KEY", key_.public_hex().c_str(), 1);
    app_.prefs.setup_complete = true;
    app_.prefs.config_path = "config/regtest.toml";
    // Counts as a check made just now, which keeps the automatic check from starting in tests that
    // move time forward by less than a minute.
    app_.last_update_check_at = now_;
  }
  void TearDown() override {
    ::unsetenv("ORV_TEST_UPDATE_PUBLISHER_KEY");
    // A check's thread must be finished before the fixture's members are destroyed.
    platform::join_background_threads();
  }

  // Leaves on disk what a successful check leaves: the archive and, beside it, a signature file
  // that binds channel, version and digest. The record then learns of it through deliver().
  // Calling it again puts the files and the record's fields back in order.
  void stage(const std::string& version = "v1.9.0", const std::string& bytes = "release archive") {
    const fs::path dir = resolve_app_path(fs::path("data/updater"));
    TempProfile().write(dir / "a.tar.gz", bytes);
    const std::string digest = *up::sha256_file_hex(dir / "a.tar.gz");
    const std::string statement = up::release_statement(up::kExpectedUpdateChannel, version, digest);
    TempProfile().write(up::signature_path_of(dir / "a.tar.gz"),
                        up::signature_file_text(up::kExpectedUpdateChannel, version, digest, key_.sign_hex(statement)));
    deliver(UpdateReady{version, (dir / "a.tar.gz").string(), digest, bytes.size(), false, "sig", "Staged."});
  }
  void deliver(UpdateCheckOutcome outcome) {
    auto [tx, rx] = make_channel<UpdateCheckOutcome>();
    // The answer is sent before it is asked for, so a single call to apply_update_outcome must
    // find it.
    tx.send(std::move(outcome));
    app_.update_rx.emplace(std::move(rx));
    app_.update_check_running = true;
    ASSERT_TRUE(apply_update_outcome(app_, now_));
  }

  using TempProfile = testing::TempProfile;
  TempProfile profile_;
  up::TestReleaseKey key_;
  DesktopApp app_;
  Instant now_ = Clock::now();
  FakeLauncher launcher_;
};

TEST_F(UpdateStepsTest, ReadyStartsTheCountdownAndInstallsWhenItEnds) {
  give_miner(app_);
  // Taken before the update arrives, so the flag can still be read whatever delivery does with the
  // run.
  auto stop = app_.miner_run->stop_flag;
  stage();
  EXPECT_EQ(app_.update_state, 2);
  EXPECT_TRUE(app_.updates_window_open);
  EXPECT_FALSE(app_.update_check_running);
  EXPECT_EQ(app_.update_status, "Staged. Installing automatically in 15 seconds unless you click Later.");
  EXPECT_EQ(app_.status_text, "Update v1.9.0 ready. Install and restart from the Updates window.");
  EXPECT_EQ(app_.error_notice, "ORV Rure v1.9.0 is ready. Mining was stopped until you install the update.");
  EXPECT_TRUE(stop->load());

  // The deadline is fifteen seconds after delivery and includes that instant: nothing happens at
  // 14, and the install starts at 15.
  run_update_schedule(app_, now_ + seconds(14), launcher_);
  EXPECT_TRUE(launcher_.script.empty());
  run_update_schedule(app_, now_ + seconds(15), launcher_);
  ASSERT_TRUE(launcher_.ended);
  EXPECT_EQ(app_.update_state, 3);
  EXPECT_EQ(app_.update_status, "Installing ORV Rure v1.9.0 and restarting...");
  EXPECT_EQ(launcher_.script, resolve_app_path(fs::path("data/updater/install-and-relaunch.sh")));
  EXPECT_EQ(TempProfile::read(launcher_.script), std::string(up::install_script_text()));
  ASSERT_EQ(launcher_.args.size(), 8u);
  // The script gets a private copy, verified again, never the staged file itself.
  const fs::path copy = launcher_.args[0];
  EXPECT_NE(copy, fs::path(app_.update_installer_path));
  // The directory of the copy is open to its owner alone, so other users cannot exchange the file
  // between the check and the script. The mask limits the comparison to the ordinary permission
  // bits.
  EXPECT_EQ(fs::status(copy.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(TempProfile::read(copy), "release archive");
  // The install root is the folder above the executable's bin folder, taken from the path the fake
  // launcher reports.
  EXPECT_EQ(launcher_.args[1], "/opt/orvex");
  EXPECT_EQ(launcher_.args[3], "/opt/orvex/bin/ORV-Rure");
  EXPECT_EQ(launcher_.args[5], resolve_app_path(fs::path("data/updater/hf99-post-update-restart.flag")).string());
  EXPECT_EQ(launcher_.args[6], "v1.9.0");
}

TEST_F(UpdateStepsTest, InstallRefusesWhatNoLongerMatchesAndChangesNothing) {
  struct Case {
    const char* name;
    void (*change)(DesktopApp&);
    std::string want_prefix;
  };
  // "archivE" has the same length as the original, so only the digest can reveal it. The version
  // in the record is compared with the one in the signature file; without that file the version
  // reads as empty, and the refusal is worded as a version change.
  const Case cases[] = {
      {"deleted", [](DesktopApp& a) { fs::remove(a.update_installer_path); }, "downloaded installer not found: "},
      {"no digest", [](DesktopApp& a) { a.update_sha256 = "abc"; },
       "staged installer verification metadata is missing; run Check now again"},
      {"changed byte", [](DesktopApp& a) { TempProfile::write(a.update_installer_path, "release archivE"); },
       "staged installer changed after verification: got SHA256 "},
      {"other version", [](DesktopApp& a) { a.update_version = "v1.9.1"; },
       "staged installer version changed: got 'v1.9.0', expected 'v1.9.1'"},
      {"unsigned", [](DesktopApp& a) { fs::remove(up::signature_path_of(a.update_installer_path)); },
       "staged installer version changed: got '', expected 'v1.9.0'"},
  };
  for (const Case& c : cases) {
    // Staging anew undoes what the previous case damaged. The miner comes afterwards because a
    // delivered update stops mining, and the stop flag must be clear here to show that a refused
    // install leaves the miner running.
    stage();
    give_miner(app_);
    c.change(app_);
    Status got = install_staged_update(app_, launcher_);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(got.error().full_text().starts_with(c.want_prefix)) << c.name << ": " << got.error().full_text();
    // install_staged_update only returns its error, so the update stays ready. Moving to state 4
    // is left to run_update_schedule, as the next test shows.
    EXPECT_EQ(app_.update_state, 2) << c.name;
    EXPECT_FALSE(app_.miner_run->stop_flag->load()) << c.name;
    EXPECT_TRUE(launcher_.script.empty()) << c.name;
  }
  // Capitals in the staged digest are fine.
  stage();
  app_.update_sha256 = ascii_upper_for_test(app_.update_sha256);
  EXPECT_TRUE(install_staged_update(app_, launcher_).ok());
}

TEST_F(UpdateStepsTest, AFailedAutomaticInstallIsShownAndNotRetried) {
  stage();
  launcher_.start_result = Error("no shell");
  run_update_schedule(app_, now_ + seconds(15), launcher_);
  EXPECT_EQ(app_.update_state, 4);
  // With the deadline cleared, the next schedule run has nothing to start. Otherwise the same
  // failure would repeat with each frame.
  EXPECT_FALSE(app_.update_install_at);
  EXPECT_EQ(app_.update_status, "Could not launch the verified update installer: spawn updater launcher: no shell");
  EXPECT_EQ(app_.error_notice, app_.update_status);
  EXPECT_FALSE(launcher_.ended);
  // The private copy went with the failure (its empty directory may stay).
  for (const auto& e : fs::recursive_directory_iterator(resolve_app_path(fs::path("data/updater")))) {
    // Looks at the name of the enclosing folder, so the script install-and-relaunch.sh, which lies
    // directly in the updater folder, is not taken for a leftover.
    if (e.path().parent_path().filename().string().starts_with("install-")) ADD_FAILURE() << e.path();
  }
}

TEST_F(UpdateStepsTest, OutcomesOfChecks) {
  stage();
  deliver(UpdateUpToDate{"later-sig", "Current version v1.8.6 is up to date."});
  EXPECT_EQ(app_.update_state, 2);  // a ready update stays ready
  // The check's signature is remembered even though the ready update stays in place.
  EXPECT_EQ(app_.legacy_update_signature, "later-sig");

  // A fresh record, since a ready update would otherwise outlast the failures that follow.
  app_ = DesktopApp{};
  app_.update_check_manual = false;
  deliver(UpdateFailed{"boom"});
  EXPECT_EQ(app_.update_state, 4);
  EXPECT_EQ(app_.error_notice, "Update check failed: boom");
  EXPECT_FALSE(app_.updates_window_open);  // an automatic check does not open the window
  app_.update_check_manual = true;
  deliver(UpdateFailed{"boom"});
  EXPECT_TRUE(app_.updates_window_open);

  app_ = DesktopApp{};
  {
    // The sender dies at the closing brace without having sent anything, which is how a crashed
    // worker looks from the receiving side.
    auto [tx, rx] = make_channel<UpdateCheckOutcome>();
    app_.update_rx.emplace(std::move(rx));
  }
  app_.update_check_running = true;
  EXPECT_TRUE(apply_update_outcome(app_, now_));
  EXPECT_EQ(app_.update_state, 4);
  EXPECT_EQ(app_.update_status, "Update worker stopped before returning a result. Click Check now to retry.");
  EXPECT_FALSE(app_.update_rx);
}

TEST_F(UpdateStepsTest, ChecksStartTimeOutAndRefuseASecond) {
  app_.prefs.update_url = "http://updates.invalid/manifest.json";  // answered at once, without a download
  app_.prefs.auto_check_updates = false;
  run_update_schedule(app_, now_ + seconds(60), launcher_);
  EXPECT_FALSE(app_.update_check_running);  // the automatic settings forbid it

  app_.prefs.auto_check_updates = true;
  // An automatic check is due 60 seconds after the last one, counted from the fixture's now_: not
  // at 59, but at 60.
  run_update_schedule(app_, now_ + seconds(59), launcher_);
  EXPECT_FALSE(app_.update_check_running);
  run_update_schedule(app_, now_ + seconds(60), launcher_);
  ASSERT_TRUE(app_.update_check_running);
  EXPECT_EQ(app_.update_state, 1);
  EXPECT_EQ(app_.update_status, "Checking http://updates.invalid/manifest.json for ORV Rure updates...");

  // The true marks a check asked for by the user, which opens the window even though no second
  // check starts. The running check began at 60, so at 63 it is 3 seconds old.
  spawn_update_check(app_, true, now_ + seconds(63));
  EXPECT_EQ(app_.update_status, "An update check is already running (3s elapsed).");
  EXPECT_TRUE(app_.updates_window_open);

  // The thread's answer, taken as the frame would.
  const auto deadline = Clock::now() + seconds(60);
  // The worker is a real thread, so this loop is bounded by the real clock. A false result means
  // that no answer has arrived yet; joining the threads lets the worker finish before the next
  // look.
  while (!apply_update_outcome(app_, now_ + seconds(64)) && Clock::now() < deadline) {
    platform::join_background_threads();
  }
  EXPECT_EQ(app_.update_state, 4);
  EXPECT_EQ(app_.update_status, "Update manifest URL must use HTTPS");

  // A check that never answers is given up after 20 minutes.
  auto [tx, rx] = make_channel<UpdateCheckOutcome>();
  // The sender stays alive until the test ends. If it were dropped, the record would report a
  // stopped worker and the timeout would never be reached.
  app_.update_rx.emplace(std::move(rx));
  app_.update_check_running = true;
  app_.update_check_started_at = now_;
  app_.last_update_check_at = now_ + seconds(1200);  // no automatic check right after
  // 1200 seconds are the 20 minutes of the message, and the limit includes its last second: still
  // running at 1199, given up at 1200.
  run_update_schedule(app_, now_ + seconds(1199), launcher_);
  EXPECT_TRUE(app_.update_check_running);
  run_update_schedule(app_, now_ + seconds(1200), launcher_);
  EXPECT_FALSE(app_.update_check_running);
  EXPECT_EQ(app_.update_status,
            "Update check timed out after 20 minutes. The staged file was not installed; click Check now to retry.");
}

TEST_F(UpdateStepsTest, UpdatesWindowViewAndItsControls) {
  UpdatesWindowView idle = updates_window_view(app_, now_);
  EXPECT_EQ(idle.current_version, "Current version: v1.8.6");
  EXPECT_FALSE(idle.downloaded);
  EXPECT_FALSE(idle.countdown);
  EXPECT_FALSE(idle.offer_install);

  stage();
  UpdatesWindowView ready = updates_window_view(app_, now_ + std::chrono::milliseconds(5500));
  // Of the 15 seconds, 9.5 are left after 5.5; the countdown shows whole seconds, rounded down.
  // Past the deadline it stays at 0 and does not turn negative.
  EXPECT_EQ(ready.downloaded, "Latest downloaded version: v1.9.0");
  EXPECT_EQ(ready.countdown, "Automatic install countdown: 9s");
  EXPECT_TRUE(ready.offer_install);
  EXPECT_EQ(updates_window_view(app_, now_ + seconds(20)).countdown, "Automatic install countdown: 0s");

  // Unticking automatic install stops the countdown: nothing is installed when it would end.
  set_auto_install_updates(app_, false);
  EXPECT_TRUE(app_.prefs_dirty);
  EXPECT_FALSE(updates_window_view(app_, now_).countdown);
  run_update_schedule(app_, now_ + seconds(15), launcher_);
  EXPECT_TRUE(launcher_.script.empty());
  // The update remains ready, so it can still be installed by hand.
  EXPECT_EQ(app_.update_state, 2);

  app_.prefs_dirty = false;
  // Choosing the mode already in force is no change, so the preferences are not marked for saving.
  choose_update_restart_mode(app_, app_.prefs.start_mining_after_update_restart_mode);
  EXPECT_FALSE(app_.prefs_dirty);
  choose_update_restart_mode(app_, MiningModeChoice::Pool);
  EXPECT_TRUE(app_.prefs_dirty);
}

}  // namespace
}  // namespace orv::desktop
