#pragma once
// A throw-away user profile for the desktop core's tests: its own config, data and read-only
// directories, installed for the process while the fixture lives.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "mining/protocol_template_rules.h"
#include "protocols/protocol_rules_provider.h"
#include "util/environment.h"

#include "desktop/base/app_paths.h"

namespace orv::desktop::testing {

class TempProfile {
 public:
  TempProfile() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "orv-desktop-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    dirs_.config_dir = root_ / "config-home" / "orvex-coin";
    dirs_.data_dir = root_ / "data-home" / "orvex-coin";
    dirs_.read_roots = {root_ / "share", root_ / "source"};
    dirs_.working_dir = root_ / "work";
    scoped_.emplace(dirs_);
  }
  ~TempProfile() {
    scoped_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempProfile(const TempProfile&) = delete;
  TempProfile& operator=(const TempProfile&) = delete;

  const std::filesystem::path& root() const { return root_; }
  const AppDirs& dirs() const { return dirs_; }

  // Writes `bytes` to `path`, creating its directories.
  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::optional<std::string> read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path root_;
  AppDirs dirs_;
  std::optional<ScopedAppDirs> scoped_;
};

// The node's protocol rules installed for the test, with the wallet seal key under `root`.
inline void install_node_rules(std::optional<ScopedEnvironment>& env, const std::filesystem::path& root) {
  env.emplace([&root](Environment& e) {
    e.protocol_rules = protocols::protocol_rules_provider();
    e.transaction_rules = protocols::protocol_transaction_rules_provider();
    e.template_protocols = mining::protocol_template_rules();
    e.wallet_seal_key_path = root / "seal" / "wallet-seal.key";
  });
}

// The shipped regtest configuration with its data directory at `data_dir` and P2P off.
inline std::string regtest_node_toml(const std::filesystem::path& data_dir) {
  std::ifstream in(std::string(ORV_SOURCE_DIR) + "/config/regtest.toml");
  std::stringstream text;
  text << in.rdbuf();
  std::string toml = std::regex_replace(text.str(), std::regex("data_dir = \"[^\"]*\""),
                                        "data_dir = \"" + data_dir.string() + "\"");
  return std::regex_replace(toml, std::regex("\\[p2p\\]\nenabled = true"), "[p2p]\nenabled = false");
}

}  // namespace orv::desktop::testing
