#pragma once
// A node's session handles around an in-memory chain, a steady clock the test moves, and a
// scripted peer on the far end of a loopback connection.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "dispatch_fixture.h"
#include "p2p/session/listener.h"
#include "p2p/session/session.h"
#include "p2p/transport/handshake.h"

namespace orv::p2p::testing {

// Real steady time plus what the test added: deadlines move only when the test says so.
class MovableClock {
 public:
  MonotonicInstant now() const {
    return base_ + std::chrono::nanoseconds(offset_.load());
  }
  void advance(std::chrono::nanoseconds by) { offset_.fetch_add(by.count()); }
  SteadyNow source() {
    return [this] { return now(); };
  }

 private:
  MonotonicInstant base_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> offset_{0};
};

// Generous for a loaded machine under sanitizers; a passing test never waits this long.
inline constexpr std::chrono::seconds kPeerPatience{30};

class SessionNode {
 public:
  explicit SessionNode(test::ChainBuilder builder) : builder_(std::move(builder)), config_(builder_.config()) {
    config_.node.data_dir = dir_.path().string();
    config_.p2p.max_blocks_per_message = 16;
    PeerHandles& p = handles_.peers;
    p.live_chain = std::make_shared<storage::LiveChainEntry>(test::in_memory_chain(builder_));
    p.peer_set = std::make_shared<PeerSet>();
    p.mempool_dirty = std::make_shared<std::atomic<bool>>(false);
    p.records = records_;
    p.sync = sync::make_chain_sync_service(writer_);
    p.diffusion = &diffusion_;
    p.save = save_.saver();
    handles_.now = clock_.source();
  }
  ~SessionNode() { handles_.stop.set(); }

  // Runs a session on `socket` on a thread of its own.
  std::future<Status> start(platform::TcpSocket socket, std::string address, bool outbound,
                            bool priority) {
    return std::async(std::launch::async, [this, s = std::move(socket), address, outbound,
                                           priority]() mutable {
      return run_peer_session(std::move(s), address, outbound, priority, config_, handles_);
    });
  }

  bool is_active(const std::string& address) {
    auto guard = handles_.active_peers->mutex.lock();
    return handles_.active_peers->addresses.count(address) > 0;
  }

  VersionMessage peer_version(std::string role = "node") const {
    VersionMessage v;
    v.protocol = kProtocolVersion;
    v.network = config_.network.name;
    v.magic = config_.network.magic;
    v.user_agent = "/scripted:1/";
    v.height = 0;
    v.tip_hash = chain::hash32_to_hex(chain::block_header_hash(builder_.blocks()[0].header));
    v.work = "0";
    v.genesis_hash = v.tip_hash;
    v.node_id = "ffeeddccbbaa99887766554433221100";
    v.role = std::move(role);
    return v;
  }

  test::ChainBuilder builder_;
  config::Config config_;
  storage::testing::TempDir dir_;
  sync::CatchupWriter writer_;
  std::shared_ptr<MemoryPeerRecords> records_ = std::make_shared<MemoryPeerRecords>();
  RecordingDiffusion diffusion_;
  RecordingSave save_;
  MovableClock clock_;
  SessionHandles handles_;
};

// The peer's side of a connection: sends messages and reads the session's answers.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(platform::TcpSocket socket)
      : socket_(std::move(socket)), reader_(new_frame_reader(std::move(socket_.duplicate()).value())) {
    EXPECT_TRUE(reader_.socket().set_receive_timeout(std::chrono::milliseconds(kPeerPatience)).ok());
  }
  ScriptedPeer(ScriptedPeer&&) = default;
  // The reader's second handle would keep the connection open: shut it down.
  ~ScriptedPeer() {
    if (socket_.valid()) hang_up();
  }

  void send(const WireMessage& message) {
    Status sent = serialize_wire_message(socket_, message);
    EXPECT_TRUE(sent.ok()) << sent.error().full_text();
  }

  Result<WireMessage> next() { return read_frame(reader_, 64 << 20); }

  // The kinds of the next `n` messages.
  std::vector<std::string> kinds(size_t n) {
    std::vector<std::string> out;
    for (size_t i = 0; i < n; ++i) {
      auto m = next();
      if (!m.ok()) {
        out.push_back("error: " + m.error().full_text());
        break;
      }
      out.emplace_back(wire_message_type(*m));
    }
    return out;
  }

  // Reads up to and including the first message of `kind`; nothing when the stream ends first.
  std::optional<WireMessage> until(std::string_view kind) {
    for (;;) {
      auto m = next();
      if (!m.ok()) return std::nullopt;
      if (wire_message_type(*m) == kind) return std::move(*m);
    }
  }

  std::string reject_reason() {
    auto m = until("reject");
    return m ? std::get<msg::Reject>(*m).reason : "<no reject>";
  }

  // Whether the session closed the connection (after anything still in flight).
  bool closed() {
    for (;;) {
      auto m = next();
      if (!m.ok()) return m.error().kind() == ErrorKind::kUnexpectedEof;
    }
  }

  // A ping answered by its pong: everything the session sent before it was read.
  bool round_trip(uint64_t nonce) {
    send(msg::Ping{nonce});
    auto pong = until("pong");
    return pong && std::get<msg::Pong>(*pong).nonce == nonce;
  }

  // Ends the connection from this side; the session sees the stream end.
  void hang_up() { (void)socket_.shutdown_both(); }

  platform::TcpSocket socket_;
  FrameReader reader_;
};

// A session and its scripted peer; the peer hangs up first, so the session ends before it is
// waited for.
struct Connection {
  std::future<Status> session;
  ScriptedPeer peer;
};

inline Connection connect_session(SessionNode& node, std::string address, bool outbound = false,
                                  bool priority = false) {
  auto pair = test::loopback_socket_pair();
  auto session = node.start(std::move(pair.a), std::move(address), outbound, priority);
  return Connection{std::move(session), ScriptedPeer(std::move(pair.b))};
}

inline Status finished(std::future<Status>& session) {
  if (session.wait_for(kPeerPatience) != std::future_status::ready) return Error("session still running");
  return session.get();
}

// After the peer hung up the session ends cleanly, or with the reset of a send in flight.
inline bool ended_by_hang_up(std::future<Status>& session) {
  Status ended = finished(session);
  return ended.ok() || is_normal_disconnect(ended.error());
}

}  // namespace orv::p2p::testing
