#include "desktop/gui/sdl_sound.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <chrono>
#include <memory>

#include "platform/thread.h"
#include "util/warning.h"

namespace orv::desktop::gui {
namespace {

// Enough for the program's three aliases and a few more; each alias keeps its own channel.
constexpr int kChannels = 8;
// Longer than the device's buffers (2048 frames, 46 ms at 44.1 kHz) take to play out.
constexpr std::chrono::milliseconds kPlayOutTail{300};

Error sdl_error(std::string_view what) {
  const char* why = SDL_GetError();
  return Error(std::string(what)).caused_by(Error(why && *why ? why : "unknown SDL error"));
}

Error not_open(std::string_view alias) { return Error("sound " + std::string(alias) + " is not open"); }

// A channel's end, told by the mixer on its audio thread, where nothing of the mixer may be
// called: the closer thread is woken to look. Both are never destroyed: the installed backend
// is a static made before them, so at exit they would go first, and destroying a condition
// variable that the closer thread still waits on blocks the exit for good.
std::mutex& finished_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
std::condition_variable& finished_signal() {
  static auto* signal = new std::condition_variable;
  return *signal;
}
bool finished_flag = false;  // under finished_mutex()

void channel_finished(int /*channel*/) {
  {
    std::lock_guard lock(finished_mutex());
    finished_flag = true;
  }
  finished_signal().notify_all();
}

}  // namespace

SdlSoundBackend::~SdlSoundBackend() {
  if (closer_.joinable()) {
    {
      std::lock_guard lock(finished_mutex());
      closer_stop_ = true;
    }
    finished_signal().notify_all();
    closer_.join();
  }
  std::lock_guard lock(mutex_);
  for (auto& [alias, sound] : sounds_) {
    if (open_now_) Mix_HaltChannel(sound.channel);
    Mix_FreeChunk(sound.chunk);
  }
  sounds_.clear();
  if (open_now_) {
    Mix_ChannelFinished(nullptr);
    Mix_CloseAudio();
  }
  if (subsystem_ready_) {
    Mix_Quit();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
}

Status SdlSoundBackend::ensure_device() {
  if (device_ && !device_->ok()) return *device_;
  if (open_now_) return {};
  Status opened = [&]() -> Status {
    if (!subsystem_ready_) {
      // The program answers SIGINT and SIGTERM itself; SDL must not take them over.
      SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
      if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return sdl_error("no audio device");
      // MP3 support is loaded on demand; a mixer without it still plays, the files just fail.
      (void)Mix_Init(MIX_INIT_MP3);
      subsystem_ready_ = true;
    }
    if (Mix_OpenAudio(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, 2, 2048) != 0) return sdl_error("no audio device");
    Mix_AllocateChannels(kChannels);
    Mix_ChannelFinished(channel_finished);
    return {};
  }();
  if (!opened.ok()) {
    if (!device_) {
      warn("sounds are off: " + opened.error().full_text());
      device_ = opened;
      if (subsystem_ready_) {
        Mix_Quit();
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        subsystem_ready_ = false;
      }
    }
    return opened;
  }
  device_ = Status{};
  open_now_ = true;
  Format now;
  Mix_QuerySpec(&now.frequency, &now.format, &now.channels);
  if (!sounds_.empty() && now != loaded_format_) {
    // Decoded for the device as it was: decoded again for this one, or dropped (the player
    // opens a dropped alias again).
    for (auto it = sounds_.begin(); it != sounds_.end();) {
      Mix_FreeChunk(it->second.chunk);
      it->second.chunk = Mix_LoadWAV(it->second.path.c_str());
      it = it->second.chunk ? std::next(it) : sounds_.erase(it);
    }
  }
  loaded_format_ = now;
  return {};
}

void SdlSoundBackend::close_device_if_quiet() {
  if (!open_now_ || Mix_Playing(-1) > 0) return;
  Mix_ChannelFinished(nullptr);
  Mix_CloseAudio();
  open_now_ = false;
}

void SdlSoundBackend::run_closer() {
  while (true) {
    {
      std::unique_lock lock(finished_mutex());
      finished_signal().wait(lock, [this] { return finished_flag || closer_stop_; });
      if (closer_stop_) return;
      finished_flag = false;
      // The mixer is done before the device has played its last buffer: let that out first.
      if (finished_signal().wait_for(lock, kPlayOutTail, [this] { return closer_stop_; })) return;
    }
    std::lock_guard lock(mutex_);
    close_device_if_quiet();
  }
}

bool SdlSoundBackend::device_open() {
  std::lock_guard lock(mutex_);
  return open_now_;
}

SdlSoundBackend::Sound* SdlSoundBackend::find(std::string_view alias) {
  auto it = sounds_.find(alias);
  return it == sounds_.end() ? nullptr : &it->second;
}

Status SdlSoundBackend::known_device() const {
  if (device_) return *device_;
  return {};
}

// The commands that only silence or forget a sound need no open device: with it closed,
// nothing plays.
Status SdlSoundBackend::close(std::string_view alias) {
  std::lock_guard lock(mutex_);
  ORV_TRY(known_device());
  auto it = sounds_.find(alias);
  if (it == sounds_.end()) return not_open(alias);
  // The mixer's channels exist only while the device is open.
  if (open_now_) Mix_HaltChannel(it->second.channel);
  Mix_FreeChunk(it->second.chunk);
  sounds_.erase(it);
  close_device_if_quiet();
  return {};
}

Status SdlSoundBackend::open(std::string_view path, std::string_view alias) {
  std::lock_guard lock(mutex_);
  if (find(alias)) return Error("sound " + std::string(alias) + " is already open");
  if (next_channel_ >= kChannels) return Error("no free sound channel for " + std::string(alias));
  // Decoding needs the device's sample format.
  ORV_TRY(ensure_device());
  Mix_Chunk* chunk = Mix_LoadWAV(std::string(path).c_str());
  if (!chunk) {
    Error failed = sdl_error("cannot open " + std::string(path));
    close_device_if_quiet();
    return failed;
  }
  // An alias reopened after a close gets a new channel; the few aliases never run out.
  sounds_.emplace(std::string(alias), Sound{chunk, next_channel_++, std::string(path)});
  close_device_if_quiet();
  return {};
}

Status SdlSoundBackend::stop(std::string_view alias) {
  std::lock_guard lock(mutex_);
  ORV_TRY(known_device());
  Sound* sound = find(alias);
  if (!sound) return not_open(alias);
  if (open_now_) Mix_HaltChannel(sound->channel);
  close_device_if_quiet();
  return {};
}

Status SdlSoundBackend::seek_to_start(std::string_view alias) {
  // A decoded sound always plays from its first sample.
  std::lock_guard lock(mutex_);
  ORV_TRY(known_device());
  if (!find(alias)) return not_open(alias);
  return {};
}

Status SdlSoundBackend::play_from_start(std::string_view alias) {
  std::lock_guard lock(mutex_);
  ORV_TRY(known_device());
  if (!find(alias)) return not_open(alias);
  ORV_TRY(ensure_device());
  // A reopen that changed the sample format may have dropped it.
  Sound* sound = find(alias);
  if (!sound) {
    close_device_if_quiet();
    return not_open(alias);
  }
  if (Mix_PlayChannel(sound->channel, sound->chunk, 0) < 0) {
    Error failed = sdl_error("cannot play " + std::string(alias));
    close_device_if_quiet();
    return failed;
  }
  if (!closer_.joinable()) {
    // Without it the device just stays open.
    auto started = platform::spawn_named_thread("orv-sound-closer", [this] { run_closer(); });
    if (started.ok()) closer_ = std::move(started).value();
  }
  return {};
}

void install_sdl_sound_backend() { install_sound_backend(std::make_shared<SdlSoundBackend>()); }

}  // namespace orv::desktop::gui
