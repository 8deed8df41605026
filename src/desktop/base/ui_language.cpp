/*
 * Picks the interface language from environment variables and converts languages to and from their
 * stored names. detect_ui_language passes the first usable variable to ui_language_from_locale,
 * which falls back to English. Both name functions share one table indexed by the enum's value.
 */
#include "desktop/base/ui_language.h"

#include <array>
#include <cstdlib>

#include "util/text.h"

namespace orv::desktop {
namespace {

// Must keep the order of GuiLanguage, because positions are cast to and from its values.
constexpr std::array<std::string_view, 8> kLanguageNames = {"EnUs", "ElGr", "FrFr", "DeDe",
                                                            "EsEs", "ZhCn", "JaJp", "KoKr"};

}  // namespace

GuiLanguage ui_language_from_locale(std::string_view text) {
  std::string t(text);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // With this, "zh_CN.UTF-8" is matched as "zh-cn.utf-8".
    if (c == '_') c = '-';
  }
  if (t.size() < 2) return GuiLanguage::EnUs;
  auto starts = [&](std::string_view p) { return t.starts_with(p); };
  auto has = [&](std::string_view p) { return t.find(p) != std::string::npos; };
  if (starts("el")) return GuiLanguage::ElGr;
  if (starts("fr")) return GuiLanguage::FrFr;
  if (starts("de")) return GuiLanguage::DeDe;
  if (starts("es")) return GuiLanguage::EsEs;
  // The English name needs its own search, as "chinese" does not start with "zh".
  if (starts("zh") || has("chinese")) return GuiLanguage::ZhCn;
  if (starts("ja") || has("japanese")) return GuiLanguage::JaJp;
  if (starts("ko") || has("korean")) return GuiLanguage::KoKr;
  return GuiLanguage::EnUs;
}

std::string_view gui_language_name(GuiLanguage language) {
  return kLanguageNames[static_cast<size_t>(language)];
}

// The match is exact, including case.
std::optional<GuiLanguage> gui_language_from_name(std::string_view name) {
  for (size_t i = 0; i < kLanguageNames.size(); ++i) {
    if (kLanguageNames[i] == name) return static_cast<GuiLanguage>(i);
  }
  return std::nullopt;
}

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

GuiLanguage detect_ui_language(const EnvLookup& getenv) {
  // Calling an empty std::function would throw, so the process environment replaces it.
  const EnvLookup& lookup = getenv ? getenv : EnvLookup(process_env);
  for (const char* name : {"LANG", "LANGUAGE", "LC_ALL"}) {
    // The first variable that is set decides, even when it is empty; one that is not valid
    // Unicode counts as not set.
    auto value = lookup(name);
    if (value && is_valid_utf8(*value)) return ui_language_from_locale(*value);
  }
  return GuiLanguage::EnUs;
}

}  // namespace orv::desktop
