#pragma once
// The shipped regtest configuration for a command test: its data directory in `dir`, P2P off.

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace orv::test {

// Writes the configuration into `dir` and gives its path.
inline std::string write_command_config(const std::filesystem::path& dir) {
  std::ifstream in(std::string(ORV_SOURCE_DIR) + "/config/regtest.toml");
  std::stringstream text;
  text << in.rdbuf();
  std::string toml = std::regex_replace(text.str(), std::regex("data_dir = \"[^\"]*\""),
                                        "data_dir = \"" + (dir / "data").string() + "\"");
  toml = std::regex_replace(toml, std::regex("\\[p2p\\]\nenabled = true"), "[p2p]\nenabled = false");
  const std::string path = (dir / "regtest.toml").string();
  std::ofstream(path) << toml;
  return path;
}

}  // namespace orv::test
