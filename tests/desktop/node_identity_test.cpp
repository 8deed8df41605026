#include "desktop/app/node_identity.h"
#include "desktop/data/node_config.h"

#include <gtest/gtest.h>

#include "desktop/app/desktop_app.h"
#include "desktop_fixture.h"

namespace orv::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempProfile;

// The shipped regtest configuration keeps its data in "data/regtest", which joins the base
// directory: the profile's data directory, as the working directory holds no configuration.
fs::path identity_file(const TempProfile& profile) {
  return profile.dirs().data_dir / "data" / "regtest" / "node-identity.json";
}

DesktopApp app_with(std::string config_path, std::string payout) {
  DesktopApp app;
  app.prefs.config_path = std::move(config_path);
  app.prefs.payout_address = std::move(payout);
  return app;
}

TEST(NodeIdentity, TheFileIsExactlyThreeLinesWithTheTrimmedAddress) {
  TempProfile profile;
  const std::string config = std::string(ORV_SOURCE_DIR) + "/config/regtest.toml";
  const std::pair<const char*, const char*> cases[] = {
      {"orv1abc", "{\n  \"miner_address\": \"orv1abc\"\n}"},
      {"  orv1abc \t", "{\n  \"miner_address\": \"orv1abc\"\n}"},
      {"", "{\n  \"miner_address\": \"\"\n}"},
      {"a\"b\\c", "{\n  \"miner_address\": \"a\\\"b\\\\c\"\n}"},
  };
  for (const auto& [payout, expected] : cases) {
    write_node_identity_file(app_with(config, payout));
    EXPECT_EQ(TempProfile::read(identity_file(profile)), expected) << payout;
  }
  // Replaced through a temporary beside it: nothing else is left in the directory.
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(identity_file(profile).parent_path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(NodeIdentity, TheConfigurationIsFoundThroughTheReadSearch) {
  TempProfile profile;
  TempProfile::write(profile.dirs().read_roots[1] / "config/regtest.toml",
                     *TempProfile::read(fs::path(ORV_SOURCE_DIR) / "config/regtest.toml"));
  write_node_identity_file(app_with("config/regtest.toml", "orv1x"));
  EXPECT_EQ(TempProfile::read(identity_file(profile)), "{\n  \"miner_address\": \"orv1x\"\n}");
  auto cfg = load_gui_node_config("config/regtest.toml");
  ASSERT_TRUE(cfg.ok()) << cfg.error().full_text();
  // Neither a configuration folder nor a project file in the working directory: the per-user
  // directory is the base the relative data directory joins.
  EXPECT_EQ(fs::path(cfg->node.data_dir), profile.dirs().data_dir / "data/regtest");
}

TEST(NodeIdentity, AConfigurationThatCannotBeLoadedWritesNothing) {
  TempProfile profile;
  TempProfile::write(profile.root() / "broken.toml", "[node\n");
  write_node_identity_file(app_with((profile.root() / "broken.toml").string(), "orv1x"));
  write_node_identity_file(app_with("config/none.toml", "orv1x"));
  EXPECT_FALSE(fs::exists(profile.dirs().data_dir));
}

}  // namespace
}  // namespace orv::desktop
