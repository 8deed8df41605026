#pragma once
// When the settings are written: at the end of a frame in which they changed. A save that
// fails keeps them dirty (nothing the user set is dropped), says so in the error line, and is
// tried again after a back-off that doubles from one second to a minute, so that a read-only
// folder does not cost a failed write every frame.

#include <chrono>
#include <functional>

#include "desktop/app/desktop_app.h"
#include "util/result.h"

namespace orv::desktop {

class SettingsSaver {
 public:
  using Write = std::function<Status(DesktopApp&)>;
  // `write` defaults to save_gui_settings.
  explicit SettingsSaver(Write write = {});
  // Writes when the settings are dirty and no back-off is running; `force` (the window
  // closing) ignores the back-off. True when a failure was new (for a one-time warning).
  bool save(DesktopApp& app, Instant now, bool force = false);

 private:
  Write write_;
  std::optional<Instant> retry_at_;
  std::chrono::seconds delay_{1};
  bool failing_ = false;
};

}  // namespace orv::desktop
