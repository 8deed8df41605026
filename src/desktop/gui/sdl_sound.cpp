#include "desktop/gui/sdl_sound.h"

#include <SDL.h>
#include <SDL_mixer.h>

#include <memory>

#include "util/warning.h"

namespace orv::desktop::gui {
namespace {

// Enough for the program's three aliases and a few more; each alias keeps its own channel.
constexpr int kChannels = 8;

Error sdl_error(std::string_view what) {
  const char* why = SDL_GetError();
  return Error(std::string(what)).caused_by(Error(why && *why ? why : "unknown SDL error"));
}

Error not_open(std::string_view alias) { return Error("sound " + std::string(alias) + " is not open"); }

}  // namespace

SdlSoundBackend::~SdlSoundBackend() {
  std::lock_guard lock(mutex_);
  for (auto& [alias, sound] : sounds_) {
    Mix_HaltChannel(sound.channel);
    Mix_FreeChunk(sound.chunk);
  }
  sounds_.clear();
  if (device_ && device_->ok()) {
    Mix_CloseAudio();
    Mix_Quit();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
  }
}

Status SdlSoundBackend::ensure_device() {
  if (device_) return *device_;
  Status opened = [&]() -> Status {
    // The program answers SIGINT and SIGTERM itself; SDL must not take them over.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return sdl_error("no audio device");
    // MP3 support is loaded on demand; a mixer without it still plays, the files just fail.
    (void)Mix_Init(MIX_INIT_MP3);
    if (Mix_OpenAudio(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, 2, 2048) != 0) {
      Error failed = sdl_error("no audio device");
      Mix_Quit();
      SDL_QuitSubSystem(SDL_INIT_AUDIO);
      return failed;
    }
    Mix_AllocateChannels(kChannels);
    return {};
  }();
  if (!opened.ok()) warn("sounds are off: " + opened.error().full_text());
  device_ = opened;
  return opened;
}

SdlSoundBackend::Sound* SdlSoundBackend::find(std::string_view alias) {
  auto it = sounds_.find(alias);
  return it == sounds_.end() ? nullptr : &it->second;
}

Status SdlSoundBackend::close(std::string_view alias) {
  std::lock_guard lock(mutex_);
  ORV_TRY(ensure_device());
  auto it = sounds_.find(alias);
  if (it == sounds_.end()) return not_open(alias);
  Mix_HaltChannel(it->second.channel);
  Mix_FreeChunk(it->second.chunk);
  sounds_.erase(it);
  return {};
}

Status SdlSoundBackend::open(std::string_view path, std::string_view alias) {
  std::lock_guard lock(mutex_);
  ORV_TRY(ensure_device());
  if (find(alias)) return Error("sound " + std::string(alias) + " is already open");
  Mix_Chunk* chunk = Mix_LoadWAV(std::string(path).c_str());
  if (!chunk) return sdl_error("cannot open " + std::string(path));
  if (next_channel_ >= kChannels) {
    Mix_FreeChunk(chunk);
    return Error("no free sound channel for " + std::string(alias));
  }
  // An alias reopened after a close gets a new channel; the few aliases never run out.
  sounds_.emplace(std::string(alias), Sound{chunk, next_channel_++});
  return {};
}

Status SdlSoundBackend::stop(std::string_view alias) {
  std::lock_guard lock(mutex_);
  ORV_TRY(ensure_device());
  Sound* sound = find(alias);
  if (!sound) return not_open(alias);
  Mix_HaltChannel(sound->channel);
  return {};
}

Status SdlSoundBackend::seek_to_start(std::string_view alias) {
  // A decoded sound always plays from its first sample.
  std::lock_guard lock(mutex_);
  ORV_TRY(ensure_device());
  if (!find(alias)) return not_open(alias);
  return {};
}

Status SdlSoundBackend::play_from_start(std::string_view alias) {
  std::lock_guard lock(mutex_);
  ORV_TRY(ensure_device());
  Sound* sound = find(alias);
  if (!sound) return not_open(alias);
  if (Mix_PlayChannel(sound->channel, sound->chunk, 0) < 0) return sdl_error("cannot play " + std::string(alias));
  return {};
}

void install_sdl_sound_backend() { install_sound_backend(std::make_shared<SdlSoundBackend>()); }

}  // namespace orv::desktop::gui
