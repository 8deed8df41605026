/*
 * Builds the texts of the first-run setup and applies its two buttons to the application state.
 * Drawing the view also pins the network profile, which a later press of the start button hands to
 * the configuration writer. The outside work goes through SetupActions, so this code decides only
 * the order of the steps and what the user is told.
 */
#include "desktop/app/setup_wizard.h"

#include <fmt/format.h>

#include "desktop/data/setup_config.h"

namespace orv::desktop {

SetupWizardView setup_wizard_view(GuiPrefs& prefs) {
  // This build serves one network; there is deliberately no control for another.
  prefs.setup_profile = SetupProfile::Mainnet;
  prefs.setup_listen_for_peers = true;
  const SetupProfileInfo& profile = setup_profile_info(prefs.setup_profile);
  SetupWizardView view;
  view.title = "ORV Rure setup";
  view.subtitle = "Full node and solo miner. The installer handles normal setup.";
  view.steps = {
      {"1. Network channel",
       {fmt::format("This installer is configured for {}.", profile.name),
        "Mainnet and Testnet are separate apps. Switching networks inside one app is disabled to "
        "prevent accidental cross-network mistakes."}},
      {"2. Automatic peer discovery",
       {"No IP addresses, no bootstrap mode, no command files.", std::string(profile.peer_discovery_text),
        "Peer connections: enabled automatically",
        "ORV Rure runs an embedded full P2P node in the background while the GUI is open."}},
      {"3. Ready-to-run Windows app",
       {"The installer creates the normal ORV Rure entry point.",
        "Advanced CLI tools stay available under tools\\ for operators only."}},
  };
  return view;
}

void press_start_setup(DesktopApp& app, const SetupActions& actions) {
  Result<std::string> written = actions.write_config(app.prefs.setup_profile);
  // The configuration is written before any preference changes, so a failed write leaves the setup
  // incomplete and the old path in place.
  if (!written.ok()) {
    app.error_notice = fmt::format("Setup failed: {}", written.error().full_text());
    return;
  }
  app.prefs.config_path = *written;
  app.error_notice.reset();  // an earlier failed press no longer holds
  app.prefs.setup_complete = true;
  app.prefs_dirty = true;
  app.status_text = fmt::format("Setup complete: {}", setup_profile_info(app.prefs.setup_profile).label);
  app.success_notice = "ORV Rure is configured. Create/paste a payout address and start mining when ready.";
  // Both calls come last because they receive the app, which by now holds the new configuration
  // path and the completed flag.
  actions.start_snapshot_reader(app);
  actions.write_node_identity(app);
}

// The configuration path is kept; the next start press writes the configuration again and replaces
// the path.
void press_reset_setup(DesktopApp& app) {
  app.prefs.setup_complete = false;
  app.prefs_dirty = true;
  app.status_text = "Setup wizard reset.";
}

}  // namespace orv::desktop
