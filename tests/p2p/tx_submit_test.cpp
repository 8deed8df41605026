/*
 * Runs the transaction submit task against scripted TxReceiver peers and checks the one PeerResult
 * each run delivers, often together with the message types the peer recorded. A run first opens a
 * session with version and submit_tx and waits for a matching acknowledgement. If that session
 * fails, it dials again and sends a plain tx, the legacy path, keeping the first failure in the
 * reason. The last test covers the result channel by itself.
 */
#include "p2p/delivery/tx_submit.h"

#include <gtest/gtest.h>

#include <thread>

#include "chain/genesis.h"
#include "p2p/tx_receiver.h"
#include "storage/data_dir_fixture.h"
#include "support/chain_builder.h"

namespace orv::p2p {
namespace {

using namespace std::chrono_literals;
using storage::testing::TempDir;
using test::TxReceiver;

class TxSubmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = test::delivery_test_config(dir_.path() / "data");
    auto genesis = chain::new_chain_from_genesis(config_);
    ASSERT_TRUE(genesis.ok());
    chain_ = *genesis;
    tx_.version = 1;
    tx_.outputs.push_back({5, {7}});
  }

  // One run against `address` under a context ending `budget` from now.
  PeerResult submit(const std::string& address, std::chrono::nanoseconds budget = 60s) {
    auto [sender, receiver] = PeerResultChannel::make(1);
    // The task gets its own copies of the config, transaction and chain, so a test must change the
    // fixture's members before calling submit.
    TxSubmitTask task{std::make_shared<config::Config>(config_), address, tx_, 850ms, chain_,
                      OperationContext{std::chrono::steady_clock::now() + budget, {}, {}}};
    std::thread thread(submit_transaction_to_peer, std::move(task), std::move(sender));
    // Once the thread has ended its result is already queued, so try_receive needs no wait, and a
    // second result would be found too.
    thread.join();
    std::optional<PeerResult> got = receiver.try_receive();
    EXPECT_TRUE(got.has_value());
    EXPECT_FALSE(receiver.try_receive().has_value()) << "more than one result";
    return got.value_or(PeerResult{});
  }

  TempDir dir_;
  config::Config config_;
  chain::ChainState chain_;
  chain::Transaction tx_;
};

TEST_F(TxSubmitTest, AcknowledgedSessionTakesThePeersAnswerAndSendsNoTx) {
  // Even a rejection is a final answer: none of the three statuses leads to the legacy path.
  for (std::string status : {"already_known", "rejected", "accepted"}) {
    TxReceiver peer([&](const WireMessage& m) { return TxReceiver::ack(m, status); });
    PeerResult r = submit(peer.address());
    EXPECT_EQ(r, (PeerResult{peer.address(), false, "ack", status, 7, std::string(64, 'c'), "fine"}));
    // The peer records on its own thread; waiting for the end of the connection makes the list
    // complete before it is compared.
    ASSERT_TRUE(peer.wait_served(1));
    EXPECT_EQ(peer.received(), (std::vector<std::string>{"version", "submit_tx"}));
  }
}

TEST_F(TxSubmitTest, PeerRequestsAreAnsweredWhileWaiting) {
  // The peer asks first and acknowledges once it has both answers, an ack for another
  // request id first.
  uint64_t request_id = 0;
  // Kept from submit_tx for the later headers message, which carries neither value. Only the
  // peer's thread touches them while the run lasts.
  std::string txid;
  TxReceiver peer([&](const WireMessage& m) -> std::vector<WireMessage> {
    if (const auto* s = std::get_if<msg::SubmitTx>(&m)) {
      request_id = s->request_id;
      const chain::Hash32 id = chain::compute_txid(s->tx);
      txid = hex_encode(id.data(), id.size());
      return {msg::Ping{5}, msg::Inv{1, "x", "y"}, msg::GetHeaders{0}};
    }
    // Headers answer the last of the three requests, so both replies are in by now. The first ack
    // has a foreign request id and says rejected; taking it by mistake would show in the status.
    // The inv draws no reply.
    if (std::holds_alternative<msg::Headers>(m))
      return {msg::TxAck{request_id + 1, txid, "rejected", 1, "", ""},
              msg::TxAck{request_id, txid, "accepted", 1, "", ""}};
    return {};
  });
  PeerResult r = submit(peer.address());
  EXPECT_EQ(r.transport, "ack");
  EXPECT_EQ(r.status, "accepted");
  ASSERT_TRUE(peer.wait_served(1));
  EXPECT_EQ(peer.received(), (std::vector<std::string>{"version", "submit_tx", "pong", "headers"}));
}

TEST_F(TxSubmitTest, RejectedSessionFallsBackToTheLegacyPath) {
  TxReceiver peer([&](const WireMessage& m) -> std::vector<WireMessage> {
    if (std::holds_alternative<msg::SubmitTx>(m)) return {msg::Reject{"tx-submit slots full"}};
    return {};
  });
  PeerResult r = submit(peer.address());
  const chain::Hash32 tip = chain::chain_tip_hash(chain_);
  // The legacy path gets no acknowledgement to quote, so the tip hash is that of our own chain.
  EXPECT_EQ(r, (PeerResult{peer.address(), false, "legacy", "legacy_sent", 0,
                           hex_encode(tip.data(), tip.size()),
                           "peer rejected tx-submit session: tx-submit slots full"}));
  // The fallback uses a second connection, shown by the "|" in the record, and repeats the version
  // exchange before the tx.
  ASSERT_TRUE(peer.wait_served(2));
  EXPECT_EQ(peer.received(),
            (std::vector<std::string>{"version", "submit_tx", "|", "version", "tx"}));
}

TEST_F(TxSubmitTest, AckOfAnotherTransactionIsARejection) {
  TxReceiver peer([&](const WireMessage& m) -> std::vector<WireMessage> {
    const auto* s = std::get_if<msg::SubmitTx>(&m);
    if (s == nullptr) return {};
    // The request id matches but the transaction id does not. That counts as an answer, so there
    // is no fallback, and the peer's "accepted" turns into a rejection whose reason ends with the
    // peer's own text.
    return {msg::TxAck{s->request_id, std::string(64, 'e'), "accepted", 2, "t", "ok"}};
  });
  PeerResult r = submit(peer.address());
  EXPECT_EQ(r.transport, "ack");
  EXPECT_EQ(r.status, "rejected");
  EXPECT_EQ(r.reason, "transaction acknowledgement id mismatch: " + std::string(64, 'e') + "; ok");
}

TEST_F(TxSubmitTest, AckForAnotherRequestIsIgnoredUntilTheDeadline) {
  // The delta of 1 makes the request id of each ack miss by one.
  TxReceiver peer([&](const WireMessage& m) { return TxReceiver::ack(m, "accepted", 1); });
  // The context's deadline cuts the 20 s wait short; the fallback then finds no time left.
  PeerResult r = submit(peer.address(), 1500ms);
  EXPECT_EQ(r.transport, "legacy");
  EXPECT_EQ(r.status, "transport_error");
  // Only the start of the reason is compared, since its end depends on how the fallback ran out of
  // time.
  EXPECT_EQ(r.reason.rfind("transaction acknowledgement timeout; legacy fallback: ", 0), 0u)
      << r.reason;
}

TEST_F(TxSubmitTest, UnreachablePeerNamesTheConnectFailureOfBothPaths) {
  std::string address;
  {
    // The listener closes with this block, leaving an address where nobody accepts.
    auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
    address = listener->local_address()->to_string();
  }
  PeerResult r = submit(address);
  EXPECT_EQ(r.status, "transport_error");
  EXPECT_EQ(r.transport, "legacy");
  EXPECT_EQ(r.reason, "could not connect to " + address + "; legacy fallback: could not connect to " +
                          address);
}

TEST_F(TxSubmitTest, OfficialFlagFollowsTheBootnodes) {
  TxReceiver peer([&](const WireMessage& m) { return TxReceiver::ack(m, "accepted"); });
  // The bootnode has a scheme and the submitted address has none, yet the two must match.
  config_.p2p.bootnodes = {"tcp://" + peer.address()};
  EXPECT_TRUE(submit(peer.address()).official);
}

TEST(PeerResultChannelTest, CountsSendersAndDropsLateResults) {
  auto [sender, receiver] = PeerResultChannel::make(2);
  // A copy counts as a sender of its own, so the channel stays connected until both are reset.
  PeerResultChannel::Sender second = sender;
  EXPECT_TRUE(sender.send(PeerResult{"a"}));
  sender.reset();
  EXPECT_FALSE(receiver.disconnected());
  // The queued result outlives the sender that sent it; the next receive merely times out, as
  // second is still there.
  EXPECT_EQ(receiver.receive_for(1s)->peer, "a");
  EXPECT_FALSE(receiver.receive_for(1ms).has_value());
  second.reset();
  EXPECT_TRUE(receiver.disconnected());

  std::optional<PeerResultChannel::Sender> late;
  {
    auto [s, r] = PeerResultChannel::make(1);
    late.emplace(s);
  }
  // The receiver went with the block above, so the send reports false and the result is dropped.
  EXPECT_FALSE(late->send(PeerResult{"late"}));
}

}  // namespace
}  // namespace orv::p2p
