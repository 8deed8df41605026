/*
 * Decides where the program's files live, mapping relative names to the user's config or data
 * directory and finding shipped files in further read roots. The lookups work from an AppDirs that
 * is passed in or comes from current_app_dirs, which prefers a ScopedAppDirs override to the
 * environment. resolve_app_path only names a place, while read_app_file and locate_config_file try
 * candidates in order and take the first that exists.
 */
#include "desktop/base/app_paths.h"

#include <mutex>

#include "platform/file_ops.h"

namespace orv::desktop {
namespace {

namespace fs = std::filesystem;

// The largest shipped file is the opening banner; anything far beyond it is not one of ours.
constexpr uint64_t kMaxAssetBytes = uint64_t{64} << 20;

std::mutex& dirs_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Hold dirs_mutex() while reading or replacing this pointer. Null means that no override is in
// place.
std::shared_ptr<const AppDirs>& installed_dirs() {
  static std::shared_ptr<const AppDirs> dirs;
  return dirs;
}

fs::path xdg_dir(const EnvLookup& getenv, const char* variable, const fs::path& home_relative) {
  // A relative value is ignored, as the base directory rules say.
  if (auto value = getenv(variable); value && !value->empty() && fs::path(*value).is_absolute()) {
    return fs::path(*value) / "orvex-coin";
  }
  // With HOME set to /h and the variable unset, ".config" gives /h/.config/orvex-coin. A missing
  // or empty HOME puts the tree under the temporary directory.
  auto home = getenv("HOME");
  fs::path base = home && !home->empty() ? fs::path(*home) : platform::temporary_directory();
  return base / home_relative / "orvex-coin";
}

// Any kind of entry counts, directories included, and a stat that fails for any reason counts as
// absent.
bool path_is_there(const fs::path& path) { return platform::file_ops().stat(path).ok(); }

// The share directory of the tree the program was installed in (<prefix>/bin/ORV-Rure beside
// <prefix>/share/orvex-coin), which follows the program when the tree is moved or updated;
// else the build's install prefix.
fs::path installed_share_dir() {
  if (auto exe = executable_dir()) {
    fs::path beside = exe->parent_path() / "share" / "orvex-coin";
    if (path_is_there(beside)) return beside;
  }
  return fs::path(ORV_INSTALLED_SHARE_DIR);
}

}  // namespace

AppDirs app_dirs_from_environment(const EnvLookup& getenv) {
  // An empty function is replaced by the process environment. The conditional makes a temporary,
  // which the reference keeps alive until the function returns.
  const EnvLookup& lookup = getenv ? getenv : EnvLookup(process_env);
  AppDirs dirs;
  dirs.config_dir = xdg_dir(lookup, "XDG_CONFIG_HOME", ".config");
  dirs.data_dir = xdg_dir(lookup, "XDG_DATA_HOME", fs::path(".local") / "share");
  dirs.read_roots = {installed_share_dir(), fs::path(ORV_SOURCE_TREE_DIR)};
  return dirs;
}

AppDirs current_app_dirs() {
  {
    // The lock covers only the check and the copy. Its block ends before the environment is read,
    // so the file lookups there run without the mutex.
    std::lock_guard lock(dirs_mutex());
    if (installed_dirs()) return *installed_dirs();
  }
  return app_dirs_from_environment();
}

ScopedAppDirs::ScopedAppDirs(AppDirs dirs) {
  std::lock_guard lock(dirs_mutex());
  // Keeping the earlier value lets overrides nest, provided they are destroyed in the reverse
  // order of their creation.
  previous_ = installed_dirs();
  installed_dirs() = std::make_shared<const AppDirs>(std::move(dirs));
}

ScopedAppDirs::~ScopedAppDirs() {
  std::lock_guard lock(dirs_mutex());
  installed_dirs() = previous_;
}

fs::path resolve_app_path(const AppDirs& dirs, const fs::path& path) {
  if (path.is_absolute()) return path;
  if (path == fs::path(kGuiSettingsFile)) return dirs.config_dir / path.filename();
  auto first = path.begin();
  // A leading "data" is dropped because data_dir already stands for it: "data/a/b.png" and
  // "a/b.png" both become data_dir/a/b.png.
  if (first != path.end() && *first == "data") {
    fs::path rest;
    for (auto it = std::next(first); it != path.end(); ++it) rest /= *it;
    return dirs.data_dir / rest;
  }
  return dirs.data_dir / path;
}

fs::path resolve_app_path(const fs::path& path) { return resolve_app_path(current_app_dirs(), path); }

fs::path read_app_file(const AppDirs& dirs, const fs::path& path) {
  if (path.is_absolute()) return path;
  // The user's own copy wins over a shipped file of the same name.
  if (fs::path own = resolve_app_path(dirs, path); path_is_there(own)) return own;
  for (const fs::path& root : dirs.read_roots) {
    if (root.empty()) continue;
    // The roots are joined with the whole path, so a leading "data" is kept here, unlike in
    // data_dir.
    if (fs::path candidate = root / path; path_is_there(candidate)) return candidate;
  }
  // Not found: the user's own place, which is not there either. The bare relative path would
  // be looked up in whatever the working directory happens to be.
  return resolve_app_path(dirs, path);
}

fs::path read_app_file(const fs::path& path) { return read_app_file(current_app_dirs(), path); }

std::optional<std::string> read_asset_file(const AppDirs& dirs, const fs::path& path) {
  auto bytes = platform::file_ops().read_file(read_app_file(dirs, path), kMaxAssetBytes);
  // Missing, unreadable and over-limit files all look the same to the caller.
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

std::optional<std::string> read_asset_file(const fs::path& path) {
  return read_asset_file(current_app_dirs(), path);
}

fs::path app_base_dir(const fs::path& working_dir, const AppDirs& dirs) {
  platform::FileOps& ops = platform::file_ops();
  // The working directory serves as the base only if it holds a directory named config or a
  // regular CMakeLists.txt. An entry of the wrong kind does not count.
  if (auto config = ops.stat(working_dir / "config"); config.ok() && config->kind == platform::FileKind::kDirectory) {
    return working_dir;
  }
  if (auto manifest = ops.stat(working_dir / "CMakeLists.txt");
      manifest.ok() && manifest->kind == platform::FileKind::kRegular) {
    return working_dir;
  }
  return dirs.data_dir;
}

namespace {
fs::path working_directory(const AppDirs& dirs) {
  if (dirs.working_dir) return *dirs.working_dir;
  auto cwd = platform::file_ops().current_directory();
  return cwd.ok() ? *cwd : fs::path(".");
}
}  // namespace

fs::path locate_app_base_dir() {
  AppDirs dirs = current_app_dirs();
  return app_base_dir(working_directory(dirs), dirs);
}

std::optional<fs::path> executable_dir() {
  std::error_code ec;
  // The Linux link to the running program. The error code form reports failure without throwing.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

fs::path locate_config_file(const AppDirs& dirs, const fs::path& working_dir, const fs::path& path) {
  if (path.is_absolute()) return path;
  // The order is the priority. The first two can be the same path, which only costs a second
  // check.
  std::vector<fs::path> candidates{working_dir / path, app_base_dir(working_dir, dirs) / path};
  if (auto exe = executable_dir()) {
    candidates.push_back(*exe / path);
    // Two levels above the program's directory: for /a/build/bin this is /a.
    candidates.push_back(exe->parent_path().parent_path() / path);
  }
  for (const fs::path& root : dirs.read_roots) {
    if (!root.empty()) candidates.push_back(root / path);
  }
  for (const fs::path& candidate : candidates) {
    if (path_is_there(candidate)) return candidate;
  }
  // Nothing was found, so the relative path goes back unchanged and still depends on the working
  // directory.
  return path;
}

fs::path locate_config_file(const fs::path& path) {
  AppDirs dirs = current_app_dirs();
  return locate_config_file(dirs, working_directory(dirs), path);
}

fs::path toolkit_memory_path(const AppDirs& dirs) { return dirs.config_dir / kToolkitMemoryFile; }
fs::path toolkit_memory_path() { return toolkit_memory_path(current_app_dirs()); }

}  // namespace orv::desktop
