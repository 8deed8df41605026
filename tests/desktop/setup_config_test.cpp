// The node configuration of the first-run setup: what each profile writes, that the node's own
// loader reads the file back to the same record, and what a failing template leaves behind.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "config/load_config.h"
#include "desktop/data/setup_config.h"
#include "desktop_fixture.h"

namespace orv::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempProfile;

// Calls write_setup_node_config inside a temporary profile and judges it by what is left on disk.
// The usual path is to copy or edit a shipped template under the profile's share folder, run the
// setup, then load the written file through the node's own parser and compare records. The output
// file and the RPC token land under the profile's data directory, so each test can also check that
// a failed run leaves neither behind.
std::string shipped(std::string_view name) {
  return *TempProfile::read(fs::path(ORV_SOURCE_DIR) / "config" / std::string(name));
}

// The shipped templates, found where an installed program finds them.
void install_templates(const TempProfile& profile) {
  for (const char* name : {"regtest-lan.toml", "testnet.toml", "mainnet.toml"}) {
    TempProfile::write(profile.root() / "share" / "config" / name, shipped(name));
  }
}

TEST(SetupConfig, EachProfileWritesTheDesktopValuesAndReadsBack) {
  struct Case {
    SetupProfile profile;
    const char* output;
    const char* network;
    const char* bind;
    bool bootnodes_kept;
  };
  const Case cases[] = {
      {SetupProfile::RegtestLan, "config/orv-core-regtest-lan.toml", "regtest-lan", "0.0.0.0:19444", false},
      {SetupProfile::Testnet, "config/orv-core-testnet.toml", "testnet", "0.0.0.0:18444", true},
      {SetupProfile::Mainnet, "config/orv-core-mainnet.toml", "mainnet", "0.0.0.0:17444", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    TempProfile profile;
    install_templates(profile);
    const SetupProfileInfo& info = setup_profile_info(c.profile);
    // A template that asks for what the desktop must not carry: a shared RPC token, mining on,
    // an advertised address and a LAN bootnode.
    std::string text = shipped(fs::path(std::string(info.template_path)).filename().string());
    // Each pair is a text edit. The first one spans two lines, so it switches on the section whose
    // `enabled` stands directly above a loopback `bind`, not whichever `enabled` comes first. A
    // pair whose text a template lacks is skipped.
    for (auto [from, to] : {std::pair<std::string, std::string>{"enabled = false\nbind = \"127.0.0.1",
                                                                 "enabled = true\nbind = \"127.0.0.1"},
                            {"auth_token = \"\"", "auth_token = \"a-token-every-install-shares-0123456789\""},
                            {"auth_token_file = ", "# auth_token_file = "},
                            {"advertise_addr = \"\"", "advertise_addr = \"203.0.113.9:1\""},
                            {"bootnodes = []", "bootnodes = [\"192.168.1.5:19444\"]"}}) {
      if (size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
    }
    // template_path already starts with "config/", so this overwrites the copy install_templates
    // made, for example share/config/testnet.toml.
    TempProfile::write(profile.root() / "share" / std::string(info.template_path), text);
    // Loading the edited template first proves that it is valid input, and gives the record the
    // written file is measured against.
    Result<config::Config> loaded =
        config::load_config((profile.root() / "share" / std::string(info.template_path)).string());
    ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();

    Result<std::string> path = write_setup_node_config(c.profile);
    ASSERT_TRUE(path.ok()) << path.error().full_text();
    EXPECT_EQ(*path, c.output);
    const fs::path written = profile.dirs().data_dir / c.output;
    Result<config::Config> back = config::load_config(written.string());
    ASSERT_TRUE(back.ok()) << back.error().full_text();

    EXPECT_EQ(back->network.name, c.network);
    EXPECT_TRUE(back->p2p.enabled);
    EXPECT_EQ(back->p2p.bind, c.bind);
    EXPECT_EQ(back->p2p.advertise_addr, "");
    // Compared with the loaded template rather than a fixed list, because the edit above applies
    // only where the template's list was empty. Regtest-LAN must come out empty even when the
    // template names a node.
    EXPECT_EQ(back->p2p.bootnodes, c.bootnodes_kept ? loaded->p2p.bootnodes : std::vector<std::string>{});
    EXPECT_FALSE(back->mining.enabled);
    EXPECT_EQ(back->mining.miner_address, "");
    EXPECT_FALSE(back->rpc.enabled);
    EXPECT_EQ(back->rpc.auth_token, "");
    const fs::path token = profile.dirs().data_dir / "data" / c.network / "rpc-token";
    EXPECT_EQ(back->rpc.auth_token_file, token.string());
    // Everything else is the loaded template's.
    config::Config expected = *loaded;
    // p2p is copied from the result, so this comparison covers the other sections; the p2p fields
    // that matter were checked one by one above.
    expected.p2p = back->p2p;
    expected.mining.enabled = false;
    expected.mining.miner_address.clear();
    expected.rpc.enabled = false;
    expected.rpc.auth_token.clear();
    expected.rpc.auth_token_file = token.string();
    EXPECT_TRUE(*back == expected);
    // The file must also equal the in-memory conversion of the same template, p2p included, so
    // writing and parsing lose nothing.
    EXPECT_TRUE(*back == setup_node_config(*loaded, c.profile, token.string()));

    struct stat st {};
    ASSERT_EQ(::stat(token.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_GE(st.st_size, 24);
  }
}

TEST(SetupConfig, PressingAgainRewritesTheFileAndKeepsTheToken) {
  TempProfile profile;
  install_templates(profile);
  ASSERT_TRUE(write_setup_node_config(SetupProfile::Mainnet).ok());
  const fs::path written = profile.dirs().data_dir / "config/orv-core-mainnet.toml";
  const fs::path token = profile.dirs().data_dir / "data/mainnet/rpc-token";
  const std::string first_token = *TempProfile::read(token);
  // The second press must replace this text with a full configuration, while the token file from
  // the first press keeps its content.
  TempProfile::write(written, "[network]\nname = \"edited by hand\"\n");
  ASSERT_TRUE(write_setup_node_config(SetupProfile::Mainnet).ok());
  EXPECT_TRUE(config::load_config(written.string()).ok());
  EXPECT_EQ(*TempProfile::read(token), first_token);
}

TEST(SetupConfig, TemplateFailuresWriteNothing) {
  {
    TempProfile profile;  // no template anywhere, the working directory included
    const fs::path before = fs::current_path();
    fs::create_directories(*profile.dirs().working_dir);
    // The template is also looked up from the working directory, so a run started in the source
    // tree would find the real one. The change is process-wide and is undone before the first
    // assertion, because a failing ASSERT returns at once and would strand later tests in a
    // deleted folder.
    fs::current_path(*profile.dirs().working_dir);
    Result<std::string> path = write_setup_node_config(SetupProfile::Mainnet);
    fs::current_path(before);
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error().message(), "failed to read config/mainnet.toml");
    EXPECT_NE(path.error().full_text(), path.error().message());  // the system's reason follows
    EXPECT_FALSE(fs::exists(profile.dirs().data_dir / "config/orv-core-mainnet.toml"));
  }
  {
    TempProfile profile;
    std::string text = shipped("testnet.toml");
    // 20 is the length of "max_connections = 64". Zero makes the template readable but invalid,
    // which is a different failure from a missing file.
    text.replace(text.find("max_connections = 64"), 20, "max_connections = 0");
    TempProfile::write(profile.root() / "share/config/testnet.toml", text);
    Result<std::string> path = write_setup_node_config(SetupProfile::Testnet);
    ASSERT_FALSE(path.ok());
    EXPECT_NE(path.error().full_text().find("max_connections"), std::string::npos)
        << path.error().full_text();
    EXPECT_FALSE(fs::exists(profile.dirs().data_dir / "config/orv-core-testnet.toml"));
    // The token must not appear either, so a rejected template leaves no half-finished setup.
    EXPECT_FALSE(fs::exists(profile.dirs().data_dir / "data/testnet/rpc-token"));
  }
}

TEST(SetupConfig, AMainnetTemplateOffTheScheduleIsWrittenWithTheForcedHeights) {
  TempProfile profile;
  std::string text = shipped("mainnet.toml");
  const std::string scheduled = "activation_height = 1000\nminer_split_activation_height = 8305";
  // Heights 7 and 9 replace 1000 and 8305 in the template; the written file must show the latter
  // pair again.
  text.replace(text.find(scheduled), scheduled.size(), "activation_height = 7\nminer_split_activation_height = 9");
  TempProfile::write(profile.root() / "share/config/mainnet.toml", text);
  ASSERT_TRUE(write_setup_node_config(SetupProfile::Mainnet).ok());
  Result<config::Config> shipped_config =
      config::load_config((fs::path(ORV_SOURCE_DIR) / "config/mainnet.toml").string());
  const std::string written = *TempProfile::read(profile.dirs().data_dir / "config/orv-core-mainnet.toml");
  // The search text begins at the section header, so the heights are known to belong to [ons] and
  // not to another section with the same key names.
  EXPECT_NE(written.find("\n[ons]\nenabled = true\nactivation_height = 1000\nminer_split_activation_height = 8305\n"),
            std::string::npos)
      << written;
  Result<config::Config> back = config::parse_config_text(written);
  ASSERT_TRUE(back.ok() && shipped_config.ok());
  EXPECT_TRUE(back->ons == shipped_config->ons);
}

TEST(SetupConfig, SectionsTheTemplateLeavesOutAreWrittenWithTheirDefaults) {
  TempProfile profile;
  std::string text = shipped("regtest-lan.toml");
  // Cuts everything from the [vuk] header on. The closing bracket in the search keeps it from
  // stopping at [vuk_swap].
  text = text.substr(0, text.find("[vuk]"));
  TempProfile::write(profile.root() / "share/config/regtest-lan.toml", text);
  ASSERT_TRUE(write_setup_node_config(SetupProfile::RegtestLan).ok());
  const std::string written = *TempProfile::read(profile.dirs().data_dir / "config/orv-core-regtest-lan.toml");
  for (const char* section : {"[vuk]", "[vuk_swap]", "[pools]", "[library]", "[verified_governance]"}) {
    EXPECT_NE(written.find(section), std::string::npos) << section;
  }
  Result<config::Config> back = config::parse_config_text(written);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->vuk == config::default_vuk_settings());
  EXPECT_TRUE(back->verified_governance == config::default_verified_governance_settings());
}

}  // namespace
}  // namespace orv::desktop
