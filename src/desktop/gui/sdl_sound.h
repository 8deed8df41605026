#pragma once
// The sound backend of this platform: SDL2_mixer plays the program's MP3 files, each alias
// decoded once into memory and given a mixer channel of its own, so that the three sounds can
// overlap and a replay restarts only its own sound. Without an audio device every command
// fails, and the first failure says so once through the warning sink.
//
// The device is open only while a sound plays: an open device keeps the audio thread (and the
// sound server) mixing silence all day in a program that is mostly idle. The decoded sounds
// stay in memory while it is closed; a reopen that gives another sample format decodes them
// again from their files.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "desktop/app/sounds.h"

struct Mix_Chunk;

namespace orv::desktop::gui {

class SdlSoundBackend : public SoundBackend {
 public:
  SdlSoundBackend() = default;
  // Halts and frees every open sound and closes the audio device when this opened it.
  ~SdlSoundBackend() override;
  SdlSoundBackend(const SdlSoundBackend&) = delete;
  SdlSoundBackend& operator=(const SdlSoundBackend&) = delete;

  Status close(std::string_view alias) override;
  Status open(std::string_view path, std::string_view alias) override;
  Status stop(std::string_view alias) override;
  Status seek_to_start(std::string_view alias) override;
  Status play_from_start(std::string_view alias) override;

  // Whether the audio device is open now (it is while a sound plays, and closed soon after).
  bool device_open();

 private:
  struct Sound {
    Mix_Chunk* chunk = nullptr;
    int channel = 0;
    std::string path;
  };
  struct Format {
    int frequency = 0;
    uint16_t format = 0;
    int channels = 0;
    bool operator==(const Format&) const = default;
  };
  // The device, opened for a command that needs it; the first opening's failure is kept and
  // said once.
  Status ensure_device();
  // The first opening's failure, if there was one (no device is opened for this).
  Status known_device() const;
  // Closes the device when no channel plays (mutex_ held).
  void close_device_if_quiet();
  // The thread that closes the device once the last playing sound has finished.
  void run_closer();
  Sound* find(std::string_view alias);

  std::mutex mutex_;
  std::optional<Status> device_;
  bool open_now_ = false;
  bool subsystem_ready_ = false;
  Format loaded_format_;
  std::map<std::string, Sound, std::less<>> sounds_;
  int next_channel_ = 0;

  std::thread closer_;
  bool closer_stop_ = false;  // under finished_mutex()
};

// Installs the SDL backend as the process's sound backend.
void install_sdl_sound_backend();

}  // namespace orv::desktop::gui
