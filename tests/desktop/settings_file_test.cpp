/*
 * These tests cover how the GUI settings travel between JSON text, the settings file and the
 * preferences in memory. Parsing starts from a set of defaults and accepts an object or an array,
 * while malformed text is refused with an error. Loading from a file never hands such an error to
 * the caller: a missing file gives the defaults silently, and a broken one is moved aside with a
 * warning. The defaults themselves depend on the command line, which can name the configuration
 * file.
 */
#include "desktop/data/gui_prefs.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "desktop_fixture.h"
#include "util/warning.h"

namespace orv::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempProfile;

TEST(GuiPrefs, ObjectFormKeepsDefaultsForMissingKeysAndIgnoresUnknownOnes) {
  GuiPrefs defaults = default_gui_settings({});
  // The unknown key holds an array with an object inside, so the parser has to skip a whole nested
  // value and still read the keys after it.
  auto prefs = parse_gui_prefs(
      R"({"payout_address":"orv1abc","theme":"Light","setup_complete":true,"future_key":[1,{"a":2}],
          "auto_sync_wallet_interval_secs":90,"mining_peak_hash_rate_hps":1234.5})",
      defaults);
  ASSERT_TRUE(prefs.ok()) << prefs.error().full_text();
  EXPECT_EQ(prefs->payout_address, "orv1abc");
  EXPECT_EQ(prefs->theme, GuiTheme::Light);
  EXPECT_TRUE(prefs->setup_complete);
  EXPECT_EQ(prefs->auto_sync_wallet_interval_secs, 90u);
  EXPECT_DOUBLE_EQ(prefs->mining_peak_hash_rate_hps, 1234.5);
  EXPECT_EQ(prefs->config_path, defaults.config_path);
  EXPECT_EQ(prefs->update_url, defaults.update_url);
}

TEST(GuiPrefs, ArrayFormReadsValuesInKeyOrder) {
  GuiPrefs defaults = default_gui_settings({});
  // Here the position alone decides the field, so the order of the keys is part of the file
  // format. The array stops after the seventh value, and the fields beyond it, such as the theme,
  // keep their defaults.
  auto prefs = parse_gui_prefs(R"(["config/testnet.toml","orv1x",70,5,0,0,"GPU 0"])", defaults);
  ASSERT_TRUE(prefs.ok()) << prefs.error().full_text();
  EXPECT_EQ(prefs->config_path, "config/testnet.toml");
  EXPECT_EQ(prefs->payout_address, "orv1x");
  EXPECT_EQ(prefs->cpu_percent, 70);
  EXPECT_EQ(prefs->gpu_percent, 5);
  EXPECT_EQ(prefs->gpu_device_selector, "GPU 0");
  EXPECT_EQ(prefs->theme, defaults.theme);
  EXPECT_EQ(prefs->last_pool_id, defaults.last_pool_id);
}

TEST(GuiPrefs, MalformedTextsAreRefused) {
  GuiPrefs defaults = default_gui_settings({});
  // Parsing is strict about types and endings: 1 does not pass for true, an unknown theme name is
  // no fallback to the default, and text after the closing brace is an error.
  for (const char* text : {"", "{", R"({"theme":"Sepia"})", R"({"setup_complete":1})",
                           R"({} x)", "42", R"(["a","b","c","d","e","System","EnUs",false,false,
                           "Solo",false,"Solo",false,false,false,false,false,false,false,false,1,
                           0,0,0,"one too many"])"}) {
    EXPECT_FALSE(parse_gui_prefs(text, defaults).ok()) << text;
  }
  // Bytes that are no UTF-8 are refused with their place, as every other refusal is.
  for (const auto& [text, expected] : std::vector<std::pair<std::string, std::string>>{
           {"\xff{}", "settings file is not UTF-8 text at line 1 column 1"},
           {"{\n  \"theme\": \"Da\xc3rk\"\n}", "settings file is not UTF-8 text at line 2 column 15"},
           {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"}}) {
    auto parsed = parse_gui_prefs(text, defaults);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_EQ(parsed.error().full_text(), expected);
  }
}

TEST(GuiPrefs, WrittenFileReadsBackAndLeavesTheRunTimeFieldOut) {
  TempProfile profile;
  GuiPrefs prefs = default_gui_settings({});
  // The quotes inside the address must be escaped on writing, or the file would not parse again.
  prefs.payout_address = "orv1\"quoted\"";
  prefs.language = GuiLanguage::ZhCn;
  prefs.start_mining_on_open_mode = MiningModeChoice::Pool;
  prefs.mining_peak_gpu_hash_rate_hps = 2.5e9;
  prefs.high_power_confirmed = true;
  fs::path file = profile.dirs().config_dir / "orv-core-gui-settings.json";
  ASSERT_TRUE(write_gui_prefs_file(file, prefs).ok());
  std::string text = *TempProfile::read(file);
  EXPECT_EQ(text.find("high_power_confirmed"), std::string::npos);
  // Choices are stored by name, not by number.
  EXPECT_NE(text.find("\"language\": \"ZhCn\""), std::string::npos);
  GuiPrefs back = load_gui_prefs_file(file, default_gui_settings({}));
  // The confirmation is never written, so it comes back as false. Once it is cleared here, all the
  // other fields must match.
  prefs.high_power_confirmed = false;
  EXPECT_EQ(back, prefs);
}

TEST(GuiPrefs, AMissingFileGivesDefaultsSilently) {
  TempProfile profile;
  ScopedWarningRecorder warnings;
  GuiPrefs defaults = default_gui_settings({"--config", "config/testnet.toml"});
  EXPECT_EQ(load_gui_prefs_file(profile.root() / "none.json", defaults), defaults);
  EXPECT_TRUE(warnings.warnings().empty());
  EXPECT_EQ(defaults.config_path, "config/testnet.toml");
}

TEST(GuiPrefs, AFileThatDoesNotParseIsKeptAsideWithOneWarning) {
  TempProfile profile;
  ScopedWarningRecorder warnings;
  fs::path file = profile.dirs().config_dir / "orv-core-gui-settings.json";
  // The text breaks off after the theme's colon. The address before it is readable, yet no part of
  // a broken file is used: the result equals the defaults.
  const std::string broken = R"({"payout_address":"orv1keepme", "theme": )";
  TempProfile::write(file, broken);
  GuiPrefs defaults = default_gui_settings({});
  EXPECT_EQ(load_gui_prefs_file(file, defaults), defaults);
  EXPECT_FALSE(fs::exists(file));
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) aside.push_back(entry.path());
  // Exactly one file remains in the directory, the renamed one, with its bytes unchanged, so the
  // user can still recover the address from it. The warning must name that new path.
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].filename().string().starts_with("orv-core-gui-settings.json.corrupt-"))
      << aside[0];
  EXPECT_EQ(TempProfile::read(aside[0]), broken);
  ASSERT_EQ(warnings.warnings().size(), 1u);
  EXPECT_NE(warnings.warnings()[0].find(aside[0].string()), std::string::npos)
      << warnings.warnings()[0];
}

TEST(GuiPrefs, ConfigPathFromArgs) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(config_path_from_args(Args{"--config", "a.toml"}), "a.toml");
  // When the option is repeated, the first value wins. An option with nothing after it counts as
  // not given.
  EXPECT_EQ(config_path_from_args(Args{"--config", "a.toml", "--config", "b.toml"}), "a.toml");
  EXPECT_EQ(config_path_from_args(Args{"--config"}), std::nullopt);
  EXPECT_EQ(config_path_from_args(Args{}), std::nullopt);
  EXPECT_EQ(default_gui_settings({}).config_path, "config/mainnet.toml");
}

}  // namespace
}  // namespace orv::desktop
