#include "desktop/app/sounds.h"

#include <fmt/format.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "desktop/app/app_paths.h"
#include "platform/file_ops.h"
#include "util/warning.h"

namespace orv::desktop {
namespace {

std::mutex& backend_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<SoundBackend>& installed_backend() {
  static std::shared_ptr<SoundBackend> backend = std::make_shared<SilentSoundBackend>();
  return backend;
}

Error no_audio() { return Error("no audio output in this build"); }

// "missing <path>" when the located file is not there.
Result<std::string> locate_sound(std::string_view path) {
  std::filesystem::path located = read_app_file(std::filesystem::path(std::string(path)));
  if (!platform::file_ops().stat(located).ok()) return Error(fmt::format("missing {}", path));
  return located.string();
}

void play_spec(const SoundSpec& spec) {
  auto backend = sound_backend();
  (void)play_sound(*backend, spec.path, spec.alias, sound_marker(spec.alias));
}

}  // namespace

Status SilentSoundBackend::close(std::string_view) { return {}; }
Status SilentSoundBackend::open(std::string_view, std::string_view) { return {}; }
Status SilentSoundBackend::stop(std::string_view) { return {}; }
Status SilentSoundBackend::seek_to_start(std::string_view) { return {}; }
Status SilentSoundBackend::play_from_start(std::string_view) {
  if (!told_.exchange(true)) warn("sounds are off: this build of ORV-Rure has no audio output");
  return no_audio();
}

std::shared_ptr<SoundBackend> sound_backend() {
  std::lock_guard lock(backend_mutex());
  return installed_backend();
}

void install_sound_backend(std::shared_ptr<SoundBackend> backend) {
  std::lock_guard lock(backend_mutex());
  installed_backend() = backend ? std::move(backend) : std::make_shared<SilentSoundBackend>();
}

SoundAliasMarker& sound_marker(std::string_view alias) {
  static SoundAliasMarker mined, network, loop, other;
  if (alias == kMinedSound.alias) return mined;
  if (alias == kNetworkMinedSound.alias) return network;
  if (alias == kMiningLoopSound.alias) return loop;
  return other;
}

Status prepare_sound_alias(SoundBackend& backend, std::string_view path, std::string_view alias,
                           SoundAliasMarker& marker) {
  if (marker.done.load()) return {};
  ORV_ASSIGN_OR_RETURN(std::string located, locate_sound(path));
  (void)backend.close(alias);
  ORV_TRY(backend.open(located, alias));
  marker.done.store(true);
  return {};
}

Status play_sound(SoundBackend& backend, std::string_view path, std::string_view alias,
                  SoundAliasMarker& marker) {
  ORV_TRY(prepare_sound_alias(backend, path, alias, marker));
  (void)backend.stop(alias);
  (void)backend.seek_to_start(alias);
  if (backend.play_from_start(alias).ok()) return {};
  // One reopen: the device may have gone away and come back since the alias was opened.
  std::string located = read_app_file(std::filesystem::path(std::string(path))).string();
  (void)backend.close(alias);
  ORV_TRY(backend.open(located, alias));
  return backend.play_from_start(alias);
}

void play_mined_sound() { play_spec(kMinedSound); }
void play_network_mined_sound() { play_spec(kNetworkMinedSound); }
void play_mining_loop_sound() { play_spec(kMiningLoopSound); }

void prepare_all_sounds() {
  auto backend = sound_backend();
  for (const SoundSpec& spec : {kMinedSound, kNetworkMinedSound, kMiningLoopSound}) {
    (void)prepare_sound_alias(*backend, spec.path, spec.alias, sound_marker(spec.alias));
  }
}

void start_sound_thread(void (*body)()) {
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
    // No thread, no sound: the next trigger tries again.
  }
}

}  // namespace orv::desktop
