// The SDL sound backend on SDL's file-writing audio driver: a played sound reaches the output
// as samples that are not silence, and the device is closed again once nothing plays; without a
// device nothing plays and that is said once.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "desktop/app/sounds.h"
#include "desktop/gui/sdl_sound.h"
#include "util/warning.h"

namespace orv::desktop::gui {
namespace {

namespace fs = std::filesystem;

class SdlSound : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orv-sound-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    recorder_ = std::make_shared<WarningRecorder>();
    set_warning_sink_for_tests(recorder_);
  }
  void TearDown() override {
    set_warning_sink_for_tests(nullptr);
    ::unsetenv("SDL_AUDIODRIVER");
    ::unsetenv("SDL_DISKAUDIOFILE");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  static std::string asset(const char* name) { return (fs::path(ORV_SOURCE_DIR) / "assets" / name).string(); }

  // Bytes of the recording that are not silence (signed 16-bit samples: silence is zero).
  size_t loud_bytes(const fs::path& file) const {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t loud = 0;
    for (char b : bytes) loud += b != 0;
    return loud;
  }

  fs::path dir_;
  std::shared_ptr<WarningRecorder> recorder_;
};

TEST_F(SdlSound, APlayedSoundReachesTheOutput) {
  const fs::path out = dir_ / "output.raw";
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", out.c_str(), 1);
  {
    SdlSoundBackend backend;
    SoundAliasMarker marker;
    ASSERT_TRUE(play_sound(backend, asset("mined.mp3"), "orv_mined", marker).ok());
    EXPECT_TRUE(marker.done.load());
    // The driver writes the mix as the device would play it: wait for the sound itself.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (loud_bytes(out) < 4096 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(loud_bytes(out), 4096u);
    // Once the sound has ended the device is closed: nothing mixes silence while the program
    // idles.
    while (backend.device_open() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(backend.device_open());
    // A replay of an open alias needs no second open (the device opens again and the file
    // driver starts a new recording), and a stop silences only that alias.
    EXPECT_TRUE(play_sound(backend, asset("mined.mp3"), "orv_mined", marker).ok());
    EXPECT_TRUE(backend.device_open());
    while (loud_bytes(out) < 4096 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_GE(loud_bytes(out), 4096u);
    EXPECT_TRUE(backend.stop("orv_mined").ok());
    EXPECT_FALSE(backend.device_open());
    EXPECT_TRUE(play_sound(backend, asset("mined.mp3"), "orv_mined", marker).ok());
    EXPECT_FALSE(backend.stop("orv_network_mined").ok());
  }
  EXPECT_TRUE(recorder_->warnings().empty()) << recorder_->text();
}

TEST_F(SdlSound, FilesThatAreNoSoundFailToOpen) {
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", (dir_ / "output.raw").c_str(), 1);
  const fs::path text = dir_ / "not-a-sound.mp3";
  std::ofstream(text) << "just text\n";
  SdlSoundBackend backend;
  Status opened = backend.open(text.string(), "orv_mined");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "cannot open " + text.string());
  EXPECT_FALSE(backend.play_from_start("orv_mined").ok());
  EXPECT_EQ(backend.play_from_start("orv_mined").error().full_text(), "sound orv_mined is not open");
}

TEST_F(SdlSound, WithoutADeviceNothingPlaysAndThatIsSaidOnce) {
  ::setenv("SDL_AUDIODRIVER", "no-such-audio-driver", 1);
  SdlSoundBackend backend;
  for (int i = 0; i < 3; ++i) {
    SoundAliasMarker marker;
    Status played = play_sound(backend, asset("network-mined.mp3"), "orv_network_mined", marker);
    ASSERT_FALSE(played.ok());
    EXPECT_EQ(played.error().message(), "no audio device");
    EXPECT_FALSE(marker.done.load());
  }
  ASSERT_EQ(recorder_->warnings().size(), 1u) << recorder_->text();
  EXPECT_EQ(recorder_->warnings()[0].rfind("sounds are off: no audio device: ", 0), 0u) << recorder_->text();
}

}  // namespace
}  // namespace orv::desktop::gui
