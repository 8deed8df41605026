#pragma once
// The interface language from a locale text ("en-US", "de_DE.UTF-8", "Chinese (Simplified)").

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/base/gui_types.h"

namespace orv::desktop {

// Pure; EnUs for anything it does not recognise.
GuiLanguage ui_language_from_locale(std::string_view text);

// The stored name of a language ("EnUs" ...) and back.
std::string_view gui_language_name(GuiLanguage language);
std::optional<GuiLanguage> gui_language_from_name(std::string_view name);

// Reads LANG, LANGUAGE and LC_ALL through `getenv` (the process environment by default) and
// maps the first one that is set (even when empty) and valid UTF-8. The interface culture
// query of the original platform has no counterpart here, so the environment decides.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
GuiLanguage detect_ui_language(const EnvLookup& getenv = {});

// The process environment as an EnvLookup.
std::optional<std::string> process_env(const char* name);

}  // namespace orv::desktop
