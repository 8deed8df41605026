#pragma once
// The three sounds of the desktop program, played by alias through a SoundBackend: each file
// is opened once per process and then replayed from its start. Failures are never shown.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orv::desktop {

// The media commands a sound needs, one method each. `open` may fail; the others' results
// are what the player decides to ignore or act on.
class SoundBackend {
 public:
  virtual ~SoundBackend() = default;
  virtual Status close(std::string_view alias) = 0;
  virtual Status open(std::string_view path, std::string_view alias) = 0;
  virtual Status stop(std::string_view alias) = 0;
  virtual Status seek_to_start(std::string_view alias) = 0;
  virtual Status play_from_start(std::string_view alias) = 0;
};

// Plays nothing: this build has no audio output. It says so once per process, through the
// warning sink, at the first playback.
class SilentSoundBackend : public SoundBackend {
 public:
  Status close(std::string_view alias) override;
  Status open(std::string_view path, std::string_view alias) override;
  Status stop(std::string_view alias) override;
  Status seek_to_start(std::string_view alias) override;
  Status play_from_start(std::string_view alias) override;

 private:
  std::atomic<bool> told_{false};
};

// The backend of this process (the silent one unless another is installed).
std::shared_ptr<SoundBackend> sound_backend();
void install_sound_backend(std::shared_ptr<SoundBackend> backend);

// Once-only marker of one alias: done after the alias was opened successfully.
struct SoundAliasMarker {
  std::atomic<bool> done{false};
};

struct SoundFile {
  std::string_view path;
  std::string_view alias;
};
inline constexpr SoundFile kMinedSound{"assets/mined.mp3", "orv_mined"};
inline constexpr SoundFile kNetworkMinedSound{"assets/network-mined.mp3", "orv_network_mined"};
inline constexpr SoundFile kMiningLoopSound{"assets/mining-on.mp3", "orv_mining_loop"};
// The process-wide marker of one of the three aliases.
SoundAliasMarker& sound_marker(std::string_view alias);
// Tests only: every process-wide marker back to not done.
void reset_sound_markers_for_tests();

// Opens the alias unless its marker is done: "missing <path>" when the file is not found;
// "close", then "open" with the located file; the marker is done only after a good open.
Status prepare_sound_alias(SoundBackend& backend, std::string_view path, std::string_view alias,
                           SoundAliasMarker& marker);
// Prepares, stops, seeks to the start and plays; when play fails, closes, reopens the located
// file and plays once more.
Status play_sound(SoundBackend& backend, std::string_view path, std::string_view alias,
                  SoundAliasMarker& marker);

// Worker bodies, each the whole body of one detached thread; results are dropped.
void play_mined_sound();
void play_network_mined_sound();
void play_mining_loop_sound();
void prepare_all_sounds();
// Runs one of them on a new detached thread; a thread that cannot start skips the sound.
void start_sound_thread(void (*body)());

}  // namespace orv::desktop
