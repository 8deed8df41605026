#pragma once
// Construction of the one DesktopApp: preferences, local files, devices, repairs, the
// start-up text and at most two workers. It stays off the network and never fails.

#include <string>
#include <vector>

#include "desktop/app/desktop_app.h"

namespace orv::desktop {

// What construction needs from the toolkit layer and from the subsystems that come later.
// Every default does nothing (starts nothing, finds no device), which is what a headless
// test wants; the window shell supplies the real ones.
class DesktopServices {
 public:
  virtual ~DesktopServices() = default;
  // Sets the toolkit's theme preference and applies the style tweaks for it.
  virtual void apply_theme(DesktopApp& app, GuiTheme theme);
  // Installs the font and loads images, animations, the icon cache and the opening banner
  // into the record; anything missing stays absent.
  virtual void load_look(DesktopApp& app);
  // Starts the one unnamed sound preparation thread (by default prepare_all_sounds).
  virtual void start_sound_preparation();
  virtual std::vector<std::string> list_opencl_gpus();
  virtual std::vector<std::string> list_cameras();
  virtual void start_wallet_snapshot_reader(DesktopApp& app);
  virtual void start_ethereum_balance_refresh(DesktopApp& app);
};

struct CreateAppOptions {
  std::vector<std::string> args;  // the program arguments after the program name
  Instant now = Clock::now();
};

DesktopApp create_app(DesktopServices& services, const CreateAppOptions& options);

// The update manifest repair: an empty, legacy or testnet `update_url` becomes the default
// manifest (marking the preferences dirty); pacing to the target spacing is switched off.
void default_update_urls(DesktopApp& app);

// Whether the toolkit's own memory is due for its periodic save.
bool toolkit_memory_save_due(Instant last_saved, Instant now);

// Writes the preferences when they are dirty; clean again once written.
Status save_gui_settings(DesktopApp& app);

}  // namespace orv::desktop
