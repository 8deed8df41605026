#pragma once
// Starting a program when the user logs in: an XDG autostart entry, the desktop file that
// session managers run at login from $XDG_CONFIG_HOME/autostart (~/.config/autostart when
// that is unset or not absolute).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orv::platform {

using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// "<autostart dir>/<file_stem>.desktop"; fails when neither XDG_CONFIG_HOME nor HOME is an
// absolute path. `getenv` empty: the process environment.
Result<std::filesystem::path> autostart_entry_path(std::string_view file_stem,
                                                   const EnvironmentLookup& getenv = {});

// The entry's text: an application named `name` whose Exec line runs `executable` with no
// arguments, the path quoted and escaped as the desktop entry format wants, so that spaces,
// quotes, dollars and percent signs reach the program unchanged. A path with a line break or
// another control character cannot be written and fails.
Result<std::string> autostart_entry_text(std::string_view name, const std::filesystem::path& executable);

// The running program's absolute path: "current exe path unavailable" with the system's reason.
Result<std::filesystem::path> current_executable_path();

}  // namespace orv::platform
