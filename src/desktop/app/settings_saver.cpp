/*
 * Saves changed settings through a replaceable writer and paces the retries. The retry time, the
 * delay and the failing flag together describe one streak of failures, and a good save clears them
 * all.
 */
#include "desktop/app/settings_saver.h"

#include <fmt/format.h>

#include <algorithm>

#include "desktop/app/create_app.h"

namespace orv::desktop {

SettingsSaver::SettingsSaver(Write write) : write_(write ? std::move(write) : Write(save_gui_settings)) {}

bool SettingsSaver::save(DesktopApp& app, Instant now, bool force) {
  if (!app.prefs_dirty) return false;
  if (!force && retry_at_ && now < *retry_at_) return false;
  const Status saved = write_(app);
  if (saved.ok()) {
    app.prefs_dirty = false;
    retry_at_.reset();
    delay_ = std::chrono::seconds(1);
    failing_ = false;
    return false;
  }
  app.prefs_dirty = true;
  app.error_notice = fmt::format("Could not save GUI settings: {}", saved.error().full_text());
  retry_at_ = now + delay_;
  // Successive waits are 1, 2, 4, 8, 16, 32 and then 60 s, since 64 is capped.
  delay_ = std::min<std::chrono::seconds>(delay_ * 2, std::chrono::seconds(60));
  const bool first = !failing_;
  failing_ = true;
  return first;
}

}  // namespace orv::desktop
