#pragma once
// A peer on a loopback port that takes connections one after another, records every message
// it reads and answers each with what its handler returns. It never closes a connection
// first: the client's hang-up ends it, so a silent handler is a black hole.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "p2p/transport/framing.h"
#include "platform/tcp.h"
#include "records/hashing.h"
#include "support/chain_builder.h"
#include "util/text.h"

namespace orv::test {

// The regtest test configuration on `data_dir`, with room for the receivers' messages.
inline config::Config delivery_test_config(const std::filesystem::path& data_dir) {
  config::Config config = regtest_test_config();
  config.node.data_dir = data_dir.string();
  config.p2p.max_message_bytes = 1 << 22;
  config.p2p.max_blocks_per_message = 10;
  return config;
}

class TxReceiver {
 public:
  using Handler = std::function<std::vector<p2p::WireMessage>(const p2p::WireMessage&)>;

  // `bind`: another loopback IP stands for another host.
  explicit TxReceiver(Handler handler, const char* bind = "127.0.0.1:0") : handler_(std::move(handler)) {
    auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse(bind));
    address_ = listener->local_address()->to_string();
    thread_ = std::thread([this, listener = std::move(listener).value()]() mutable {
      while (!stop_) {
        pollfd p{listener.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        auto socket = listener.accept();
        if (!socket.ok()) continue;
        serve(std::move(socket).value());
      }
    });
  }
  ~TxReceiver() {
    stop_ = true;
    thread_.join();
  }
  const std::string& address() const { return address_; }

  // The "type" names of every message read, over all connections, with "|" between
  // connections.
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int connections() const { return connections_; }
  // Waits (up to a minute) until `count` connections have been served to their end.
  bool wait_served(int count) {
    std::unique_lock lock(mutex_);
    return served_changed_.wait_for(lock, std::chrono::seconds(60), [&] { return served_ >= count; });
  }

  // An acknowledgement of a submit_tx with `status`, for its own txid and request id.
  static std::vector<p2p::WireMessage> ack(const p2p::WireMessage& m, std::string status,
                                           uint64_t request_id_delta = 0) {
    const auto* submit = std::get_if<p2p::msg::SubmitTx>(&m);
    if (submit == nullptr) return {};
    const chain::Hash32 txid = chain::compute_txid(submit->tx);
    return {p2p::msg::TxAck{submit->request_id + request_id_delta,
                            hex_encode(txid.data(), txid.size()), std::move(status), 7,
                            std::string(64, 'c'), "fine"}};
  }

 private:
  void serve(platform::TcpSocket socket) {
    ++connections_;
    {
      std::lock_guard lock(mutex_);
      if (connections_ > 1) received_.push_back("|");
    }
    p2p::FrameReader reader = p2p::new_frame_reader(std::move(socket));
    for (;;) {
      auto frame = p2p::read_frame(reader, 1 << 22);
      if (!frame.ok()) {
        std::lock_guard lock(mutex_);
        ++served_;
        served_changed_.notify_all();
        return;
      }
      {
        std::lock_guard lock(mutex_);
        received_.emplace_back(p2p::wire_message_type(*frame));
      }
      for (const p2p::WireMessage& answer : handler_(*frame))
        (void)p2p::serialize_wire_message(reader.socket(), answer);
    }
  }

  Handler handler_;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<std::string> received_;
  int served_ = 0;
  std::condition_variable served_changed_;
  std::thread thread_;
};

}  // namespace orv::test
