/*
 * Works out where a login entry belongs, what it says and which program it should start. The three
 * public functions are independent and touch no file's contents: a caller takes the path from one,
 * the text from another and does the writing itself. Failures come back as errors.
 */
#include "platform/autostart.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "platform/file_ops.h"

namespace orv::platform {
namespace {

// Keeps an unset variable (nullopt) apart from one set to an empty text.
std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Unset, empty and relative values all count as absent, which lets the caller fall through to its
// next choice.
std::optional<std::filesystem::path> absolute_from(const EnvironmentLookup& getenv, const char* name) {
  std::optional<std::string> value = getenv(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path path(*value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

Result<std::filesystem::path> autostart_entry_path(std::string_view file_stem, const EnvironmentLookup& lookup) {
  const EnvironmentLookup getenv = lookup ? lookup : EnvironmentLookup(process_env);
  std::filesystem::path config;
  if (auto xdg = absolute_from(getenv, "XDG_CONFIG_HOME")) {
    config = *xdg;
  } else if (auto home = absolute_from(getenv, "HOME")) {
    config = *home / ".config";
  } else {
    return Error("no configuration directory: neither XDG_CONFIG_HOME nor HOME is an absolute path");
  }
  return config / "autostart" / (std::string(file_stem) + ".desktop");
}

Result<std::string> autostart_entry_text(std::string_view name, const std::filesystem::path& executable) {
  // Two levels of escaping: inside the quoted argument '"', '`', '$' and '\' take a
  // backslash; then the value as a whole doubles every backslash. '%' starts a field code.
  std::string exec = "\"";
  // The path /opt/a$b becomes "/opt/a\\$b": undoing the outer level leaves \$, undoing the quoting
  // leaves $. A single backslash therefore needs four.
  for (const char c : executable.string()) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Error("executable path holds a control character: " + executable.string());
    }
    switch (c) {
      case '"':
      case '`':
      case '$': exec += "\\\\"; exec += c; break;
      case '\\': exec += "\\\\\\\\"; break;
      case '%': exec += "%%"; break;
      default: exec += c;
    }
  }
  exec += '"';
  std::string text = "[Desktop Entry]\nType=Application\nName=";
  text += name;
  text += "\nExec=" + exec + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return text;
}

Result<std::filesystem::path> current_executable_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("current exe path unavailable").caused_by(system_error(ec.value()));
  // No system error was reported on this path, so ENOENT stands in as the reason.
  if (exe.empty() || !exe.is_absolute()) {
    return Error("current exe path unavailable").caused_by(system_error(ENOENT));
  }
  return exe;
}

}  // namespace orv::platform
