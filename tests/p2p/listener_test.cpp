// The accept loop's normal and priority slots and its capacity, and the outbound worker's
// back-off, against real loopback connections.
#include <gtest/gtest.h>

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

ScriptedPeer dial(const platform::SocketAddress& address) {
  auto socket = platform::TcpSocket::connect(address, kPeerPatience);
  EXPECT_TRUE(socket.ok());
  return ScriptedPeer(std::move(socket).value());
}

TEST(AcceptLoopTest, EightNormalSlotsSixteenPriorityAndThenClosed) {
  SessionNode node(spendable_chain(1));
  node.config_.p2p.max_inbound_peers = 8;
  platform::TcpListener listener = loopback_listener();
  const platform::SocketAddress address = *listener.local_address();
  auto inbound = std::make_shared<std::atomic<uint64_t>>(0);
  auto accept = start_listener(std::move(listener), node.config_, node.handles_, inbound);
  ASSERT_TRUE(accept.ok());

  // One at a time, each opened before the next dials, so slots go in order.
  std::vector<ScriptedPeer> peers;
  for (int i = 0; i < 24; ++i) {
    peers.push_back(dial(address));
    ASSERT_EQ(peers.back().kinds(1), std::vector<std::string>{"version"}) << i;
  }
  EXPECT_EQ(inbound->load(), 24u);
  ScriptedPeer refused = dial(address);
  auto nothing = refused.next();
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().kind(), ErrorKind::kUnexpectedEof);

  // A ping shows the slot: a normal session answers, a priority one wants a submit Version.
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    if (i < 8) {
      EXPECT_TRUE(peers[i].round_trip(i));
    } else {
      peers[i].send(msg::Ping{1});
      EXPECT_EQ(peers[i].reject_reason(),
                "priority inbound slot requires block-submit or tx-submit Version as the first message");
    }
  }
  for (ScriptedPeer& peer : peers) peer.hang_up();
  node.handles_.stop.set();
  accept->join();
  // Each worker lowers the count as its session ends (other tests' background threads may
  // still run, so the workers are not joined here; the test program joins them at exit).
  const auto deadline = std::chrono::steady_clock::now() + kPeerPatience;
  while (inbound->load() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(inbound->load(), 0u);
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
  std::string closed_port;
  {
    platform::TcpListener gone = loopback_listener();
    closed_port = gone.local_address()->to_string();
  }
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
