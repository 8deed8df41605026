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

// The file may hold members of others (a node id, a later version's fields): only the miner
// address changes, and a file that is no JSON object is kept aside, never written over.
TEST(NodeIdentity, OnlyTheMinerAddressChangesAndAnUnreadableFileIsKeptAside) {
  TempProfile profile;
  const std::string config = std::string(ORV_SOURCE_DIR) + "/config/regtest.toml";
  const fs::path file = identity_file(profile);
  TempProfile::write(file, "{\"node_id\":\"n-1\",\"miner_address\":\"old\",\"extra\":{\"a\":[1,2]}}");
  write_node_identity_file(app_with(config, " orv1new "));
  EXPECT_EQ(TempProfile::read(file),
            "{\n  \"node_id\": \"n-1\",\n  \"miner_address\": \"orv1new\",\n  \"extra\": {\n    \"a\": [\n      1,\n"
            "      2\n    ]\n  }\n}");
  EXPECT_EQ(node_identity_json("x", "{\"node_id\":\"n-2\"}"), "{\n  \"node_id\": \"n-2\",\n  \"miner_address\": \"x\"\n}");

  for (const char* broken : {"[1,2]", "{\"miner_address\":", "not json"}) {
    TempProfile::write(file, broken);
    write_node_identity_file(app_with(config, "orv1x"));
    EXPECT_EQ(TempProfile::read(file), "{\n  \"miner_address\": \"orv1x\"\n}") << broken;
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      if (entry.path().filename().string().starts_with("node-identity.json.corrupt-") &&
          TempProfile::read(entry.path()) == std::string(broken)) {
        kept = true;
        fs::remove(entry.path());
      }
    }
    EXPECT_TRUE(kept) << broken;
  }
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
