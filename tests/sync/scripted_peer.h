#pragma once
// A peer on loopback whose every connection runs the test's script on a thread of its own:
// the strategies' Version probes and sessions both reach it.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/session/local_version.h"
#include "p2p/transport/framing.h"
#include "platform/tcp.h"

namespace orv::sync::testing {

class ScriptedConnection {
 public:
  explicit ScriptedConnection(platform::TcpSocket socket)
      : socket_(std::move(socket)), reader_(std::move(socket_.duplicate()).value()) {
    EXPECT_TRUE(socket_.set_receive_timeout(std::chrono::seconds(30)).ok());
  }
  Result<p2p::WireMessage> next() { return p2p::read_frame(reader_, 64u << 20); }
  void send(const p2p::WireMessage& message) { (void)p2p::serialize_wire_message(socket_, message); }
  void close() {
    (void)socket_.shutdown_both();
    socket_.close();
    reader_.socket().close();
  }

 private:
  platform::TcpSocket socket_;
  p2p::FrameReader reader_;
};

class ScriptedPeer {
 public:
  using Script = std::function<void(ScriptedConnection&)>;
  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
    EXPECT_TRUE(listener.ok());
    listener_ = std::make_unique<platform::TcpListener>(std::move(listener).value());
    address_ = listener_->local_address()->to_string();
    accepting_ = std::thread([this] {
      while (!stop_) {
        auto socket = listener_->accept();
        if (!socket.ok() || stop_) continue;
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, s = std::move(socket).value()]() mutable {
          ScriptedConnection connection(std::move(s));
          script_(connection);
          connection.close();
        });
      }
    });
  }
  ~ScriptedPeer() {
    stop_ = true;
    (void)platform::TcpSocket::connect(*platform::SocketAddress::parse(address_), std::chrono::seconds(5));
    accepting_.join();
    std::lock_guard lock(mutex_);
    for (std::thread& t : connections_) t.join();
  }
  const std::string& address() const { return address_; }

 private:
  Script script_;
  std::unique_ptr<platform::TcpListener> listener_;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::thread accepting_;
  std::vector<std::thread> connections_;
};

// A loopback port nobody listens on (the system just handed it out and it was closed again).
inline uint16_t free_port() {
  auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
  EXPECT_TRUE(listener.ok());
  return listener->local_address()->port();
}

// Reads until the peer's Version and answers with `version`; false when the stream ended.
inline bool exchange_versions(ScriptedConnection& c, const p2p::VersionMessage& version) {
  for (;;) {
    auto m = c.next();
    if (!m.ok()) return false;
    if (std::holds_alternative<p2p::VersionMessage>(*m)) {
      c.send(version);
      return true;
    }
  }
}

}  // namespace orv::sync::testing
