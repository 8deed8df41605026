#pragma once
// Installing a verified release archive: a private copy that is checked once more right
// before use, and a small POSIX shell script that receives every path as an argument, unpacks
// the copy into a new directory, switches the installed version by renaming a link over
// "current", and starts the program again. A failed or interrupted install leaves the running
// version installed; the result file says why.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orv::desktop::updater {

inline constexpr std::string_view kInstallScriptFile = "data/updater/install-and-relaunch.sh";
inline constexpr std::string_view kInstallResultFile = "data/updater/install-result.txt";
inline constexpr std::string_view kPostUpdateFlagFile = "data/updater/hf99-post-update-restart.flag";

// The script's text; it holds no path of its own.
std::string_view install_script_text();

// The install root of a running executable: <root>/bin/ORV-Rure, or
// <root>/versions/<release>/bin/ORV-Rure once an update was installed.
std::filesystem::path install_root_of(const std::filesystem::path& executable);

struct InstallPaths {
  std::filesystem::path archive;  // the verified private copy
  std::filesystem::path root;
  std::filesystem::path result_file;
  std::filesystem::path executable;  // the running program, started again on failure
  std::filesystem::path config;
  std::filesystem::path flag_file;
  std::string version;  // names the new directory (sanitised here)
  uint32_t wait_for_pid = 0;
};
// The script's arguments after its own path, in the order it reads them.
std::vector<std::string> install_script_arguments(const InstallPaths& paths);

// Copies `archive` and its signature file into a new directory below `dir` that only this
// user can enter; the copy's path.
Result<std::filesystem::path> copy_into_private_dir(const std::filesystem::path& archive,
                                                    const std::filesystem::path& dir);

}  // namespace orv::desktop::updater
