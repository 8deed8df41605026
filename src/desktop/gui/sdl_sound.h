#pragma once
// The sound backend of this platform: SDL2_mixer plays the program's MP3 files, each alias
// decoded once into memory and given a mixer channel of its own, so that the three sounds can
// overlap and a replay restarts only its own sound. Without an audio device every command
// fails, and the first failure says so once through the warning sink.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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

 private:
  struct Sound {
    Mix_Chunk* chunk = nullptr;
    int channel = 0;
  };
  // The device, opened at the first command; its failure is kept and said once.
  Status ensure_device();
  Sound* find(std::string_view alias);

  std::mutex mutex_;
  std::optional<Status> device_;
  std::map<std::string, Sound, std::less<>> sounds_;
  int next_channel_ = 0;
};

// Installs the SDL backend as the process's sound backend.
void install_sdl_sound_backend();

}  // namespace orv::desktop::gui
