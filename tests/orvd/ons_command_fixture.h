#pragma once
// A command configuration with the name service active from block 1: the shipped regtest
// file with its [ons] keys replaced, the data directory in `dir` and P2P off.

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "orvd/command_config_fixture.h"

namespace orv::test {

// Replaces `key = ...` lines inside the [ons] section only; the other sections have keys of
// the same names.
inline std::string with_ons_settings(std::string toml,
                                     const std::map<std::string, std::string>& settings) {
  const size_t start = toml.find("\n[ons]\n");
  if (start == std::string::npos) return toml;
  size_t end = toml.find("\n[", start + 1);
  if (end == std::string::npos) end = toml.size();
  std::string section = toml.substr(start, end - start);
  for (const auto& [key, value] : settings) {
    section = std::regex_replace(section, std::regex("\n" + key + " = [^\n]*"),
                                 "\n" + key + " = " + value);
  }
  return toml.substr(0, start) + section + toml.substr(end);
}

inline std::string write_ons_command_config(const std::filesystem::path& dir,
                                            const std::string& protocol_address,
                                            const std::string& split_height = "4294967295") {
  const std::string path = write_command_config(dir);
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  std::ofstream(path) << with_ons_settings(text.str(),
                                           {{"enabled", "true"},
                                            {"activation_height", "1"},
                                            {"miner_split_activation_height", split_height},
                                            {"protocol_address", "\"" + protocol_address + "\""},
                                            {"protocol_name", "\"ons.orv\""}});
  return path;
}

}  // namespace orv::test
