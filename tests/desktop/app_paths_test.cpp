/*
 * Checks how the desktop application turns relative names into real paths, for writing and for
 * reading. The base directories are derived from environment variables, supplied here by a map
 * instead of the process. A name to be written goes to the user's configuration or data directory;
 * a name to be read is looked up there first, then in the read roots in order. The reading cases
 * use a temporary profile that also serves as the process-wide directories, so the overloads
 * without a directory argument see the same files.
 */
#include "desktop/base/app_paths.h"

#include <gtest/gtest.h>

#include <map>

#include "desktop/data/gui_prefs.h"
#include "desktop_fixture.h"

namespace orv::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempProfile;

// The map is captured by value, so the lookup stays valid after the argument is gone. A missing
// name gives nullopt and an empty value gives an empty string, which keeps unset and set-but-empty
// apart.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(AppPaths, UserDirectoriesFollowXdgWithHomeFallbacks) {
  struct Case {
    std::map<std::string, std::string> env;
    fs::path config, data;
  };
  const Case cases[] = {
      {{{"HOME", "/home/ana"}}, "/home/ana/.config/orvex-coin", "/home/ana/.local/share/orvex-coin"},
      {{{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "/cfg"}, {"XDG_DATA_HOME", "/dat"}},
       "/cfg/orvex-coin",
       "/dat/orvex-coin"},
      // A relative or empty XDG value is ignored, as the base directory rules say.
      {{{"HOME", "/home/ana"}, {"XDG_CONFIG_HOME", "rel"}, {"XDG_DATA_HOME", ""}},
       "/home/ana/.config/orvex-coin",
       "/home/ana/.local/share/orvex-coin"},
  };
  for (const Case& c : cases) {
    AppDirs dirs = app_dirs_from_environment(env_of(c.env));
    EXPECT_EQ(dirs.config_dir, c.config);
    EXPECT_EQ(dirs.data_dir, c.data);
    // Has to stop the test on failure, as a shorter list would make the index below read out of
    // bounds.
    ASSERT_EQ(dirs.read_roots.size(), 2u);
    EXPECT_EQ(dirs.read_roots[1], fs::path(ORV_SOURCE_DIR));
  }
}

TEST(AppPaths, WrittenFilesGoToTheUserDirectories) {
  // The different parents /c and /d show which directory a name went to. Of the relative names
  // only the settings file goes to /c; the others go under /d, losing a leading "data/" if they
  // have one.
  AppDirs dirs{"/c/orvex-coin", "/d/orvex-coin", {}, {}};
  const std::pair<const char*, const char*> cases[] = {
      {"data/orv-core-gui-settings.json", "/c/orvex-coin/orv-core-gui-settings.json"},
      {"data/ethereum-wallets.json", "/d/orvex-coin/ethereum-wallets.json"},
      {"data/updater/install-result.txt", "/d/orvex-coin/updater/install-result.txt"},
      {"data/mainnet", "/d/orvex-coin/mainnet"},
      {"blast-codes.json", "/d/orvex-coin/blast-codes.json"},
      {"/var/lib/orv/x.json", "/var/lib/orv/x.json"},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(resolve_app_path(dirs, path), fs::path(expected)) << path;
  }
}

TEST(AppPaths, ReadFilesAreSearchedUserFirstThenInstalledThenSourceTree) {
  TempProfile profile;
  const AppDirs& dirs = profile.dirs();
  const fs::path share = dirs.read_roots[0], source = dirs.read_roots[1];
  // Nowhere: the user's own place, never the bare path, which the working directory would
  // otherwise answer.
  EXPECT_EQ(read_app_file(dirs, "config/mainnet.toml"), dirs.data_dir / "config/mainnet.toml");
  // Copies are added from the last place searched to the first, so each new one must win over
  // those already there. Added the other way round, the first copy would hide the rest.
  TempProfile::write(source / "assets/mined.mp3", "s");
  EXPECT_EQ(read_app_file(dirs, "assets/mined.mp3"), source / "assets/mined.mp3");
  TempProfile::write(share / "assets/mined.mp3", "i");
  EXPECT_EQ(read_app_file(dirs, "assets/mined.mp3"), share / "assets/mined.mp3");
  TempProfile::write(dirs.data_dir / "assets/mined.mp3", "u");
  EXPECT_EQ(read_app_file(dirs, "assets/mined.mp3"), dirs.data_dir / "assets/mined.mp3");
  // The settings file is found where it is written.
  TempProfile::write(dirs.config_dir / "orv-core-gui-settings.json", "{}");
  EXPECT_EQ(read_app_file(dirs, "data/orv-core-gui-settings.json"),
            dirs.config_dir / "orv-core-gui-settings.json");
  // An absolute path is not checked.
  EXPECT_EQ(read_app_file(dirs, "/nowhere/at/all"), fs::path("/nowhere/at/all"));
  // The installed process-wide directories are the fixture's.
  EXPECT_EQ(read_app_file("assets/mined.mp3"), dirs.data_dir / "assets/mined.mp3");
}

TEST(AppPaths, AnAssetIsReadWhereItIsFoundAndNowhereElse) {
  TempProfile profile;
  const AppDirs& dirs = profile.dirs();
  const fs::path share = dirs.read_roots[0], source = dirs.read_roots[1];
  EXPECT_EQ(read_asset_file(dirs, "assets/logo.png"), std::nullopt);
  TempProfile::write(source / "assets/logo.png", "from the source tree");
  EXPECT_EQ(read_asset_file(dirs, "assets/logo.png"), "from the source tree");
  TempProfile::write(share / "assets/logo.png", "installed");
  EXPECT_EQ(read_asset_file(dirs, "assets/logo.png"), "installed");
  // Found but not readable as a file: nothing, although a readable copy lies further on.
  fs::create_directories(dirs.data_dir / "assets/logo.png");
  EXPECT_EQ(read_asset_file(dirs, "assets/logo.png"), std::nullopt);
  // The process-wide form reads through the installed directories.
  EXPECT_EQ(read_asset_file("assets/logo.png"), std::nullopt);
  // A second name is needed here, because the directory made above still blocks the logo at the
  // user's place.
  TempProfile::write(source / "assets/mined.mp3", "sound");
  EXPECT_EQ(read_asset_file("assets/mined.mp3"), "sound");
}

TEST(AppPaths, TheToolkitMemoryLivesBesideTheSettings) {
  AppDirs dirs{"/c/orvex-coin", "/d/orvex-coin", {}, {}};
  EXPECT_EQ(toolkit_memory_path(dirs), fs::path("/c/orvex-coin/orv-rure-layout.ini"));
  // Compared with the resolved settings path as well, so moving one of the two without the other
  // fails.
  EXPECT_EQ(toolkit_memory_path(dirs).parent_path(),
            resolve_app_path(dirs, std::string(kGuiSettingsFile)).parent_path());
}

TEST(AppPaths, TheSourceTreeCarriesTheShippedConfiguration) {
  // A home that does not exist leaves nothing to find in the user's directories, so the answer has
  // to come from the read roots.
  AppDirs dirs = app_dirs_from_environment(env_of({{"HOME", "/nonexistent-home"}}));
  EXPECT_EQ(read_app_file(dirs, "config/mainnet.toml"), fs::path(ORV_SOURCE_DIR) / "config/mainnet.toml");
}

}  // namespace
}  // namespace orv::desktop
