#pragma once
// A scripted peer on a loopback port for the block relay: each connection is served on its
// own thread, every message read is recorded, and the script answers it with messages and may
// then hang up. A script that answers nothing is a silent peer. A read waits as long as the
// sender needs (a frame cut by a short read deadline would be dropped or break the
// connection on a loaded machine); the destructor ends the waits through a cancel token.

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/transport/framing.h"
#include "platform/tcp.h"
#include "records/hashing.h"
#include "util/operation_context.h"
#include "util/text.h"

namespace orv::test {

struct PeerReply {
  std::vector<p2p::WireMessage> messages;
  bool hang_up = false;
};

class BlockPeer {
 public:
  // (message, connection number from 1) -> reply.
  using Script = std::function<PeerReply(const p2p::WireMessage&, int)>;

  explicit BlockPeer(Script script) : script_(std::move(script)) {
    auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
    address_ = listener->local_address()->to_string();
    accept_thread_ = std::thread([this, listener = std::move(listener).value()]() mutable {
      while (!stop_) {
        pollfd p{listener.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        auto socket = listener.accept();
        if (!socket.ok()) continue;
        const int number = ++connections_;
        std::lock_guard lock(mutex_);
        reap_finished_locked();
        auto done = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back(Worker{std::thread([this, number, done, s = std::move(socket).value()]() mutable {
                                    serve(std::move(s), number);
                                    done->store(true);
                                  }),
                                  done});
      }
    });
  }
  ~BlockPeer() {
    stop_ = true;
    stopping_.set();
    accept_thread_.join();
    std::vector<Worker> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (Worker& w : workers) w.thread.join();
  }
  const std::string& address() const { return address_; }

  // Keeps every message read (on by default; a long flood turns it off).
  void set_recording(bool on) { recording_ = on; }
  // Every message read, with the number of the connection it came on.
  std::vector<std::pair<int, p2p::WireMessage>> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  std::vector<std::string> received_types() {
    std::vector<std::string> types;
    for (const auto& [n, m] : received()) types.emplace_back(p2p::wire_message_type(m));
    return types;
  }
  // The messages of connection `number`, in order.
  std::vector<p2p::WireMessage> received_on(int number) {
    std::vector<p2p::WireMessage> out;
    for (auto& [n, m] : received())
      if (n == number) out.push_back(std::move(m));
    return out;
  }
  // Waits (up to a minute) until `count` connections have ended.
  bool wait_closed(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return closed_ >= count; });
  }

  // The acknowledgement of a submit_block: its request id, the block's hash, `status`.
  static p2p::msg::BlockAck ack_of(const p2p::msg::SubmitBlock& submit, std::string status,
                                   uint32_t height = 7, std::string tip = std::string(64, 'c')) {
    const chain::Hash32 hash = chain::block_header_hash(submit.block.header);
    return {submit.request_id, hex_encode(hash.data(), hash.size()), std::move(status), height,
            std::move(tip), ""};
  }
  // A script that acknowledges every submission with `status`.
  static Script acknowledging(std::string status) {
    return [status](const p2p::WireMessage& m, int) {
      if (const auto* s = std::get_if<p2p::msg::SubmitBlock>(&m)) return PeerReply{{ack_of(*s, status)}};
      return PeerReply{};
    };
  }
  // Hangs up as soon as a submission arrives; takes the legacy delivery on the next connection.
  static Script closing() {
    return [](const p2p::WireMessage& m, int) {
      return PeerReply{{}, std::holds_alternative<p2p::msg::SubmitBlock>(m)};
    };
  }
  static Script silent() {
    return [](const p2p::WireMessage&, int) { return PeerReply{}; };
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the connections that ended, so that a long run keeps few threads.
  void reap_finished_locked() {
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
  }

  void serve(platform::TcpSocket socket, int number) {
    OperationScope scope(OperationContext{std::nullopt, stopping_, std::nullopt});
    p2p::FrameReader reader = p2p::new_frame_reader(std::move(socket));
    (void)reader.socket().set_receive_timeout(std::chrono::minutes(2));
    for (;;) {
      auto frame = p2p::read_frame(reader, 1 << 24);
      if (!frame.ok()) {
        const ErrorKind kind = frame.error().kind();
        if ((kind == ErrorKind::kTimedOut || kind == ErrorKind::kWouldBlock) && !stop_) continue;
        break;
      }
      PeerReply reply = script_(*frame, number);
      if (recording_) {
        std::lock_guard lock(mutex_);
        received_.emplace_back(number, std::move(*frame));
      }
      for (const p2p::WireMessage& m : reply.messages) (void)p2p::serialize_wire_message(reader.socket(), m);
      if (reply.hang_up) break;
    }
    (void)reader.socket().shutdown_both();
    std::lock_guard lock(mutex_);
    ++closed_;
    changed_.notify_all();
  }

  Script script_;
  std::string address_;
  std::atomic<bool> stop_{false};
  CancelToken stopping_;
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int, p2p::WireMessage>> received_;
  std::vector<Worker> workers_;
  std::atomic<bool> recording_{true};
  int closed_ = 0;
  std::thread accept_thread_;
};

}  // namespace orv::test
