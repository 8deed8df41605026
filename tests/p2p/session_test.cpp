// Peer sessions against a scripted peer on loopback: the opening, re-announcement, the
// one-session-per-address rule, priority roles and budgets, an ordinary node's move from a
// priority slot to a normal one, what a peer delivered, the submit rate window, self
// connections and the invalid-message score. Deadlines follow a clock the test moves.
#include <gtest/gtest.h>

#include "p2p/transport/handshake.h"
#include "session_fixture.h"

namespace orv::p2p::testing {
namespace {

using namespace std::chrono_literals;
using Kinds = std::vector<std::string>;

// Only a label for the session: the sockets are loopback pairs, so nothing is dialled here.
constexpr const char* kAddress = "10.4.4.4:17000";

// What a normal session sends before it has received anything. Tests read these four first, so
// that later reads start at a known message.
const Kinds kOpening{"version", "get_addr", "get_peer_list", "get_mempool"};

// The session is given the address with its scheme, yet the active set is asked for the bare form:
// the scheme must be stripped before the address is registered.
TEST(PeerSessionTest, OpensAndReannouncesEveryFourSecondsWhileIdle) {
  SessionNode node(spendable_chain(2));
  auto [session, peer] = connect_session(node, std::string("tcp://") + kAddress, false, false);

  EXPECT_EQ(peer.kinds(4), kOpening);
  EXPECT_TRUE(node.is_active(kAddress));

  // Only a read timeout announces now (a message's own announcement could come first).
  node.clock_.advance(4s);
  EXPECT_EQ(peer.kinds(5), (Kinds{"version", "inv", "get_addr", "get_peer_list", "get_mempool"}));
  // Reads away anything still queued, so that the two kinds read further down belong to the new
  // tip.
  ASSERT_TRUE(peer.round_trip(2));

  // A new tip is announced after the next message at once, without the requests.
  ASSERT_TRUE(node.builder_.mine_empty_blocks(1, test::fixed_key(1)).ok());
  {
    // The session thread reads this chain too, so the swap needs the mutex. The inner scope
    // releases it before the Pong is sent; otherwise the session could block on the lock.
    auto guard = node.handles_.peers.live_chain->mutex.lock();
    node.handles_.peers.live_chain->chain = test::in_memory_chain(node.builder_);
  }
  // A Pong draws no answer of its own, so whatever follows it is the announcement.
  peer.send(msg::Pong{7});
  auto kinds = peer.kinds(2);
  EXPECT_EQ(kinds, (Kinds{"version", "inv"}));

  peer.hang_up();
  EXPECT_TRUE(ended_by_hang_up(session));
  // The address is looked up only after the session has finished, because its removal happens on
  // the session's thread.
  EXPECT_FALSE(node.is_active(kAddress));
}

// The first session is outbound and the second inbound, so the rule holds across directions.
// Reading the first opening before starting the second makes sure the first already owns the
// address.
TEST(PeerSessionTest, ASecondSessionForAnActiveAddressLeavesTheFirstAlone) {
  SessionNode node(spendable_chain(1));
  auto first_pair = test::loopback_socket_pair();
  auto first = node.start(std::move(first_pair.a), kAddress, true, false);
  ScriptedPeer first_peer(std::move(first_pair.b));
  EXPECT_EQ(first_peer.kinds(4), kOpening);

  auto second_pair = test::loopback_socket_pair();
  auto second = node.start(std::move(second_pair.a), kAddress, false, false);
  ScriptedPeer second_peer(std::move(second_pair.b));
  // A refused duplicate is not an error: the status is ok, and its peer sees the stream end
  // without a single message, not even a version.
  EXPECT_TRUE(finished(second).ok());
  auto nothing = second_peer.next();
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().kind(), ErrorKind::kUnexpectedEof);

  EXPECT_TRUE(node.is_active(kAddress));  // the refused session did not remove it
  EXPECT_TRUE(first_peer.round_trip(3));
  first_peer.hang_up();
  EXPECT_TRUE(ended_by_hang_up(first));
  EXPECT_FALSE(node.is_active(kAddress));
}

// Each script runs on a priority session; the last message sent draws the reject.
TEST(PrioritySessionTest, RolesAndBudgets) {
  // Supplies spends and a block only; no session runs on it. It is built with the same
  // spendable_chain(14) as the node of each case, so the messages fit those chains.
  SessionNode setup(spendable_chain(14));
  const auto txs = spends(setup.builder_, 3);
  const chain::Block tip = setup.builder_.blocks().back();
  struct Case {
    std::string name;
    std::vector<WireMessage> script;
    std::string reject;
  };
  auto version = [&](std::string role) { return WireMessage{setup.peer_version(std::move(role))}; };
  // The ping and pong between the submits show that other permitted messages do not use up the
  // submission budget. The block case sends the same tip three times, so repeats count as well.
  std::vector<Case> cases = {
      {"third submit_tx", {version("tx-submit"), msg::SubmitTx{1, txs[0]}, msg::Ping{1},
                           msg::SubmitTx{2, txs[1]}, msg::Pong{1}, msg::SubmitTx{3, txs[2]}},
       "priority tx-submit session exceeded its submission budget"},
      {"third submit_block", {version("block-submit"), msg::SubmitBlock{1, tip}, msg::SubmitBlock{2, tip},
                              msg::SubmitBlock{3, tip}},
       "priority block-submit session exceeded its submission budget"},
      {"tx on a block-submit session", {version("block-submit"), msg::Tx{txs[0]}},
       "priority block-submit session received a disallowed message"},
      {"inv on a tx-submit session", {version("tx-submit"), msg::Inv{}},
       "priority tx-submit session received a disallowed message"},
      {"first message a ping", {msg::Ping{1}},
       "priority inbound slot requires block-submit or tx-submit Version as the first message"},
      {"first Version of a node", {version("node")},
       "priority inbound slot requires block-submit or tx-submit Version as the first message"},
  };
  Case flood{"97th message", {version("tx-submit")},
             "priority block-submit session exceeded its message budget"};
  // The Version counts too: 1 + 96 pings makes 97 messages, and the last ping is the one over the
  // budget.
  for (int i = 0; i < 96; ++i) flood.script.push_back(msg::Ping{static_cast<uint64_t>(i)});
  cases.push_back(flood);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionNode node(spendable_chain(14));
    auto [session, peer] = connect_session(node, kAddress, false, true);
    // A priority session opens with its version alone, without the three requests of a normal one.
    EXPECT_EQ(peer.kinds(1), Kinds{"version"});
    for (const WireMessage& m : c.script) peer.send(m);
    // Skips the acks and pongs that earlier messages of the script drew. The session then closes
    // with an ok status: a broken budget is the peer's failing, not a session error.
    EXPECT_EQ(peer.reject_reason(), c.reject);
    EXPECT_TRUE(peer.closed());
    EXPECT_TRUE(finished(session).ok());
  }
}

// A session on a priority slot linked to its slot as the inbound worker links it; the link
// grants a normal slot or not, and counts the asks.
struct LinkedSession {
  // The link is filled in before the thread starts and its callback captures `this`, so the object
  // must stay where it was built until the session has ended.
  LinkedSession(SessionNode& node, bool grant) {
    link.progress = &progress;
    link.take_normal_slot = [this, grant] {
      ++asked;
      return grant;
    };
    auto pair = test::loopback_socket_pair();
    session = std::async(std::launch::async, [&node, this, s = std::move(pair.a)]() mutable {
      return run_peer_session(std::move(s), kAddress, false, true, node.config_, node.handles_, link);
    });
    peer.emplace(std::move(pair.b));
  }
  SessionProgress progress;
  SlotLink link;
  // Raised on the session's thread and read by the test, hence atomic.
  std::atomic<int> asked{0};
  std::future<Status> session;
  // Declared last so that it is destroyed first: its hang-up ends the session, and only then does
  // the future from std::async, whose destructor waits for the thread, go away.
  std::optional<ScriptedPeer> peer;
};

TEST(PrioritySessionTest, AnOrdinaryNodeGoesOnAsANormalSessionWhenItGetsANormalSlot) {
  SessionNode node(spendable_chain(1));
  auto own = local_node_id(node.config_.node.data_dir);
  ASSERT_TRUE(own.ok());
  // Starts from an acceptable Version and changes one field, so that a refusal can be traced to
  // that field.
  auto with = [&](auto change) {
    VersionMessage v = node.peer_version();
    change(v);
    return v;
  };
  struct Case {
    std::string name;
    VersionMessage version;
    bool grant;
    int asked;
    bool normal;
  };
  // The last three would be granted a slot but expect zero asks: an unusable Version is turned
  // away before a normal slot is requested, so none is taken for nothing.
  const std::vector<Case> cases = {
      {"a node granted a slot", node.peer_version("miner"), true, 1, true},
      {"a node refused one", node.peer_version(), false, 1, false},
      {"another network", with([](VersionMessage& v) { v.magic = "0x00000001"; }), true, 0, false},
      {"another protocol", with([](VersionMessage& v) { v.protocol = 1; }), true, 0, false},
      {"this node itself", with([&](VersionMessage& v) { v.node_id = *own; }), true, 0, false},
  };
  // The cases share one node and one address, so each must wait for its session to finish; a
  // session still active would get the next one refused as a duplicate.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedSession s(node, c.grant);
    ScriptedPeer& peer = *s.peer;
    EXPECT_EQ(peer.kinds(1), Kinds{"version"});
    peer.send(c.version);
    if (c.normal) {
      // A normal session's opening requests, then the answer to the Version.
      EXPECT_EQ(peer.kinds(3), (Kinds{"get_addr", "get_peer_list", "get_mempool"}));
      EXPECT_TRUE(peer.until("inv"));
      peer.send(msg::GetAddr{});
      EXPECT_TRUE(peer.until("addr"));
      EXPECT_TRUE(s.progress.handshaken.load());
      EXPECT_TRUE(s.progress.identified.load());
      node.clock_.advance(31s);  // past a priority session's limit
      ASSERT_TRUE(peer.round_trip(1));
      peer.hang_up();
      EXPECT_TRUE(ended_by_hang_up(s.session));
    } else {
      EXPECT_EQ(peer.reject_reason(),
                "priority inbound slot requires block-submit or tx-submit Version as the first message");
      EXPECT_TRUE(peer.closed());
      EXPECT_TRUE(finished(s.session).ok());
    }
    // The session has finished in both branches, so the count is final.
    EXPECT_EQ(s.asked.load(), c.asked);
  }
  // A submitter keeps its priority session and asks for nothing.
  LinkedSession submitter(node, true);
  EXPECT_EQ(submitter.peer->kinds(1), Kinds{"version"});
  submitter.peer->send(node.peer_version("tx-submit"));
  submitter.peer->send(msg::GetAddr{});
  EXPECT_EQ(submitter.peer->reject_reason(), "priority tx-submit session received a disallowed message");
  EXPECT_TRUE(finished(submitter.session).ok());
  EXPECT_EQ(submitter.asked.load(), 0);
}

TEST(PeerSessionTest, WhatThePeerDeliveredIsStampedOnItsProgress) {
  SessionNode node(spendable_chain(12));
  const auto txs = spends(node.builder_, 1);
  // The node copied its chain when it was constructed, so mining on the builder now yields a block
  // the node lacks. The block is empty, which leaves the spend unmined.
  ASSERT_TRUE(node.builder_.mine_empty_blocks(1, test::fixed_key(2)).ok());
  const chain::Block next = node.builder_.blocks().back();  // not in the node's chain yet
  // Declared before the session, so it outlives the thread that writes to it.
  SessionProgress progress;
  auto pair = test::loopback_socket_pair();
  auto session = std::async(std::launch::async, [&, s = std::move(pair.a)]() mutable {
    return run_peer_session(std::move(s), kAddress, false, false, node.config_, node.handles_,
                            SlotLink{&progress, {}});
  });
  ScriptedPeer peer(std::move(pair.b));
  EXPECT_EQ(peer.kinds(4), kOpening);
  peer.send(node.peer_version());
  // Each round trip proves that the messages before it were handled, so the stamps can be read
  // without a race.
  ASSERT_TRUE(peer.round_trip(1));
  EXPECT_EQ(progress.last_block.load(), SessionProgress::kNever);
  EXPECT_EQ(progress.last_tx.load(), SessionProgress::kNever);

  // The test clock stands still between advances, so a stamp can be compared for exact equality.
  const auto stamp = [&] { return node.clock_.now().time_since_epoch().count(); };
  peer.send(msg::Tx{txs[0]});
  ASSERT_TRUE(peer.round_trip(2));
  const int64_t tx_taken = stamp();
  EXPECT_EQ(progress.last_tx.load(), tx_taken);
  EXPECT_EQ(progress.last_block.load(), SessionProgress::kNever);

  node.clock_.advance(5s);
  peer.send(msg::Block{next});
  ASSERT_TRUE(peer.round_trip(3));
  EXPECT_EQ(progress.last_block.load(), stamp());

  // What the node had already is no delivery.
  node.clock_.advance(5s);
  peer.send(msg::Tx{txs[0]});
  peer.send(msg::Block{next});
  ASSERT_TRUE(peer.round_trip(4));
  EXPECT_EQ(progress.last_tx.load(), tx_taken);
  // With the spend taken at t and the block at t+5, the clock now reads t+10; a repeat that was
  // stamped would equal it.
  EXPECT_LT(progress.last_block.load(), stamp());
  peer.hang_up();
  EXPECT_TRUE(ended_by_hang_up(session));
}

// Two limits are covered: 3 s for the first message and 30 s for the whole session. Both are
// counted from the session's own start, since the second session begins with the clock already
// moved by 3 s. Running out of time gives an ok status.
TEST(PrioritySessionTest, DeadlinesEndSilentAndLingeringSessions) {
  SessionNode node(spendable_chain(1));
  {
    auto [session, silent] = connect_session(node, "10.0.0.1:1", false, true);
    EXPECT_EQ(silent.kinds(1), Kinds{"version"});
    node.clock_.advance(3s);
    EXPECT_TRUE(silent.closed());
    EXPECT_TRUE(finished(session).ok());
  }
  {
    auto [session, pinging] = connect_session(node, "10.0.0.2:1", false, true);
    EXPECT_EQ(pinging.kinds(1), Kinds{"version"});
    pinging.send(node.peer_version("tx-submit"));
    node.clock_.advance(29s);
    ASSERT_TRUE(pinging.round_trip(1));  // past 3 s with its first message: still open
    // 29 s + 1 s reaches the limit exactly, and reaching it is enough to close, even for a peer
    // that was active a moment ago.
    node.clock_.advance(1s);
    EXPECT_TRUE(pinging.closed());
    EXPECT_TRUE(finished(session).ok());
  }
}

TEST(PeerSessionTest, AnInboundPeerWithoutAVersionIsClosedAtTheHandshakeDeadline) {
  SessionNode node(spendable_chain(1));
  // Silent, and talking without a Version: both are closed once 10 s passed.
  {
    auto [session, silent] = connect_session(node, "10.0.0.1:1");
    EXPECT_EQ(silent.kinds(4), kOpening);
    node.clock_.advance(9s);
    ASSERT_TRUE(silent.round_trip(1));  // within the deadline: open
    // 9 s + 1 s: the deadline is inclusive, and the answered ping did not extend it.
    node.clock_.advance(1s);
    EXPECT_TRUE(silent.closed());
    EXPECT_TRUE(finished(session).ok());
  }
  {
    auto [session, pinging] = connect_session(node, "10.0.0.2:1");
    EXPECT_EQ(pinging.kinds(4), kOpening);
    // Time is already up when the ping arrives, so the message does not rescue the session.
    node.clock_.advance(10s);
    pinging.send(msg::Ping{5});
    EXPECT_TRUE(pinging.closed());
    EXPECT_TRUE(finished(session).ok());
  }
  // With its Version in, an inbound peer stays; an outbound one is not held to the deadline.
  for (bool outbound : {false, true}) {
    SCOPED_TRACE(outbound);
    SessionProgress progress;
    auto pair = test::loopback_socket_pair();
    const std::string address = outbound ? "10.0.0.3:1" : "10.0.0.4:1";
    auto session = std::async(std::launch::async, [&, s = std::move(pair.a)]() mutable {
      return run_peer_session(std::move(s), address, outbound, false, node.config_, node.handles_,
                              SlotLink{&progress, {}});
    });
    ScriptedPeer peer(std::move(pair.b));
    EXPECT_EQ(peer.kinds(4), kOpening);
    // The outbound peer stays without a Version on purpose; both progress flags must then remain
    // false while its session lives on.
    if (!outbound) peer.send(node.peer_version());
    ASSERT_TRUE(peer.round_trip(1));
    EXPECT_EQ(progress.handshaken.load(), !outbound);
    EXPECT_EQ(progress.identified.load(), !outbound);
    // One second past the 10 s that closed the sessions above.
    node.clock_.advance(11s);
    ASSERT_TRUE(peer.round_trip(2));
    peer.hang_up();
    EXPECT_TRUE(ended_by_hang_up(session));
  }
}

TEST(PeerSessionTest, SubmitTxRateWindowRejectsThe17thAndReopensAfterTenSeconds) {
  SessionNode node(spendable_chain(27));
  const auto txs = spends(node.builder_, 17);
  auto [session, peer] = connect_session(node, kAddress, false, false);
  EXPECT_EQ(peer.kinds(4), kOpening);
  // Needed for more than the role: without a Version, the 10 s advance further down would run into
  // the handshake deadline and close this inbound session.
  peer.send(node.peer_version("tx-submit"));

  // The clock does not move during the loop, so all 17 fall into one window: ids 0 to 15 are
  // acknowledged and id 16 is refused.
  for (uint64_t i = 0; i < 17; ++i) peer.send(msg::SubmitTx{i, txs[i]});
  int acks = 0;
  for (;;) {
    auto m = peer.next();
    ASSERT_TRUE(m.ok());
    if (std::holds_alternative<msg::TxAck>(*m)) ++acks;
    if (auto* reject = std::get_if<msg::Reject>(&*m)) {
      EXPECT_EQ(reject->reason, kSubmitTxRateLimited);
      break;
    }
  }
  EXPECT_EQ(acks, 16);
  // A rate-limited submit costs the peer only that message, not the connection.
  ASSERT_TRUE(peer.round_trip(1));  // the session goes on

  node.clock_.advance(10s);
  peer.send(msg::SubmitTx{17, txs[16]});  // the dropped one, now within a new window
  auto ack = peer.until("tx_ack");
  ASSERT_TRUE(ack);
  EXPECT_EQ(std::get<msg::TxAck>(*ack).request_id, 17u);  // handled, not rate limited
  peer.hang_up();
  EXPECT_TRUE(ended_by_hang_up(session));
}

TEST(PeerSessionTest, AVersionWithTheOwnNodeIdEndsTheSessionAndForgetsTheAlias) {
  SessionNode node(spendable_chain(1));
  {
    auto guard = node.handles_.peers.peer_set->mutex.lock();
    // Put in beforehand so that the final check can see the session take it out again.
    node.handles_.peers.peer_set->addresses.insert(kAddress);
  }
  auto own = local_node_id(node.config_.node.data_dir);
  ASSERT_TRUE(own.ok());
  auto [session, peer] = connect_session(node, kAddress, true, false);
  VersionMessage mirror = node.peer_version();
  mirror.node_id = *own;
  peer.send(mirror);
  EXPECT_EQ(peer.reject_reason(), kSelfConnectionRejected);
  EXPECT_TRUE(peer.closed());
  // Unlike a priority refusal, which ends with an ok status, a self connection comes back to the
  // caller as an error naming the alias.
  Status ended = finished(session);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().full_text(), std::string("self connection rejected for peer alias ") + kAddress);
  EXPECT_TRUE(is_quarantined_self_alias(node.config_, kAddress));
  EXPECT_TRUE(node.handles_.peers.peer_set->addresses.empty());
}

TEST(PeerSessionTest, DispatcherErrorsAreRejectedUntilTheScoreReachesTheLimit) {
  for (uint32_t limit : {1u, 3u}) {
    SCOPED_TRACE(limit);
    SessionNode node(spendable_chain(1));
    // Set before the session starts, as the session runs on this config from another thread.
    node.config_.p2p.max_peer_errors = limit;
    auto [session, peer] = connect_session(node, kAddress, false, false);
    VersionMessage old = node.peer_version();
    old.protocol = 1;
    // Runs limit - 1 times: not at all for 1, where the first error already ends the session, and
    // twice for 3, where the third does. The error that reaches the limit still gets its reject
    // before the close.
    for (uint32_t i = 1; i < limit; ++i) {
      peer.send(old);
      EXPECT_EQ(peer.reject_reason(), "unsupported protocol 1");
      ASSERT_TRUE(peer.round_trip(i));  // still open below the limit
    }
    peer.send(old);
    EXPECT_EQ(peer.reject_reason(), "unsupported protocol 1");
    EXPECT_TRUE(peer.closed());
    Status ended = finished(session);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().full_text(), kInvalidScoreExceeded);
  }
}

TEST(PeerSessionTest, AStopEndsAnIdleSessionQuietly) {
  SessionNode node(spendable_chain(1));
  auto [session, peer] = connect_session(node, kAddress, false, false);
  EXPECT_EQ(peer.kinds(4), kOpening);
  // The peer stays connected and silent, so the session has to notice the stop by itself rather
  // than on an incoming message or a hang-up.
  node.handles_.stop.set();
  EXPECT_TRUE(finished(session).ok());
  EXPECT_TRUE(peer.closed());
  EXPECT_FALSE(node.is_active(kAddress));
}

}  // namespace
}  // namespace orv::p2p::testing
