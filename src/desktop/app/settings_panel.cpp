/*
 * Applies the choices of the settings panel to the preferences and supplies the labels it shows.
 * The setters write to app.prefs and raise prefs_dirty only when a value really changes; nothing
 * here saves the preferences itself. Autostart differs because it also touches the system: the
 * entry is added or removed first, and the preference follows only on success.
 */
#include "desktop/app/settings_panel.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/autostart.h"
#include "platform/file_ops.h"
#include "storage/atomic_file.h"
#include "util/warning.h"

namespace orv::desktop {
namespace {

// The first row doubles as the fallback for a language without a row, so English has to stay in
// front.
constexpr std::array<InterfaceLanguageRow, 8> kLanguages{{
    {GuiLanguage::EnUs, "English", "en-US", "flag-en-US"},
    {GuiLanguage::ElGr, "Greek", "el-GR", "flag-el-GR"},
    {GuiLanguage::FrFr, "French", "fr-FR", "flag-fr-FR"},
    {GuiLanguage::DeDe, "German", "de-DE", "flag-de-DE"},
    {GuiLanguage::EsEs, "Spanish", "es-ES", "flag-es-ES"},
    {GuiLanguage::ZhCn, "Chinese", "zh-CN", "flag-zh-CN"},
    {GuiLanguage::JaJp, "Japanese", "ja-JP", "flag-ja-JP"},
    {GuiLanguage::KoKr, "Korean", "ko-KR", "flag-ko-KR"},
}};

constexpr std::string_view kAutostartFileStem = "orvex-coin-rure";

// The executable path, entry path and text are all obtained before the write, so a failure in any
// of them leaves an existing entry untouched. The atomic write keeps a half-written entry from
// being picked up at login.
Status add_autostart_entry() {
  ORV_ASSIGN_OR_RETURN(std::filesystem::path exe, platform::current_executable_path());
  ORV_ASSIGN_OR_RETURN(std::filesystem::path entry, platform::autostart_entry_path(kAutostartFileStem));
  ORV_ASSIGN_OR_RETURN(std::string text, platform::autostart_entry_text(kAppName, exe));
  storage::AtomicWriteOptions options;
  options.always_flush = true;
  ORV_TRY(storage::write_file_atomic(entry, options, text));
  return {};
}

// Reports success in every case, so autostart can always be switched off in the preferences.
// Without an entry path there is nothing to remove.
Status remove_autostart_entry() {
  auto entry = platform::autostart_entry_path(kAutostartFileStem);
  if (!entry.ok()) return {};
  Status removed = platform::file_ops().remove(*entry);
  // Counted as done either way; an entry that is still there is worth a line for the operator.
  if (!removed.ok() && platform::file_ops().stat_no_follow(*entry).ok()) {
    warn(fmt::format("could not remove the autostart entry {}: {}", entry->string(), removed.error().full_text()));
  }
  return {};
}

}  // namespace

const std::array<InterfaceLanguageRow, 8>& interface_languages() { return kLanguages; }

const InterfaceLanguageRow& interface_language(GuiLanguage language) {
  for (const InterfaceLanguageRow& row : kLanguages) {
    if (row.language == language) return row;
  }
  return kLanguages.front();
}

// For example, GuiLanguage::DeDe gives "German (de-DE)".
std::string interface_language_label(GuiLanguage language) {
  const InterfaceLanguageRow& row = interface_language(language);
  return fmt::format("{} ({})", row.name, row.tag);
}

std::string_view theme_name(GuiTheme theme) {
  switch (theme) {
    case GuiTheme::System: return "System";
    case GuiTheme::Dark: return "Dark";
    case GuiTheme::Light: return "Light";
  }
  // Reached only by a value outside the three enumerators, which a cast from a number can produce.
  return "System";
}

// A pool id that matches no row of the snapshot is shown as it is, so the remembered choice stays
// visible while the pool is not listed.
std::string start_mining_pool_choice_label(const DesktopApp& app) {
  const std::string& id = app.prefs.last_pool_id;
  if (id.empty()) return "Pool (select/join a pool first)";
  for (const PoolRow& pool : app.snapshot.pool_rows) {
    if (pool.pool_id == id) return fmt::format("Pool ({})", pool.name);
  }
  return fmt::format("Pool ({})", id);
}

void choose_start_mining_mode(DesktopApp& app, MiningModeChoice mode) {
  if (app.prefs.start_mining_on_open_mode == mode) return;
  app.prefs.start_mining_on_open_mode = mode;
  app.prefs_dirty = true;
}

// Forces the flag off whatever was loaded, and does so without marking the preferences as changed.
void pin_settings_panel(GuiPrefs& prefs) { prefs.allow_isolated_regtest_mining = false; }

void choose_theme(DesktopApp& app, GuiTheme theme) {
  if (app.prefs.theme == theme) return;
  app.prefs.theme = theme;
  app.prefs_dirty = true;
}

void choose_language(DesktopApp& app, GuiLanguage language) {
  if (app.prefs.language == language) return;
  app.prefs.language = language;
  app.prefs_dirty = true;
}

// The member pointer lets one function serve any bool preference, with the same rule that an
// unchanged value causes no save.
void set_bool_pref(DesktopApp& app, bool GuiPrefs::*field, bool value) {
  if (app.prefs.*field == value) return;
  app.prefs.*field = value;
  app.prefs_dirty = true;
}

// Clamping comes before the comparison: a request of 0 while the minimum is already set ends up
// equal and marks nothing as changed.
void set_auto_sync_interval(DesktopApp& app, uint64_t secs) {
  secs = std::clamp(secs, kMinAutoSyncIntervalSecs, kMaxAutoSyncIntervalSecs);
  if (app.prefs.auto_sync_wallet_interval_secs == secs) return;
  app.prefs.auto_sync_wallet_interval_secs = secs;
  app.prefs_dirty = true;
}

AutostartOps system_autostart_ops() { return AutostartOps{add_autostart_entry, remove_autostart_entry}; }

// There is no early return for an unchanged value, so enabling again rewrites the entry, for
// instance with a new executable path. The operations are passed in, which allows a caller to
// substitute its own for the system ones.
void update_system_autostart(DesktopApp& app, bool wanted, const AutostartOps& ops) {
  Status done = wanted ? ops.add() : ops.remove();
  if (!done.ok()) {
    app.error_notice = fmt::format("Could not update Windows autostart: {}", done.error().full_text());
    return;
  }
  app.prefs.auto_start_windows = wanted;
  app.prefs_dirty = true;
  app.success_notice = wanted ? "Windows autostart enabled." : "Windows autostart disabled.";
}

}  // namespace orv::desktop
