#pragma once
// The first-run setup: the view it shows (every drawing pins this build's network channel
// first) and its two actions.

#include <functional>
#include <string>
#include <vector>

#include "desktop/app/desktop_app.h"
#include "util/result.h"

namespace orv::desktop {

struct SetupWizardStep {
  std::string heading;
  std::vector<std::string> lines;
};
struct SetupWizardView {
  std::string title;     // "ORV Rure setup"
  std::string subtitle;
  std::vector<SetupWizardStep> steps;
};

// Pins the channel (Mainnet, listening for peers) without marking the settings for saving,
// then gives the texts of the view for the pinned profile.
SetupWizardView setup_wizard_view(GuiPrefs& prefs);

// What "Start ORV Rure" calls out to.
struct SetupActions {
  std::function<Result<std::string>(SetupProfile)> write_config;
  std::function<void(DesktopApp&)> start_snapshot_reader;
  std::function<void(const DesktopApp&)> write_node_identity;
};

// "Start ORV Rure": writes the profile's configuration; on success switches to it, completes
// the setup and starts the reader; on failure only the error line changes.
void press_start_setup(DesktopApp& app, const SetupActions& actions);
// "Reset setup".
void press_reset_setup(DesktopApp& app);

}  // namespace orv::desktop
