#pragma once
// The updater on the application record: starting a check, applying its one answer, the
// automatic check, the check's time-out, and installing a staged update.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/desktop_app.h"
#include "desktop/updater/update_check.h"
#include "util/result.h"

namespace orv::desktop {

inline constexpr std::chrono::seconds kUpdateCheckTimeout{1200};
inline constexpr std::chrono::seconds kAutoUpdateCheckInterval{60};
inline constexpr std::chrono::seconds kAutoInstallDelay{15};

// What the update check and the install step start outside the record; tests replace it.
class UpdateLauncher {
 public:
  virtual ~UpdateLauncher() = default;
  // Starts the check thread "orv-update-check", which answers on `sender`.
  virtual Status start_check(updater::UpdateCheckRequest request, Sender<UpdateCheckOutcome> sender);
  virtual Result<std::filesystem::path> current_executable();
  // Starts `/bin/sh script args...` without waiting and lets it outlive this process.
  virtual Status start_script(const std::filesystem::path& script, const std::vector<std::string>& args);
  // Ends the process at once with exit code 0.
  virtual void end_process();
};
UpdateLauncher& default_update_launcher();

// The official update origin (from the build's update server address).
std::string official_update_origin();

// Starts a check when allowed (manual, or the automatic settings and setup); see the record.
void spawn_update_check(DesktopApp& app, bool manual, Instant now,
                        UpdateLauncher& launcher = default_update_launcher());
// Applies a waiting answer of the check; true when the channel delivered or closed.
bool apply_update_outcome(DesktopApp& app, Instant now);
// The time-out, the automatic check and the automatic install, in that order.
void run_update_schedule(DesktopApp& app, Instant now, UpdateLauncher& launcher);

// Verifies the staged archive once more (from a private copy), stops mining, saves the
// preferences, writes the install script, starts it and ends the process. Returns only on
// failure, with the reason; before the state became Installing nothing was changed.
Status install_staged_update(DesktopApp& app, UpdateLauncher& launcher);
// The failure of an install launch as the record shows it.
void show_install_failure(DesktopApp& app, const Error& error);

// What the Updates window shows, from the record alone.
struct UpdatesWindowView {
  std::string current_version;                 // "Current version: v1.8.6"
  std::optional<std::string> downloaded;       // "Latest downloaded version: ..."
  std::optional<std::string> countdown;        // "Automatic install countdown: Ns"
  bool offer_install = false;                  // "Install & restart" and "Later"
};
UpdatesWindowView updates_window_view(const DesktopApp& app, Instant now);
// "Later" and "Close": no automatic install until the next ready check.
void postpone_update_install(DesktopApp& app);
// The "Auto install downloaded updates" box; unticking it also stops a running countdown.
void set_auto_install_updates(DesktopApp& app, bool on);
// The restart mode after an update; only a change marks the settings for saving.
void choose_update_restart_mode(DesktopApp& app, MiningModeChoice mode);

}  // namespace orv::desktop
