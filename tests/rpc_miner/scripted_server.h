#pragma once
// A loopback server that takes one connection, reads the request (head and Content-Length
// body), writes a scripted answer and closes: the far end of the miner's HTTP client.

#include <optional>
#include <string>
#include <thread>

#include "platform/tcp.h"
#include "rpc_miner/rpc_client.h"

namespace orv::rpc_miner {

class ScriptedServer {
 public:
  // `answer` is written whole; nothing when the connection is closed without a word.
  explicit ScriptedServer(std::optional<std::string> answer);
  ~ScriptedServer();

  RpcEndpoint endpoint(std::string base_path = "") const;
  // The request as received; valid once the client's call returned.
  std::string request();

 private:
  platform::TcpListener listener_;
  uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

}  // namespace orv::rpc_miner
