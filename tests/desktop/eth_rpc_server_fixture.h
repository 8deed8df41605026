#pragma once
// The loopback HTTPS JSON-RPC server of tests/functional/eth_rpc_server.py as a child process:
// started with a configuration, waited for until it says it listens, trusted by every curl
// child through CURL_CA_BUNDLE while the fixture lives, and killed with it.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/child_process.h"

namespace orv::desktop::testing {

class EthRpcServerProcess {
 public:
  // `config` is the server's configuration object (see the module's documentation).
  explicit EthRpcServerProcess(const nlohmann::json& config) {
    std::string pattern = (std::filesystem::temp_directory_path() / "orv-eth-rpc-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    std::ofstream(dir_ / "config.json") << config.dump();
    Result<std::filesystem::path> python = platform::find_program_on_path("python3");
    if (!python.ok()) {
      ADD_FAILURE() << python.error().full_text();
      return;
    }
    Result<platform::ChildProcess> child = platform::ChildProcess::spawn_piped(
        *python,
        {std::string(ORV_SOURCE_DIR) + "/tests/functional/eth_rpc_server.py", "--dir", (dir_ / "state").string(),
         "--config", (dir_ / "config.json").string()},
        {}, pipes_);
    if (!child.ok()) {
      ADD_FAILURE() << child.error().full_text();
      return;
    }
    child_.emplace(std::move(child).value());
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      (void)platform::poll_pipes({&pipes_.output}, {false}, std::chrono::milliseconds(500));
      char piece[512];
      Result<std::optional<size_t>> got = pipes_.output.read_some(piece, sizeof piece);
      if (!got.ok() || (*got && **got == 0)) break;
      if (*got) line.append(piece, **got);
    }
    nlohmann::json ready = nlohmann::json::parse(line, nullptr, false);
    if (!ready.is_object()) {
      ADD_FAILURE() << "the test RPC server did not say it listens: '" << line << "'";
      return;
    }
    port_ = ready["port"].get<int>();
    const char* old = ::getenv("CURL_CA_BUNDLE");
    if (old) saved_ca_ = old;
    had_ca_ = old != nullptr;
    ::setenv("CURL_CA_BUNDLE", ready["ca"].get<std::string>().c_str(), 1);
  }
  ~EthRpcServerProcess() {
    if (had_ca_) {
      ::setenv("CURL_CA_BUNDLE", saved_ca_.c_str(), 1);
    } else {
      ::unsetenv("CURL_CA_BUNDLE");
    }
    child_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  EthRpcServerProcess(const EthRpcServerProcess&) = delete;
  EthRpcServerProcess& operator=(const EthRpcServerProcess&) = delete;

  std::string url(const std::string& path = "/") const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  // One JSON object per line of a record file of the server ("requests.jsonl",
  // "raw_transactions.jsonl"), in arrival order.
  std::vector<nlohmann::json> records(const std::string& name) const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "state" / name);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::filesystem::path dir_;
  platform::ChildPipes pipes_;
  std::optional<platform::ChildProcess> child_;
  int port_ = 0;
  std::string saved_ca_;
  bool had_ca_ = false;
};

}  // namespace orv::desktop::testing
