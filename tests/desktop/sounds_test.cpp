/*
 * Checks which commands sound playback sends, and in what order, by running it against a backend
 * that writes them down instead of making a sound. An alias is closed and opened once, a marker
 * remembers that, and later playbacks only stop, rewind and play. The tests then let single
 * commands fail to see when the alias is opened again and when the marker stays unset. The last
 * test goes through the process-wide backend and markers, which have to be reset first and
 * uninstalled afterwards.
 */
#include "desktop/app/sounds.h"

#include <gtest/gtest.h>

#include <deque>

#include "desktop_fixture.h"
#include "util/warning.h"

namespace orv::desktop {
namespace {

using testing::TempProfile;

// Records every command in the media interface's own words; `failing` names commands that
// fail, each entry once.
class RecordingBackend : public SoundBackend {
 public:
  Status close(std::string_view alias) override { return note(fmt("close ", alias)); }
  Status open(std::string_view path, std::string_view alias) override {
    return note("open \"" + std::string(path) + "\" type mpegvideo alias " + std::string(alias));
  }
  Status stop(std::string_view alias) override { return note(fmt("stop ", alias)); }
  Status seek_to_start(std::string_view alias) override {
    return note(fmt("seek ", alias) + " to start");
  }
  Status play_from_start(std::string_view alias) override {
    return note(fmt("play ", alias) + " from 0");
  }

  std::vector<std::string> commands;
  // Only the front entry is compared, so the order matters: with {"play", "open"} an open that
  // comes before the failing play still succeeds.
  std::deque<std::string> failing;

 private:
  static std::string fmt(const char* verb, std::string_view alias) {
    return verb + std::string(alias);
  }
  Status note(std::string command) {
    // The command is recorded before the failure check, so a command that fails still shows up in
    // the list.
    commands.push_back(command);
    // The verb is the text up to the first space, so entries in `failing` are bare words such as
    // "open".
    std::string verb = command.substr(0, command.find(' '));
    if (!failing.empty() && failing.front() == verb) {
      failing.pop_front();
      return Error("mciSendStringW failed with code 263");
    }
    return {};
  }
};

class Sounds : public ::testing::Test {
 protected:
  Sounds() {
    // The file sits under the second read root, so the lookup has to go beyond the first. Its
    // content does not matter, because the recording backend never opens it.
    TempProfile::write(profile.dirs().read_roots[1] / "assets/mined.mp3", "ID3");
    located = (profile.dirs().read_roots[1] / "assets/mined.mp3").string();
  }
  Status play() { return play_sound(backend, "assets/mined.mp3", "orv_mined", marker); }

  TempProfile profile;
  RecordingBackend backend;
  SoundAliasMarker marker;
  std::string located;
};

TEST_F(Sounds, TheFirstPlaybackOpensTheAliasAndLaterOnesOnlyReplay) {
  ASSERT_TRUE(play().ok());
  ASSERT_TRUE(play().ok());
  // The first playback sends five commands and the second three: the marker set by the first makes
  // the second skip close and open.
  EXPECT_EQ(backend.commands, (std::vector<std::string>{
                                  "close orv_mined",
                                  "open \"" + located + "\" type mpegvideo alias orv_mined",
                                  "stop orv_mined", "seek orv_mined to start",
                                  "play orv_mined from 0", "stop orv_mined",
                                  "seek orv_mined to start", "play orv_mined from 0"}));
}

TEST_F(Sounds, PreparingTwiceSendsTheCommandsOnce) {
  ASSERT_TRUE(prepare_sound_alias(backend, "assets/mined.mp3", "orv_mined", marker).ok());
  ASSERT_TRUE(prepare_sound_alias(backend, "assets/mined.mp3", "orv_mined", marker).ok());
  EXPECT_EQ(backend.commands.size(), 2u);
  EXPECT_TRUE(marker.done.load());
}

TEST_F(Sounds, AFailedPlayReopensAndPlaysOnce) {
  // Setting the marker by hand makes the alias count as open, so playback starts at "stop" and the
  // first failure is that of "play".
  marker.done = true;
  backend.failing = {"play"};
  ASSERT_TRUE(play().ok());
  // After the reopen there is no stop or seek: the sequence goes straight from open to play.
  EXPECT_EQ(backend.commands, (std::vector<std::string>{
                                  "stop orv_mined", "seek orv_mined to start",
                                  "play orv_mined from 0", "close orv_mined",
                                  "open \"" + located + "\" type mpegvideo alias orv_mined",
                                  "play orv_mined from 0"}));
  // A failing reopen ends the attempt with its own error; no third play.
  backend.commands.clear();
  // Stop and seek pass, play fails and is removed, close passes, and then open meets the second
  // entry.
  backend.failing = {"play", "open"};
  Status failed = play();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().full_text(), "mciSendStringW failed with code 263");
  EXPECT_EQ(backend.commands.back(), "open \"" + located + "\" type mpegvideo alias orv_mined");
}

TEST_F(Sounds, AFailedOpenLeavesTheMarkerForTheNextTry) {
  backend.failing = {"open"};
  EXPECT_FALSE(play().ok());
  EXPECT_FALSE(marker.done.load());
  EXPECT_EQ(backend.commands.size(), 2u);  // close, open: nothing played
  // The failing entry was used up by the first try, so this one closes, opens and plays.
  ASSERT_TRUE(play().ok());
  EXPECT_TRUE(marker.done.load());
}

TEST_F(Sounds, AMissingFileSendsNothing) {
  Status missing = play_sound(backend, "assets/network-mined.mp3", "orv_network_mined", marker);
  ASSERT_FALSE(missing.ok());
  // The error gives the path as the caller wrote it, not a full path under one of the roots.
  EXPECT_EQ(missing.error().full_text(), "missing assets/network-mined.mp3");
  EXPECT_TRUE(backend.commands.empty());
}

TEST_F(Sounds, TheSilentBackendSaysSoOnce) {
  ScopedWarningRecorder warnings;
  SilentSoundBackend silent;
  // Both calls fail, so callers still learn that nothing was played, but only the first adds a
  // warning.
  EXPECT_FALSE(play_sound(silent, "assets/mined.mp3", "orv_mined", marker).ok());
  EXPECT_FALSE(play_sound(silent, "assets/mined.mp3", "orv_mined", marker).ok());
  ASSERT_EQ(warnings.warnings().size(), 1u);
  EXPECT_EQ(warnings.warnings()[0], "sounds are off: this build of ORV-Rure has no audio output");
}

TEST_F(Sounds, TheWorkersUseTheInstalledBackendAndTheProcessMarkers) {
  // These markers belong to the process, so one left set by an earlier test would make the workers
  // skip the open.
  reset_sound_markers_for_tests();
  // The test keeps its own reference, so the commands can still be read after the backend is
  // uninstalled.
  auto shared = std::make_shared<RecordingBackend>();
  install_sound_backend(shared);
  TempProfile::write(profile.dirs().read_roots[1] / "assets/mining-on.mp3", "ID3");
  prepare_all_sounds();  // network-mined.mp3 is missing: skipped, the others opened
  play_mining_loop_sound();
  install_sound_backend(nullptr);
  EXPECT_TRUE(sound_marker("orv_mined").done.load());
  EXPECT_FALSE(sound_marker("orv_network_mined").done.load());
  // Two aliases at close and open give four commands, at 0 to 3. The loop sound then adds stop,
  // seek and play at 4 to 6, without opening its alias again.
  ASSERT_EQ(shared->commands.size(), 7u);
  EXPECT_EQ(shared->commands[0], "close orv_mined");
  EXPECT_EQ(shared->commands[2], "close orv_mining_loop");
  EXPECT_EQ(shared->commands[6], "play orv_mining_loop from 0");
}

}  // namespace
}  // namespace orv::desktop
