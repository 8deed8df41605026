// The accept loop's normal and priority slots and its capacity, and the outbound worker's
// back-off, against real loopback connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <new>

#include "p2p/session/listener.h"
#include "session_fixture.h"

namespace orv::p2p::testing {
namespace {

using namespace std::chrono_literals;

platform::TcpListener loopback_listener() {
  auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
  EXPECT_TRUE(listener.ok());
  return std::move(listener).value();
}

// A loopback address nobody listens on (a moment ago somebody did).
std::string closed_loopback_address() {
  platform::TcpListener gone = loopback_listener();
  return gone.local_address()->to_string();
}

// A connection from `source` (a loopback address of its own) to `to`.
platform::TcpSocket connect_from(const char* source, const platform::SocketAddress& to) {
  platform::TcpSocket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  EXPECT_EQ(::inet_pton(AF_INET, source, &from.sin_addr), 1);
  EXPECT_EQ(::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&from), sizeof from), 0) << source;
  EXPECT_EQ(::connect(socket.fd(), to.native(), to.native_size()), 0);
  return socket;
}

// Admitted connections get the node's Version first; refused ones are closed at once.
bool admitted(ScriptedPeer& peer) { return peer.kinds(1) == std::vector<std::string>{"version"}; }

class RunningListener {
 public:
  explicit RunningListener(SessionNode& node) : node_(node) {
    platform::TcpListener listener = loopback_listener();
    address = *listener.local_address();
    listener_fd = listener.fd();
    auto started = start_listener(std::move(listener), node.config_, node.handles_, inbound);
    EXPECT_TRUE(started.ok());
    if (started.ok()) thread_ = std::move(started).value();
  }
  ~RunningListener() {
    node_.handles_.stop.set();
    if (thread_.joinable()) thread_.join();
  }
  ScriptedPeer dial_from(const char* source = "127.0.0.1") { return ScriptedPeer(connect_from(source, address)); }
  // `n` connections from `source`, each admitted before the next dials.
  std::vector<ScriptedPeer> admitted_peers(int n, const char* source = "127.0.0.1") {
    std::vector<ScriptedPeer> peers;
    for (int i = 0; i < n; ++i) {
      peers.push_back(dial_from(source));
      EXPECT_TRUE(admitted(peers.back())) << i;
    }
    return peers;
  }

  // Until the workers lowered the count to `count` (other tests' background threads may
  // still run, so the workers are not joined here; the test program joins them at exit).
  bool settles_at(uint64_t count) {
    const auto deadline = std::chrono::steady_clock::now() + kPeerPatience;
    while (inbound->load() != count && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return inbound->load() == count;
  }

  platform::SocketAddress address;
  int listener_fd = -1;
  std::shared_ptr<std::atomic<uint64_t>> inbound = std::make_shared<std::atomic<uint64_t>>(0);

 private:
  SessionNode& node_;
  std::thread thread_;
};

TEST(AcceptLoopTest, EightNormalSlotsSixteenPriorityAndThenClosed) {
  SessionNode node(spendable_chain(1));
  node.config_.p2p.max_inbound_peers = 8;
  node.config_.p2p.max_inbound_per_address = 32;
  RunningListener listener(node);
  // Switched to non-blocking, so that no accept can hold the loop.
  EXPECT_TRUE(::fcntl(listener.listener_fd, F_GETFL) & O_NONBLOCK);

  // One at a time, each handshaken before the next dials, so slots go in order and none is
  // given up to a newcomer.
  std::vector<ScriptedPeer> peers;
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    peers.push_back(listener.dial_from());
    ASSERT_TRUE(admitted(peers.back()));
    peers.back().send(node.peer_version(i < 8 ? "node" : "tx-submit"));
    ASSERT_TRUE(peers.back().round_trip(i));
  }
  EXPECT_EQ(listener.inbound->load(), 24u);
  ScriptedPeer refused = listener.dial_from();
  auto nothing = refused.next();
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().kind(), ErrorKind::kUnexpectedEof);

  // get_addr shows the slot: a normal session answers, a priority one refuses it.
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    peers[i].send(msg::GetAddr{});
    if (i < 8) {
      EXPECT_TRUE(peers[i].until("addr"));
    } else {
      EXPECT_EQ(peers[i].reject_reason(), "priority tx-submit session received a disallowed message");
    }
  }
  for (ScriptedPeer& peer : peers) peer.hang_up();
  EXPECT_TRUE(listener.settles_at(0));
}

TEST(AcceptLoopTest, AConnectionResetWhileWaitingDoesNotPauseTheLoop) {
  SessionNode node(spendable_chain(1));
  platform::TcpListener listener = loopback_listener();
  const platform::SocketAddress address = *listener.local_address();
  {
    // Waiting to be accepted when its reset arrives.
    platform::TcpSocket gone(connect_from("127.0.0.1", address));
    const linger abort_on_close{1, 0};
    ASSERT_EQ(::setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
  }
  auto inbound = std::make_shared<std::atomic<uint64_t>>(0);
  ::testing::internal::CaptureStderr();
  auto accept = start_listener(std::move(listener), node.config_, node.handles_, inbound);
  ASSERT_TRUE(accept.ok());
  ScriptedPeer honest(connect_from("127.0.0.1", address));
  EXPECT_TRUE(admitted(honest));
  node.handles_.stop.set();
  accept->join();
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed.find("p2p accept error"), std::string::npos) << printed;
}

TEST(AcceptLoopTest, SilentReadersGiveWayToAnHonestPeer) {
  SessionNode node(spendable_chain(1));
  node.config_.p2p.max_inbound_peers = 8;
  node.config_.p2p.max_inbound_per_address = 64;
  RunningListener listener(node);

  // Every slot taken by connections that read and never send.
  std::vector<ScriptedPeer> silent = listener.admitted_peers(24);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ScriptedPeer honest = listener.dial_from();
    ASSERT_TRUE(admitted(honest));
    honest.send(node.peer_version());
    // A normal session: a priority one would refuse a node's Version.
    EXPECT_TRUE(honest.round_trip(1));
    // The oldest silent one gave up its slot.
    EXPECT_TRUE(silent[i].closed());
  }
  for (ScriptedPeer& peer : silent) peer.hang_up();
}

TEST(AcceptLoopTest, IdleHandshakenPeersGiveWayToOrdinaryNodesAndADelivererStays) {
  SessionNode node(spendable_chain(12));
  node.config_.p2p.max_inbound_peers = 8;
  node.config_.p2p.max_inbound_per_address = 64;
  const auto txs = spends(node.builder_, 1);
  RunningListener listener(node);

  // Every normal slot held by a peer that introduced itself and then only reads; the sixth
  // brought a transaction. A second passes between the steps, so that each was last heard
  // from at its own time.
  std::vector<ScriptedPeer> held = listener.admitted_peers(8);
  for (size_t i = 0; i < held.size(); ++i) {
    held[i].send(node.peer_version());
    ASSERT_TRUE(held[i].round_trip(i));
    node.clock_.advance(1s);
  }
  held[5].send(msg::Tx{txs[0]});
  ASSERT_TRUE(held[5].round_trip(100));

  // Each ordinary newcomer lands on a priority slot and moves to a normal one: a priority
  // session would refuse its Version and would not ask for addresses.
  std::vector<ScriptedPeer> newcomers;
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    node.clock_.advance(1s);
    newcomers.push_back(listener.dial_from());
    ScriptedPeer& newcomer = newcomers.back();
    ASSERT_TRUE(admitted(newcomer));
    newcomer.send(node.peer_version());
    EXPECT_TRUE(newcomer.until("get_addr"));
    EXPECT_TRUE(newcomer.round_trip(200 + i));
  }
  // The deliverer and the two longest connected kept their slots; the five other readers lost
  // theirs, and the newcomers pushed out one another after that.
  for (size_t i : {0, 1, 5}) EXPECT_TRUE(held[i].round_trip(300 + i)) << i;
  for (size_t i : {2, 3, 4, 6, 7}) EXPECT_TRUE(held[i].closed()) << i;
  size_t newcomers_open = 0;
  for (ScriptedPeer& newcomer : newcomers) {
    newcomer.send(msg::Ping{400});
    if (newcomer.until("pong")) ++newcomers_open;
  }
  EXPECT_EQ(newcomers_open, 5u);
  for (ScriptedPeer& peer : held) peer.hang_up();
  for (ScriptedPeer& peer : newcomers) peer.hang_up();
  EXPECT_TRUE(listener.settles_at(0));
}

TEST(AcceptLoopTest, OneAddressHoldsAtMostItsCap) {
  SessionNode node(spendable_chain(1));
  node.config_.p2p.max_inbound_peers = 8;
  node.config_.p2p.max_inbound_per_address = 2;
  RunningListener listener(node);

  std::vector<ScriptedPeer> held = listener.admitted_peers(2, "127.0.0.3");
  ScriptedPeer third = listener.dial_from("127.0.0.3");
  EXPECT_TRUE(third.closed());
  ScriptedPeer other = listener.dial_from("127.0.0.4");
  EXPECT_TRUE(admitted(other));

  // A freed place is taken again.
  held[0].hang_up();
  ASSERT_TRUE(listener.settles_at(2));
  ScriptedPeer again = listener.dial_from("127.0.0.3");
  EXPECT_TRUE(admitted(again));
}

// A peer book that runs out of memory when a peer is recorded.
class ExhaustedRecords final : public PeerRecords {
 public:
  Status save_peer_book(const config::Config&, const std::vector<std::string>&,
                        const std::vector<std::string>&) override {
    return {};
  }
  Result<std::vector<P2PObservedPeer>> registry(const config::Config&) override { return std::vector<P2PObservedPeer>{}; }
  Status merge_into_registry(const config::Config&, P2PObservedPeer, const RegistrySource&) override {
    throw std::bad_alloc();
  }
  bool is_own_peer_address(const config::Config&, std::string_view) override { return false; }
  PoisonMutex& registry_mutex() override { return mutex_; }

 private:
  PoisonMutex mutex_{"peer registry write"};
};

TEST(AcceptLoopTest, ASessionEndedByAnExceptionGivesItsSlotBack) {
  SessionNode node(spendable_chain(1));
  node.config_.p2p.max_inbound_peers = 1;
  node.handles_.peers.records = std::make_shared<ExhaustedRecords>();
  RunningListener listener(node);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ScriptedPeer peer = listener.dial_from();
    ASSERT_TRUE(admitted(peer));
    peer.send(node.peer_version());
    EXPECT_TRUE(peer.closed());
    ASSERT_TRUE(listener.settles_at(0));
  }
  // The one normal slot is free: a ping is answered, not refused as in a priority slot.
  ScriptedPeer peer = listener.dial_from();
  ASSERT_TRUE(admitted(peer));
  EXPECT_TRUE(peer.round_trip(9));
}

TEST(AcceptLoopTest, CapacityIsTheNormalSlotsPlusSixteenSaturating) {
  config::Config config;
  config.p2p.max_inbound_peers = 0;
  EXPECT_EQ(inbound_capacity(config), 16u);
  config.p2p.max_inbound_peers = UINT64_MAX - 3;
  EXPECT_EQ(inbound_capacity(config), UINT64_MAX);
}

struct OutboundRun {
  std::shared_ptr<DialStates> states = std::make_shared<DialStates>();
  std::shared_ptr<std::atomic<uint64_t>> outbound = std::make_shared<std::atomic<uint64_t>>(1);

  void mark_in_flight(const std::string& address, uint32_t failures, MonotonicInstant now) {
    auto guard = states->mutex.lock();
    states->entries[address] = DialState{now, failures, true};
  }
  DialState state(const std::string& address) {
    auto guard = states->mutex.lock();
    return states->entries.at(address);
  }
};

TEST(OutboundWorkerTest, FailedAndShortSessionsBackOffAndALongOneResets) {
  SessionNode node(spendable_chain(1));
  OutboundRun run;

  // Nobody listens: a failed connect.
  const std::string closed_port = closed_loopback_address();
  run.mark_in_flight(closed_port, 0, node.clock_.now());
  run_outbound_worker(closed_port, node.config_, node.handles_, *run.states, *run.outbound);
  DialState failed = run.state(closed_port);
  EXPECT_FALSE(failed.in_flight);
  EXPECT_EQ(failed.failures, 1u);
  EXPECT_EQ(failed.next_attempt, node.clock_.now() + 2s);
  EXPECT_EQ(run.outbound->load(), 0u);

  // A session of 3 s counts as a failure; one of 5 s resets the count.
  struct Case {
    std::chrono::seconds lasted;
    uint32_t failures_before;
    uint32_t failures_after;
    std::chrono::seconds next;
  };
  for (const Case& c : {Case{3s, 3, 4, 16s}, Case{3s, 7, 8, 32s}, Case{5s, 4, 0, 2s}}) {
    SCOPED_TRACE(c.lasted.count());
    platform::TcpListener listener = loopback_listener();
    const std::string address = listener.local_address()->to_string();
    run.outbound->store(1);
    run.mark_in_flight(address, c.failures_before, node.clock_.now());
    std::thread worker([&] {
      run_outbound_worker(address, node.config_, node.handles_, *run.states, *run.outbound);
    });
    auto accepted = listener.accept();
    ASSERT_TRUE(accepted.ok());
    ScriptedPeer peer(std::move(accepted).value());
    EXPECT_EQ(peer.kinds(1), std::vector<std::string>{"version"});
    node.clock_.advance(c.lasted);
    peer.hang_up();
    worker.join();
    DialState after = run.state(address);
    EXPECT_FALSE(after.in_flight);
    EXPECT_EQ(after.failures, c.failures_after);
    EXPECT_EQ(after.next_attempt, node.clock_.now() + c.next);
    EXPECT_EQ(run.outbound->load(), 0u);
  }
}

TEST(OutboundWorkerTest, ASessionEndedByAnExceptionStillEndsTheDial) {
  SessionNode node(spendable_chain(1));
  node.handles_.peers.records = std::make_shared<ExhaustedRecords>();
  OutboundRun run;
  platform::TcpListener listener = loopback_listener();
  const std::string address = listener.local_address()->to_string();
  run.mark_in_flight(address, 0, node.clock_.now());
  std::atomic<bool> thrown{false};
  std::thread worker([&] {
    try {
      run_outbound_worker(address, node.config_, node.handles_, *run.states, *run.outbound);
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
  });
  auto accepted = listener.accept();
  ASSERT_TRUE(accepted.ok());
  ScriptedPeer peer(std::move(accepted).value());
  EXPECT_EQ(peer.kinds(1), std::vector<std::string>{"version"});
  peer.send(node.peer_version());
  worker.join();
  EXPECT_TRUE(thrown);
  const DialState after = run.state(address);
  EXPECT_FALSE(after.in_flight);
  EXPECT_EQ(after.failures, 1u);
  EXPECT_EQ(run.outbound->load(), 0u);
}

TEST(OutboundWorkerTest, APoisonedDialStateIsReportedAndTheDialStillEnds) {
  SessionNode node(spendable_chain(1));
  OutboundRun run;
  const std::string closed_port = closed_loopback_address();
  run.mark_in_flight(closed_port, 0, node.clock_.now());
  run.states->mutex.lock().value().poison();

  ::testing::internal::CaptureStderr();
  run_outbound_worker(closed_port, node.config_, node.handles_, *run.states, *run.outbound);
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("dial state mutex poisoned"), std::string::npos) << printed;
  const DialState after = run.state(closed_port);  // the lock is usable again
  EXPECT_FALSE(after.in_flight);
  EXPECT_EQ(after.failures, 1u);
  EXPECT_EQ(run.outbound->load(), 0u);
}

TEST(SessionWorkerTest, BackoffAndNormalDisconnects) {
  const std::pair<uint32_t, int> backoff[] = {{0, 1}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 32}, {6, 32}, {UINT32_MAX, 32}};
  for (auto [failures, seconds] : backoff) EXPECT_EQ(dial_backoff(failures).count(), seconds) << failures;

  const std::pair<Error, bool> endings[] = {
      {Error("peer closed", ErrorKind::kUnexpectedEof), true},
      {Error("read frame").caused_by(Error("Connection Reset (os error 104)")), true},
      {Error("connection was aborted (os error 32)"), true},
      {Error("os error 10053"), true},
      {Error("Unexpected EOF"), true},
      {Error("expected value at line 1 column 1"), true},
      {Error("peer exceeded invalid-message score"), false},
      {Error("message too large"), false},
  };
  for (const auto& [error, normal] : endings) EXPECT_EQ(is_normal_disconnect(error), normal) << error.full_text();
}

}  // namespace
}  // namespace orv::p2p::testing
