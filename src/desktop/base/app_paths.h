#pragma once
// Where the desktop program keeps its files. What it writes lives in the user's own
// directories ($XDG_CONFIG_HOME/orvex-coin for the settings, $XDG_DATA_HOME/orvex-coin for
// everything else, with the usual ~/.config and ~/.local/share fallbacks); what it only reads
// (configuration files, assets) is searched in those, then in the installed share directory,
// then in the source tree it was built from.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/base/ui_language.h"

namespace orv::desktop {

// The settings file, under the per-user configuration directory.
inline constexpr std::string_view kGuiSettingsFile = "data/orv-core-gui-settings.json";

struct AppDirs {
  std::filesystem::path config_dir;  // the settings file
  std::filesystem::path data_dir;    // every other written file
  // Read-only places, searched in order after the two above.
  std::vector<std::filesystem::path> read_roots;
  // Stands in for the process's working directory when set (tests).
  std::optional<std::filesystem::path> working_dir;
};

// The directories from the environment: XDG_CONFIG_HOME and XDG_DATA_HOME when set to an
// absolute path, else HOME/.config and HOME/.local/share (the temporary directory when HOME
// is unset too); the read roots are the installed share directory and the source tree.
AppDirs app_dirs_from_environment(const EnvLookup& getenv = {});

// The directories of this process: from the environment unless a test installed others.
AppDirs current_app_dirs();
// Installs `dirs` for the whole process while it lives; the previous ones afterwards.
class ScopedAppDirs {
 public:
  explicit ScopedAppDirs(AppDirs dirs);
  ~ScopedAppDirs();
  ScopedAppDirs(const ScopedAppDirs&) = delete;
  ScopedAppDirs& operator=(const ScopedAppDirs&) = delete;

 private:
  std::shared_ptr<const AppDirs> previous_;
};

// A file the program writes, or one that may not exist yet: an absolute path unchanged; the
// settings file under the config directory; any other path under the data directory, a
// leading "data/" dropped ("data/updater/x" -> <data dir>/updater/x). Existence not checked.
std::filesystem::path resolve_app_path(const AppDirs& dirs, const std::filesystem::path& path);
std::filesystem::path resolve_app_path(const std::filesystem::path& path);

// A file the program only reads: an absolute path unchanged; else the first place where it
// exists (its metadata can be read): where resolve_app_path puts it, then each read root
// joined with the path; else where resolve_app_path puts it, so that the caller's open fails
// plainly instead of finding a file of the working directory.
std::filesystem::path read_app_file(const AppDirs& dirs, const std::filesystem::path& path);
std::filesystem::path read_app_file(const std::filesystem::path& path);

// The whole content of the file read_app_file finds; nothing when it is not there or cannot be
// read (no other place is tried then), or when it is far larger than any shipped file.
std::optional<std::string> read_asset_file(const AppDirs& dirs, const std::filesystem::path& path);
std::optional<std::string> read_asset_file(const std::filesystem::path& path);

// The application base directory, against which a node configuration's relative data
// directory is resolved: `working_dir` when it holds a "config" folder (a user who starts the
// program in the folder of its configuration means that folder, as the daemon does) or the
// build's project file "CMakeLists.txt" (the source tree); else the per-user data directory,
// which stands in for the executable's directory that an installed program cannot write.
std::filesystem::path app_base_dir(const std::filesystem::path& working_dir, const AppDirs& dirs);
// The same for this process's working directory ("." when it cannot be read).
std::filesystem::path locate_app_base_dir();

// The directory of the running executable, when it can be told.
std::optional<std::filesystem::path> executable_dir();

// A node configuration file: an absolute path unchanged; else the first that exists of the
// path as given (the working directory), under the base directory, under the executable's
// directory, two levels above it, then under each read root; else the path unchanged, so that
// reading it fails with that path rather than finding another copy.
std::filesystem::path locate_config_file(const AppDirs& dirs, const std::filesystem::path& working_dir,
                                         const std::filesystem::path& path);
std::filesystem::path locate_config_file(const std::filesystem::path& path);

// Where the toolkit keeps its own memory (window positions, open sections): beside the settings.
inline constexpr std::string_view kToolkitMemoryFile = "orv-rure-layout.ini";
std::filesystem::path toolkit_memory_path(const AppDirs& dirs);
std::filesystem::path toolkit_memory_path();

}  // namespace orv::desktop
