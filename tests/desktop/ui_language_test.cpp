/*
 * Checks how a locale text becomes one of the interface languages, how the environment variables
 * are ranked when the language is detected, and that stored language names read back to the same
 * value. Detection takes its lookup as a function, so the tests feed it a map and never touch the
 * real environment.
 */
#include "desktop/base/ui_language.h"

#include <gtest/gtest.h>

#include <map>

namespace orv::desktop {
namespace {

TEST(UiLanguage, LocaleTextsMapToTheEightLanguages) {
  // "Greek" falls back to English while "EL-gr" does not, and "north korean" shows that Korean is
  // also found past the start of the text.
  const std::pair<const char*, GuiLanguage> cases[] = {
      {"", GuiLanguage::EnUs},          {"C", GuiLanguage::EnUs},
      {"en-US", GuiLanguage::EnUs},     {"en_GB.UTF-8", GuiLanguage::EnUs},
      {"english", GuiLanguage::EnUs},   {"EL-gr", GuiLanguage::ElGr},
      {"French", GuiLanguage::FrFr},    {"Greek", GuiLanguage::EnUs},
      {"zh_TW", GuiLanguage::ZhCn},     {"Chinese (Traditional)", GuiLanguage::ZhCn},
      {"ja-JP", GuiLanguage::JaJp},     {"JAPANESE", GuiLanguage::JaJp},
      {"ko", GuiLanguage::KoKr},        {"north korean", GuiLanguage::KoKr},
      {"es-419", GuiLanguage::EsEs},    {"de_AT", GuiLanguage::DeDe},
      {"de_DE.UTF-8", GuiLanguage::DeDe}, {"e", GuiLanguage::EnUs},
      // Only ASCII letters are lowered; a non-ASCII capital stays as it is.
      {"\xC3\x89L", GuiLanguage::EnUs},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ui_language_from_locale(text), expected) << text;
  }
}

TEST(UiLanguage, DetectionTakesTheFirstSetVariableInItsOrder) {
  std::map<std::string, std::string> env;
  auto lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(detect_ui_language(lookup), GuiLanguage::EnUs);
  env["LC_ALL"] = "ko_KR.UTF-8";
  EXPECT_EQ(detect_ui_language(lookup), GuiLanguage::KoKr);
  // LC_ALL still holds Korean, so French here proves that LANGUAGE ranks above it.
  env["LANGUAGE"] = "fr";
  EXPECT_EQ(detect_ui_language(lookup), GuiLanguage::FrFr);
  env["LANG"] = "";  // set but empty: it still decides, and LANGUAGE is not read
  EXPECT_EQ(detect_ui_language(lookup), GuiLanguage::EnUs);
  env["LANG"] = "de_DE.\xff";  // not valid Unicode: as if not set
  EXPECT_EQ(detect_ui_language(lookup), GuiLanguage::FrFr);
  env["LANG"] = "ja_JP.UTF-8";
  EXPECT_EQ(detect_ui_language(lookup), GuiLanguage::JaJp);
}

TEST(UiLanguage, StoredNamesRoundTrip) {
  for (uint8_t v = 0; v < 8; ++v) {
    auto language = static_cast<GuiLanguage>(v);
    EXPECT_EQ(gui_language_from_name(gui_language_name(language)), language);
  }
  EXPECT_EQ(gui_language_name(GuiLanguage::ZhCn), "ZhCn");
  // Names are matched with exact case, and an unknown one gives an empty result instead of a
  // default language.
  EXPECT_FALSE(gui_language_from_name("zhcn"));
}

}  // namespace
}  // namespace orv::desktop
