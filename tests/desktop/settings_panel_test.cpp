// The Settings panel's rules: what marks the settings for saving, the interval's bounds, the
// forced clear of isolated regtest mining and the start-with-the-system entry's outcomes.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "desktop/app/settings_panel.h"
#include "desktop_fixture.h"
#include "platform/autostart.h"

namespace orv::desktop {
namespace {

namespace fs = std::filesystem;

// The limits apply both when a stored value is read and when a new one is set, so a hand-edited
// settings file cannot push the interval out of range. Both ends are included: 4 becomes 5, 600
// stays, 601 becomes 600.
TEST(SettingsPanel, TheSyncIntervalStaysWithinFiveToSixHundredSeconds) {
  struct Case {
    uint64_t stored;
    uint64_t used;
  };
  for (const Case& c : {Case{0, 5}, Case{4, 5}, Case{5, 5}, Case{15, 15}, Case{600, 600}, Case{601, 600},
                        Case{UINT64_MAX, 600}}) {
    GuiPrefs prefs;
    prefs.auto_sync_wallet_interval_secs = c.stored;
    EXPECT_EQ(auto_sync_interval_secs(prefs), c.used) << c.stored;
    DesktopApp app;
    app.prefs.auto_sync_wallet_interval_secs = 15;
    set_auto_sync_interval(app, c.stored);
    EXPECT_EQ(app.prefs.auto_sync_wallet_interval_secs, c.used) << c.stored;
    // The app starts at 15, and the flag follows the value after clamping. Only the case of 15
    // leaves it unset, while 0 is stored as 5 and counts as a change.
    EXPECT_EQ(app.prefs_dirty, c.used != 15) << c.stored;
  }
}

TEST(SettingsPanel, DrawingClearsIsolatedRegtestMiningWithoutASave) {
  GuiPrefs prefs;
  prefs.allow_isolated_regtest_mining = true;
  // The function gets the preferences alone and not the app, so it has no way to mark them for
  // saving.
  pin_settings_panel(prefs);
  EXPECT_FALSE(prefs.allow_isolated_regtest_mining);
}

TEST(SettingsPanel, OnlyAChangedChoiceMarksTheSettingsForSaving) {
  DesktopApp app;
  app.prefs.theme = GuiTheme::Dark;
  // Each call in this block chooses the value that is already stored, so none of them may cause a
  // write to disk.
  choose_theme(app, GuiTheme::Dark);
  choose_language(app, app.prefs.language);
  set_bool_pref(app, &GuiPrefs::sound_enabled, app.prefs.sound_enabled);
  choose_start_mining_mode(app, app.prefs.start_mining_on_open_mode);
  EXPECT_FALSE(app.prefs_dirty);

  choose_theme(app, GuiTheme::Light);
  EXPECT_EQ(app.prefs.theme, GuiTheme::Light);
  EXPECT_TRUE(app.prefs_dirty);
  // The flag is cleared between the calls. Otherwise the first change would hide a later one that
  // fails to set it.
  app.prefs_dirty = false;
  choose_language(app, GuiLanguage::KoKr);
  EXPECT_EQ(app.prefs.language, GuiLanguage::KoKr);
  EXPECT_TRUE(app.prefs_dirty);
  app.prefs_dirty = false;
  set_bool_pref(app, &GuiPrefs::network_sound_enabled, !app.prefs.network_sound_enabled);
  EXPECT_TRUE(app.prefs_dirty);
}

TEST(SettingsPanel, LanguageAndThemeTexts) {
  EXPECT_EQ(interface_language_label(GuiLanguage::EnUs), "English (en-US)");
  EXPECT_EQ(interface_language_label(GuiLanguage::ZhCn), "Chinese (zh-CN)");
  EXPECT_EQ(interface_languages()[7].flag_icon, "flag-ko-KR");
  // The table is in the order of the enum's values, so a language can serve as an index into it. A
  // new language has to be added at the same place in both.
  for (size_t i = 0; i < interface_languages().size(); ++i) {
    EXPECT_EQ(static_cast<size_t>(interface_languages()[i].language), i);
  }
  EXPECT_EQ(theme_name(GuiTheme::System), "System");
  EXPECT_EQ(theme_name(kThemeChoices[0]), "Dark");
}

TEST(SettingsPanel, PoolChoiceNamesTheSelectedPool) {
  DesktopApp app;
  // The label uses the best name at hand: a hint when no pool is stored, the bare id while the
  // snapshot has no row for it, and the pool's name once a row with the same id appears.
  EXPECT_EQ(start_mining_pool_choice_label(app), "Pool (select/join a pool first)");
  app.prefs.last_pool_id = "p-17";
  EXPECT_EQ(start_mining_pool_choice_label(app), "Pool (p-17)");
  PoolRow pool;
  pool.pool_id = "p-17";
  pool.name = "Harbour";
  app.snapshot.pool_rows.push_back(pool);
  EXPECT_EQ(start_mining_pool_choice_label(app), "Pool (Harbour)");
}

TEST(SettingsPanel, AutostartOutcomes) {
  struct Case {
    bool wanted;
    bool fails;
    bool stored;
    const char* notice;
    const char* error;
  };
  const Case cases[] = {
      {true, false, true, "Windows autostart enabled.", nullptr},
      {false, false, false, "Windows autostart disabled.", nullptr},
      {true, true, false, nullptr, "Could not update Windows autostart: current exe path unavailable: gone"},
  };
  for (const Case& c : cases) {
    DesktopApp app;
    // The setting starts as the opposite of what is wanted, so a success shows as a change and a
    // failure shows as the old value left in place.
    app.prefs.auto_start_windows = !c.wanted;
    AutostartOps ops;
    ops.add = [&]() -> Status {
      // The notice prints the error and its cause joined by a colon, which gives "current exe path
      // unavailable: gone".
      if (c.fails) return Error("current exe path unavailable").caused_by(Error("gone"));
      return {};
    };
    ops.remove = []() -> Status { return {}; };
    update_system_autostart(app, c.wanted, ops);
    EXPECT_EQ(app.prefs.auto_start_windows, c.stored);
    // A failed update changes no setting, so there is nothing to save.
    EXPECT_EQ(app.prefs_dirty, !c.fails);
    // A null in the table stands for no notice. Each case checks both notices, so a success must
    // not leave an error behind, nor a failure a success.
    EXPECT_EQ(app.success_notice.value_or(""), c.notice ? c.notice : "");
    EXPECT_EQ(app.error_notice.value_or(""), c.error ? c.error : "");
  }
}

// The real entry in a throw-away configuration home: written with the program's quoted path,
// and removed, also when it was never there.
TEST(SettingsPanel, TheSystemEntryIsWrittenAndRemoved) {
  testing::TempProfile profile;
  const fs::path home = profile.root() / "xdg";
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The value is copied because the pointer from getenv may no longer be valid after setenv
  // changes the variable.
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  const fs::path entry = home / "autostart" / "orvex-coin-rure.desktop";
  // Unlike the test above, this uses the real operations, so the variable has to point into the
  // temporary profile before any of them runs. Otherwise the user's own autostart directory would
  // be changed.
  AutostartOps ops = system_autostart_ops();

  DesktopApp app;
  update_system_autostart(app, false, ops);  // nothing there yet: still done
  EXPECT_EQ(app.success_notice, "Windows autostart disabled.");
  update_system_autostart(app, true, ops);
  EXPECT_TRUE(app.prefs.auto_start_windows);
  auto text = testing::TempProfile::read(entry);
  ASSERT_TRUE(text);
  const std::string exe = platform::current_executable_path()->string();
  // The path is quoted so that a directory name with spaces stays part of one program path. The
  // newlines around the pattern make sure that it is a complete line of the entry.
  EXPECT_NE(text->find("\nExec=\"" + exe + "\"\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("Name=Orvex Coin Rure\n"), std::string::npos);
  update_system_autostart(app, false, ops);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(app.prefs.auto_start_windows);

  // The variable is shared by the whole process, so later tests would see the temporary path. If
  // it was not set before, it is removed and not set to empty text.
  if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace orv::desktop
