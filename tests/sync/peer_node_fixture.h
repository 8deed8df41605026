#pragma once
// A real `orvd node` on loopback holding a chain that the test built, and the in-process
// configuration of a node behind it whose only bootnode it is.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "config/load_config.h"
#include "scripted_peer.h"
#include "platform/tcp.h"
#include "storage/commit.h"
#include "storage/data_dir_fixture.h"
#include "storage/readonly_load.h"
#include "support/chain_builder.h"
#include "sync/strategies/strategy_support.h"
#include "sync/run/sync_report.h"

extern char** environ;

namespace orv::sync::testing {

// Generous for a loaded machine under sanitizers; a passing test never waits this long.
inline constexpr std::chrono::seconds kNodePatience{60};

// The shipped regtest configuration for `dir`, listening on `port`, with `bootnode` (when
// given) and the network renamed to `network`. Mining and RPC stay off.
inline std::string write_node_config(const std::filesystem::path& dir, uint16_t port,
                                     const std::string& network, const std::string& bootnode = "") {
  std::ifstream in(std::string(ORV_SOURCE_DIR) + "/config/regtest.toml");
  std::stringstream text;
  text << in.rdbuf();
  std::string toml = text.str();
  toml = std::regex_replace(toml, std::regex("data_dir = \"[^\"]*\""),
                            "data_dir = \"" + (dir / "data").string() + "\"");
  toml = std::regex_replace(toml, std::regex("name = \"regtest\""), "name = \"" + network + "\"");
  toml = std::regex_replace(toml, std::regex("bind = \"127.0.0.1:19444\""),
                            "bind = \"127.0.0.1:" + std::to_string(port) + "\"");
  toml = std::regex_replace(toml, std::regex("\\[mining\\]\nenabled = true"), "[mining]\nenabled = false");
  if (!bootnode.empty()) {
    toml = std::regex_replace(toml, std::regex("bootnodes = \\[\\]"), "bootnodes = [\"" + bootnode + "\"]");
  }
  const std::string path = (dir / "node.toml").string();
  std::ofstream(path) << toml;
  return path;
}

inline config::Config load_node_config(const std::string& path) {
  auto config = config::load_config(path);
  EXPECT_TRUE(config.ok()) << config.error().full_text();
  return config.ok() ? *config : config::Config{};
}

inline void commit_chain(const config::Config& config, const test::ChainBuilder& builder) {
  Status saved = storage::save_chain(config, test::in_memory_chain(builder));
  ASSERT_TRUE(saved.ok()) << saved.error().full_text();
}

inline LocalTip local_tip(const config::Config& config) {
  auto chain = storage::load_chain_snapshot(config);
  EXPECT_TRUE(chain.ok());
  if (!chain.ok()) return {};
  return {chain::chain_tip_height(*chain), chain_tip_hex(*chain)};
}

// `orvd node` as a child process; stopped with SIGTERM and reaped by the destructor.
class PeerNode {
 public:
  PeerNode(const std::string& config_path, uint16_t port, const std::filesystem::path& log)
      : port_(port) {
    std::vector<std::string> words = {ORVD_BINARY, "--config", config_path, "node"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    EXPECT_EQ(posix_spawn(&pid_, ORVD_BINARY, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~PeerNode() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  PeerNode(const PeerNode&) = delete;
  PeerNode& operator=(const PeerNode&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // True once the node accepts connections; false when it exited or the patience ran out.
  bool wait_until_listening() {
    const auto deadline = std::chrono::steady_clock::now() + kNodePatience;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      auto socket = platform::TcpSocket::connect(*platform::SocketAddress::parse(address()),
                                                 std::chrono::seconds(1));
      if (socket.ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace orv::sync::testing
