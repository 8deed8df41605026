/*
 * Plays short sounds through whichever backend is installed, with a silent one as the fallback. A
 * worker body fetches the backend, finds the marker of its alias and hands both to play_sound,
 * which opens the file if the marker is not yet done and then restarts it. The backend and the
 * markers are shared by the whole process. Errors travel up as Status values and are dropped in
 * the worker bodies.
 */
#include "desktop/app/sounds.h"

#include <fmt/format.h>

#include <array>

#include "desktop/base/app_paths.h"
#include "desktop/base/detached.h"
#include "desktop/app/installed_service.h"
#include "platform/file_ops.h"
#include "util/warning.h"

namespace orv::desktop {
namespace {

InstalledService<SoundBackend, SilentSoundBackend>& installed_backend() {
  // Built on the first call, which C++ makes safe even when several threads arrive together.
  static InstalledService<SoundBackend, SilentSoundBackend> backend;
  return backend;
}

Error no_audio() { return Error("no audio output in this build"); }

// "missing <path>" when the located file is not there.
Result<std::string> locate_sound(std::string_view path) {
  std::filesystem::path located = read_app_file(std::filesystem::path(std::string(path)));
  if (!platform::file_ops().stat(located).ok()) return Error(fmt::format("missing {}", path));
  return located.string();
}

void play_sound_file(const SoundFile& sound) {
  // The shared pointer held here keeps the backend alive until playback returns, even if another
  // one is installed meanwhile.
  auto backend = sound_backend();
  (void)play_sound(*backend, sound.path, sound.alias, sound_marker(sound.alias));
}

}  // namespace

Status SilentSoundBackend::close(std::string_view) { return {}; }
Status SilentSoundBackend::open(std::string_view, std::string_view) { return {}; }
Status SilentSoundBackend::stop(std::string_view) { return {}; }
Status SilentSoundBackend::seek_to_start(std::string_view) { return {}; }
Status SilentSoundBackend::play_from_start(std::string_view) {
  // The exchange lets one caller through, however many threads play at once. It also keeps the
  // second attempt that play_sound makes after a failure from warning again.
  if (!told_.exchange(true)) warn("sounds are off: this build of ORV-Rure has no audio output");
  return no_audio();
}

std::shared_ptr<SoundBackend> sound_backend() { return installed_backend().get(); }

void install_sound_backend(std::shared_ptr<SoundBackend> backend) {
  installed_backend().install(std::move(backend));
}

namespace {
std::array<SoundAliasMarker, 4>& markers() {
  static std::array<SoundAliasMarker, 4> all;
  return all;
}
}  // namespace

SoundAliasMarker& sound_marker(std::string_view alias) {
  if (alias == kMinedSound.alias) return markers()[0];
  if (alias == kNetworkMinedSound.alias) return markers()[1];
  if (alias == kMiningLoopSound.alias) return markers()[2];
  return markers()[3];
}

void reset_sound_markers_for_tests() {
  for (auto& marker : markers()) marker.done = false;
}

Status prepare_sound_alias(SoundBackend& backend, std::string_view path, std::string_view alias,
                           SoundAliasMarker& marker) {
  if (marker.done.load()) return {};
  ORV_ASSIGN_OR_RETURN(std::string located, locate_sound(path));
  (void)backend.close(alias);
  // A failed open returns here with the marker still not done, so the next trigger tries the whole
  // preparation again.
  ORV_TRY(backend.open(located, alias));
  marker.done.store(true);
  return {};
}

Status play_sound(SoundBackend& backend, std::string_view path, std::string_view alias,
                  SoundAliasMarker& marker) {
  ORV_TRY(prepare_sound_alias(backend, path, alias, marker));
  (void)backend.stop(alias);
  (void)backend.seek_to_start(alias);
  // Only the result of the play command decides whether to reopen; a failed stop or seek does not
  // matter if the sound then starts.
  if (backend.play_from_start(alias).ok()) return {};
  // One reopen: the device may have gone away and come back since the alias was opened.
  std::string located = read_app_file(std::filesystem::path(std::string(path))).string();
  (void)backend.close(alias);
  // This open bypasses the marker, which is already done and stays so even if the open fails. The
  // next trigger then skips preparation, fails to play and comes back to this reopen.
  ORV_TRY(backend.open(located, alias));
  return backend.play_from_start(alias);
}

void play_mined_sound() { play_sound_file(kMinedSound); }
void play_network_mined_sound() { play_sound_file(kNetworkMinedSound); }
void play_mining_loop_sound() { play_sound_file(kMiningLoopSound); }

void prepare_all_sounds() {
  auto backend = sound_backend();
  // Results are dropped one by one, so a missing file does not keep the later sounds from being
  // opened.
  for (const SoundFile& sound : {kMinedSound, kNetworkMinedSound, kMiningLoopSound}) {
    (void)prepare_sound_alias(*backend, sound.path, sound.alias, sound_marker(sound.alias));
  }
}

void start_sound_thread(void (*body)()) {
  // No thread, no sound: the next trigger tries again.
  (void)spawn_detached(body);
}

}  // namespace orv::desktop
