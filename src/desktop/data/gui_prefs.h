#pragma once
// The GUI preferences and their file "data/orv-core-gui-settings.json": an object keyed by
// the preference names; an array of the values in key order is read too, missing trailing
// values taking their defaults.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/base/gui_types.h"
#include "util/result.h"

namespace orv::desktop {

inline constexpr std::string_view kGuiSettingsFile = "data/orv-core-gui-settings.json";

struct GuiPrefs {
  std::string config_path;
  std::string payout_address;
  std::string gpu_device_selector = "All";
  std::string last_pool_id;
  std::string update_url;
  GuiTheme theme = GuiTheme::Dark;
  GuiLanguage language = GuiLanguage::EnUs;
  bool pace_to_target_spacing = false;
  bool start_mining_on_open = false;
  MiningModeChoice start_mining_on_open_mode = MiningModeChoice::Solo;
  bool start_mining_after_update_restart = false;
  MiningModeChoice start_mining_after_update_restart_mode = MiningModeChoice::Solo;
  bool hf105_auto_restart_default_applied = false;
  bool setup_complete = false;
  bool auto_install_updates = false;
  bool stop_miner_on_update_available = false;
  bool mining_loop_sound_enabled = false;
  bool sound_enabled = true;
  bool network_sound_enabled = true;
  bool auto_sync_wallet_balances = true;
  uint64_t auto_sync_wallet_interval_secs = 60;
  double mining_peak_hash_rate_hps = 0;
  double mining_peak_cpu_hash_rate_hps = 0;
  double mining_peak_gpu_hash_rate_hps = 0;
  // Run-time only: never written to the file nor read from it.
  bool high_power_confirmed = false;

  friend bool operator==(const GuiPrefs&, const GuiPrefs&) = default;
};

// The program argument after the first "--config", if there is one.
std::optional<std::string> config_path_from_args(const std::vector<std::string>& args);

// The defaults: the configuration path from `args` or "config/mainnet.toml", the language
// detected from the environment, the default update manifest.
GuiPrefs default_gui_settings(const std::vector<std::string>& args);

// The file's text to preferences; starting from `defaults` for keys the file leaves out.
// Only white space may follow the value.
Result<GuiPrefs> parse_gui_prefs(std::string_view text, const GuiPrefs& defaults);
// The object form, two-space indented, every stored key in its order.
std::string serialize_gui_prefs(const GuiPrefs& prefs);

// Reads the settings file at `path`: a missing or unreadable file gives `defaults` silently.
// A file that does not parse is renamed aside to "<name>.corrupt-<unix time>" first, so that
// the next save cannot destroy what the user had set, and one warning line says so.
GuiPrefs load_gui_prefs_file(const std::filesystem::path& path, const GuiPrefs& defaults);
// Replaces the settings file atomically.
Status write_gui_prefs_file(const std::filesystem::path& path, const GuiPrefs& prefs);

}  // namespace orv::desktop
