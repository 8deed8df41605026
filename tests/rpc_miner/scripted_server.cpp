/*
 * The constructor binds a loopback port and starts a thread that serves one connection; that
 * thread fills request_ without a lock, so request() joins it before reading.
 */
#include "scripted_server.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "util/text.h"

namespace orv::rpc_miner {

ScriptedServer::ScriptedServer(std::optional<std::string> answer) {
  // Port 0 lets the system pick a free port, which endpoint() then hands out.
  auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
  if (!listener.ok()) std::abort();
  listener_ = std::move(listener).value();
  port_ = listener_.local_address()->port();
  thread_ = std::thread([this, answer = std::move(answer)] {
    auto accepted = listener_.accept();
    if (!accepted.ok()) return;
    platform::TcpSocket socket = std::move(accepted).value();
    char buffer[4096];
    for (;;) {
      const size_t end = request_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t at = request_.find("Content-Length: ");
        const size_t length = at == std::string::npos ? 0 : std::strtoull(request_.c_str() + at + 16, nullptr, 10);
        // With the blank line at 50 and a length of 10, reading goes on until 64 bytes are in;
        // without the header the head alone is enough.
        if (request_.size() >= end + 4 + length) break;
      }
      auto got = socket.receive(buffer, sizeof buffer);
      if (!got.ok() || *got == 0) break;
      request_.append(buffer, *got);
    }
    if (answer) {
      for (std::string_view rest = *answer; !rest.empty();) {
        auto sent = socket.send(rest.data(), rest.size());
        if (!sent.ok()) break;
        // A send may take only part of the bytes.
        rest.remove_prefix(*sent);
      }
    }
    (void)socket.shutdown_both();
  });
}

ScriptedServer::~ScriptedServer() {
  // Destroying a std::thread that is still joinable would terminate the process.
  if (thread_.joinable()) thread_.join();
}

RpcEndpoint ScriptedServer::endpoint(std::string base_path) const {
  return RpcEndpoint{"127.0.0.1", std::move(base_path), port_};
}

std::string ScriptedServer::request() {
  if (thread_.joinable()) thread_.join();
  return request_;
}

}  // namespace orv::rpc_miner
