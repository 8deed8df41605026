#pragma once
// The shipped regtest configuration for a command test: its data directory in `dir`, P2P off.

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "config/config.h"
#include "rpc/full_node.h"
#include "records/address.h"
#include "support/chain_builder.h"
#include "support/one_key_wallet.h"
#include "util/environment.h"
#include "util/text.h"
#include "wallet/wallet_file.h"

namespace orv::test {

// The protocol rules the daemon installs, into `env`: the commands under test are the
// daemon's, and the shipped regtest switches protocols on, which the built-in defaults refuse.
inline void use_daemon_protocol_rules(Environment& env) {
  const Environment daemon = rpc::full_node_environment();
  env.protocol_rules = daemon.protocol_rules;
  env.transaction_rules = daemon.transaction_rules;
  env.template_protocols = daemon.template_protocols;
}

// Replaces `key = ...` lines inside one section only: other sections have keys of the same
// names.
inline std::string with_section_settings(std::string toml, const std::string& section,
                                  const std::map<std::string, std::string>& settings) {
  const size_t start = toml.find("\n[" + section + "]\n");
  if (start == std::string::npos) return toml;
  size_t end = toml.find("\n[", start + 1);
  if (end == std::string::npos) end = toml.size();
  std::string body = toml.substr(start, end - start);
  for (const auto& [key, value] : settings) {
    body = std::regex_replace(body, std::regex("\n" + key + " = [^\n]*"), "\n" + key + " = " + value);
  }
  return toml.substr(0, start) + body + toml.substr(end);
}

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
