#pragma once
// The rules of the Settings panel: its fixed texts and tables, the choices that mark the
// settings for saving only when they change something, the start-with-the-system entry and
// the automatic sync interval. Drawing lives in gui/.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "desktop/app/desktop_app.h"
#include "util/result.h"

namespace orv::desktop {

struct InterfaceLanguageRow {
  GuiLanguage language;
  std::string_view name;
  std::string_view tag;
  std::string_view flag_icon;
};
// In GuiLanguage order, which is the list's order.
const std::array<InterfaceLanguageRow, 8>& interface_languages();
const InterfaceLanguageRow& interface_language(GuiLanguage language);
// "{name} ({tag})": the combo's text and each row's.
std::string interface_language_label(GuiLanguage language);

// The theme combo's choices in their order, and the name it shows for the current theme.
inline constexpr std::array<GuiTheme, 3> kThemeChoices{GuiTheme::Dark, GuiTheme::Light, GuiTheme::System};
std::string_view theme_name(GuiTheme theme);

inline constexpr std::string_view kSettingsChannelLine =
    "Network channel: mainnet. Mainnet and Testnet use separate installed apps; network switching "
    "inside one app is disabled to prevent mistakes.";
inline constexpr std::string_view kSettingsLanguageLine =
    "Language is auto-selected only during fresh setup and then kept in settings.";
inline constexpr std::string_view kSettingsIsolatedMiningLine =
    "Mining is blocked until ORV Rure discovers at least one reachable peer. This prevents "
    "accidental private forks.";
inline constexpr std::string_view kSettingsManualSyncLine =
    "Manual Sync is still available next to the payout address. Default is off to avoid extra "
    "network load on early mainnet.";

// The start-mining mode row's pool choice: "Pool (<name of the selected pool>)", its id when
// the pool is not known, or "Pool (select/join a pool first)".
std::string start_mining_pool_choice_label(const DesktopApp& app);
inline constexpr std::string_view kStartMiningModeLine =
    "ORV Rure first-run post-update auto restart defaults to Pool when you already have a "
    "selected/joined pool, otherwise Solo. Normal app-open mode still follows your saved choice.";
void choose_start_mining_mode(DesktopApp& app, MiningModeChoice mode);

// Every drawing of the panel: isolated regtest mining is off again, without a save of its own.
void pin_settings_panel(GuiPrefs& prefs);

// A chosen value: stored, and the settings marked for saving, only when it differs.
void choose_theme(DesktopApp& app, GuiTheme theme);
void choose_language(DesktopApp& app, GuiLanguage language);
void set_bool_pref(DesktopApp& app, bool GuiPrefs::*field, bool value);
void set_auto_sync_interval(DesktopApp& app, uint64_t secs);  // held to 5..600 s

// The start-with-the-system entry of the running program.
struct AutostartOps {
  std::function<Status()> add;
  std::function<Status()> remove;
};
// The XDG autostart entry "orvex-coin-rure.desktop" whose Exec runs this executable.
AutostartOps system_autostart_ops();

// The box turned to `wanted`: adding may fail ("Could not update Windows autostart: {}" and
// the setting stays); removing always counts as done, as a missing entry is what was asked.
void update_system_autostart(DesktopApp& app, bool wanted, const AutostartOps& ops);

}  // namespace orv::desktop
