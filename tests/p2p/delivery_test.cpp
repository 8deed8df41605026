/*
 * Exercises one delivery pass of a transaction to its peers: first the plain rules for counting
 * acknowledgements and spacing retries, then whole passes against scripted receivers on loopback.
 * Most pass tests follow one path: bootnodes go into config_, add_record() writes an outbox with
 * one transaction, the worker runs, and record() reads the outbox back. The record has to be
 * written before a pass whose last argument is true, since such a pass fails when the outbox does
 * not hold its transaction.
 */
#include "p2p/delivery/delivery.h"

#include <gtest/gtest.h>

#include <optional>

#include "p2p/delivery_fixture.h"
#include "p2p/tx_receiver.h"
#include "storage/data_dir_fixture.h"
#include "support/chain_builder.h"
#include "util/clock.h"
#include "util/environment.h"
#include "wallet/outbox.h"

namespace orv::p2p {
namespace {

using namespace std::chrono_literals;
using storage::testing::read_text;
using storage::testing::TempDir;
using test::TxReceiver;

// Handed to the clock fixture, so that expected times are exact sums: a first backoff of 2 s is
// stored as 1'700'000'002.
constexpr int64_t kNow = 1'700'000'000;

// The kind stays "ack" whatever the status, so a rejection has the same shape as an acceptance and
// only the status tells them apart.
PeerResult ack(std::string peer, bool official, std::string status = "accepted") {
  return PeerResult{std::move(peer), official, "ack", std::move(status), 1, "t", ""};
}

// official_attempts is given separately instead of being counted from the results, so that a case
// can have an official destination that returned nothing: one direct ack with a count of 1 is such
// a report.
DeliveryReport report_of(const std::vector<PeerResult>& results, uint64_t official_attempts) {
  DeliveryReport r;
  r.attempts = results.size();
  r.official_attempts = official_attempts;
  for (const PeerResult& p : results) tally_delivery_ack(r, p);
  return r;
}

TEST(DeliveryAckRule, Table) {
  struct Case {
    const char* name;
    std::vector<PeerResult> results;
    uint64_t official_attempts;
    bool acknowledged;
  };
  const std::vector<Case> cases = {
      {"one official ack among rejections",
       {ack("a:1", false, "rejected"), ack("seed:1", true), ack("b:1", false, "rejected")}, 1, true},
      {"two distinct direct acks", {ack("a:1", false), ack("b:1", false, "already_known")}, 1, true},
      {"one direct ack beside official destinations", {ack("a:1", false)}, 1, false},
      {"one direct ack without official destinations", {ack("a:1", false)}, 0, true},
      {"tcp:// duplicates count once", {ack("a:1", false), ack("tcp://a:1", false)}, 1, false},
      {"legacy is no acknowledgement",
       {PeerResult{"a:1", false, "legacy", "legacy_sent", 0, "", ""},
        PeerResult{"b:1", false, "legacy", "legacy_sent", 0, "", ""}},
       0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_delivery_acknowledged(report_of(c.results, c.official_attempts)), c.acknowledged)
        << c.name;
  }
  EXPECT_EQ(count_distinct_acks({ack("a:1", false), ack(" tcp://a:1", true)}, AckClass::kAll), 1u);
  EXPECT_EQ(count_distinct_acks({ack("a:1", false), ack("b:1", true)}, AckClass::kOfficial), 1u);

  // Each result reaches different counters. The transport error is kept in peer_results but is not
  // connected, which leaves a, c and d for 3. "already_confirmed" counts as an acknowledgement as
  // well, while the unknown status "odd" counts as connected only.
  DeliveryReport r = report_of({PeerResult{"a:1", false, "legacy", "legacy_sent", 0, "", ""},
                                PeerResult{"b:1", false, "legacy", "transport_error", 0, "", "x"},
                                ack("c:1", true, "already_confirmed"), ack("d:1", false, "odd")},
                               1);
  EXPECT_EQ(r.connected, 3u);
  EXPECT_EQ(r.legacy_sent, 1u);
  EXPECT_EQ(r.acknowledgements, 1u);
  EXPECT_EQ(r.official_acknowledgements, 1u);
  EXPECT_EQ(r.already_confirmed, 1u);
  EXPECT_EQ(r.peer_results.size(), 4u);
}

// The wait is 2 to the power of q, with q held between 1 and 8: 0 and 1 give 2, 3 gives 8, and 9
// gives 256 like 8. UINT64_MAX shows that the exponent is capped before it is used; a shift that
// wide would be undefined.
TEST(DeliveryBackoff, DoublesFromTwoSecondsUpTo256) {
  const std::vector<std::pair<uint64_t, uint64_t>> table = {
      {0, 2}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {7, 128}, {8, 256}, {9, 256}, {UINT64_MAX, 256}};
  for (auto [q, wait] : table) EXPECT_EQ(delivery_backoff_secs(q), wait) << q;
}

class DeliveryPassTest : public test::DeliveryClockTest {
 protected:
  DeliveryPassTest() : DeliveryClockTest(kNow) {}

  void SetUp() override {
    DeliveryClockTest::SetUp();
    tx_.version = 1;
    tx_.outputs.push_back({5, {7}});
  }

  // Writes the outbox as a file with this one record. delivery_attempts stands for the tries of
  // earlier passes: a pass adds its own to it, and the backoff grows with it.
  void add_record(uint64_t delivery_attempts = 0) {
    wallet::PendingTxRecord r;
    r.tx = tx_;
    r.txid = chain::compute_txid(tx_);
    r.label = "cli-send-orv";
    r.confirmations_required = 2;
    r.delivery_attempts = delivery_attempts;
    ASSERT_TRUE(wallet::save_pending_tx_file(config_, {2, "regtest", {r}}).ok());
  }
  // An outbox that cannot be read or is empty fails the test and yields a blank record, so that
  // the caller's field checks still run without reading past the end.
  wallet::PendingTxRecord record() {
    auto file = wallet::load_pending_tx_file(config_);
    EXPECT_TRUE(file.ok() && file->txs.size() == 1);
    return file.ok() && !file->txs.empty() ? file->txs[0] : wallet::PendingTxRecord{};
  }

  // The transaction add_record() stores. A test that needs one the outbox does not hold copies it
  // and changes the locktime, which gives it another txid.
  chain::Transaction tx_;
};

TEST_F(DeliveryPassTest, ThreeBootnodesAcknowledgeAndTheRecordWaits300s) {
  TxReceiver a([](const WireMessage& m) { return TxReceiver::ack(m, "accepted"); });
  TxReceiver b([](const WireMessage& m) { return TxReceiver::ack(m, "already_known"); });
  TxReceiver c([](const WireMessage& m) { return TxReceiver::ack(m, "accepted"); });
  // Four entries but three destinations: the last is a's address behind a blank, which is trimmed
  // and dropped as a duplicate.
  config_.p2p.bootnodes = {a.address(), "tcp://" + b.address(), c.address(), " " + a.address()};
  // Starting from 5 shows that the pass adds to the stored count: 5 earlier attempts plus 3
  // destinations make the 8 checked below.
  add_record(5);
  auto report = run_tx_submit_worker(config_, tx_, std::nullopt, 16, true);
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_TRUE(is_delivery_acknowledged(*report));
  EXPECT_EQ(report->attempts, 3u);
  EXPECT_EQ(report->official_attempts, 3u);
  EXPECT_FALSE(report->pending_retry);
  // One official ack settles the pass, so how many of the three are in when it ends is left open.
  // The record is therefore compared with the report's own count further down.
  EXPECT_GE(report->official_acknowledgements, 1u);

  wallet::PendingTxRecord r = record();
  EXPECT_EQ(r.delivery_attempts, 8u);
  // An acknowledged pass waits a flat 300 s; the backoff, which would depend on the attempts, is
  // not used.
  EXPECT_EQ(r.next_delivery_retry_unix, static_cast<uint64_t>(kNow + 300));
  EXPECT_EQ(r.delivered_unix, static_cast<uint64_t>(kNow));
  EXPECT_TRUE(r.last_ack_status == "accepted" || r.last_ack_status == "already_known");
  EXPECT_EQ(r.last_ack_height, 7u);
  EXPECT_EQ(r.peer_ack_count, report->acknowledgements);
}

TEST_F(DeliveryPassTest, SilentDestinationsLeaveThePassPendingWithTheFirstBackoff) {
  TxReceiver a([](const WireMessage&) { return std::vector<WireMessage>{}; });
  TxReceiver b([](const WireMessage&) { return std::vector<WireMessage>{}; });
  TxReceiver c([](const WireMessage&) { return std::vector<WireMessage>{}; });
  config_.p2p.bootnodes = {a.address(), b.address(), c.address()};
  add_record();
  // The caller's deadline stands in for the pass's own 30 s.
  Result<DeliveryReport> report = [&] {
    // The scope ends with the lambda, so the 1500 ms bound the worker alone and not the outbox
    // checks after it.
    OperationScope scope(OperationContext{std::chrono::steady_clock::now() + 1500ms, {}, {}});
    return run_tx_submit_worker(config_, tx_, std::nullopt, 16, true);
  }();
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_TRUE(report->pending_retry);
  // A session may end just before the pass or be cut off by it. Either way it is counted once, as
  // a result or as timed out, so only the sum is fixed.
  EXPECT_EQ(report->timed_out + report->peer_results.size(), 3u);
  EXPECT_EQ(report->acknowledgements, 0u);
  wallet::PendingTxRecord r = record();
  EXPECT_EQ(r.last_ack_status, "pending_retry");
  // With no earlier attempts the backoff is at its shortest, 2 s.
  EXPECT_EQ(r.next_delivery_retry_unix, static_cast<uint64_t>(kNow + 2));
  EXPECT_EQ(r.delivered_unix, 0u);
  EXPECT_EQ(r.delivery_attempts, 3u);
}

// The bound of a pass against black holes: the pass deadline (30 s, or the caller's earlier
// one) is the deadline of every wait inside it. The collection waits at most the time left;
// each thread's connect, sends and reads take min(their own timeout, time left) in slices, so
// the 20 s acknowledgement wait and the legacy fallback end with the pass deadline too, and
// joining the threads adds no wait of its own. Here the caller's deadline stands in for the
// 30 s and its first token makes the pass join its threads: every black hole's result shows
// the pass's end cut its session, and none was left running.
TEST_F(DeliveryPassTest, BlackHolePassEndsWithItsDeadlineAndJoinsEveryThread) {
  TxReceiver a([](const WireMessage&) { return std::vector<WireMessage>{}; });
  TxReceiver b([](const WireMessage&) { return std::vector<WireMessage>{}; });
  config_.p2p.bootnodes = {a.address(), b.address()};
  add_record();
  Result<DeliveryReport> report = [&] {
    OperationScope scope(OperationContext{std::chrono::steady_clock::now() + 1500ms, CancelToken(), {}});
    return run_tx_submit_worker(config_, tx_, std::nullopt, 16, true);
  }();
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_TRUE(report->pending_retry);
  EXPECT_EQ(report->acknowledgements, 0u);
  // A joined thread has handed in its result, so exactly two are expected here, where the test
  // before also accepts destinations counted as timed out.
  ASSERT_EQ(report->peer_results.size(), 2u);
  for (const PeerResult& r : report->peer_results) {
    EXPECT_EQ(r.status, "transport_error") << r.peer;
    // Cut at the deadline, by its expiry or by the stop flag the pass sets then; a session
    // that had waited out its own 20 s would have fallen back to the legacy path and sent.
    EXPECT_TRUE(r.reason.find(kOperationDeadlineExpired) != std::string::npos ||
                r.reason.find(kOperationCancelled) != std::string::npos)
        << r.reason;
  }
  EXPECT_EQ(record().next_delivery_retry_unix, static_cast<uint64_t>(kNow + 2));
}

TEST_F(DeliveryPassTest, UnacknowledgedPassWaitsByAttemptsPerDestination) {
  std::string closed;
  {
    // Port 0 lets the system pick a free port. Only the address outlives this block: once the
    // listener is gone the port refuses connections, which gives a quick failure instead of a
    // silent peer.
    auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
    closed = listener->local_address()->to_string();
  }
  config_.p2p.bootnodes = {closed};
  add_record(64);
  auto report = run_tx_submit_worker(config_, tx_, std::nullopt, 16, true);
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  ASSERT_EQ(report->peer_results.size(), 1u);
  EXPECT_EQ(report->peer_results[0].status, "transport_error");
  // A refused connection is a result of its own and must not be counted as a timeout too.
  EXPECT_EQ(report->timed_out, 0u);
  wallet::PendingTxRecord r = record();
  // 64 earlier attempts over one destination: q = 64, the wait stays at 256 s.
  EXPECT_EQ(r.next_delivery_retry_unix, static_cast<uint64_t>(kNow + 256));
  // rfind from position 0 is a test for a prefix; what follows the address may be the system's own
  // error text.
  EXPECT_EQ(r.last_rejection_reason.rfind(closed + ": could not connect to " + closed, 0), 0u)
      << r.last_rejection_reason;
}

TEST_F(DeliveryPassTest, PassesThatSendNothing) {
  // P2P off: persisted as pending with no tip.
  config_.p2p.enabled = false;
  add_record();
  auto off = run_tx_submit_worker(config_, tx_, std::nullopt, 16, true);
  ASSERT_TRUE(off.ok()) << off.error().full_text();
  EXPECT_TRUE(off->pending_retry);
  wallet::PendingTxRecord r = record();
  // Nothing was dialled, so the count stays at 0, yet the retry is scheduled as after a failed
  // pass.
  EXPECT_EQ(r.delivery_attempts, 0u);
  EXPECT_EQ(r.last_ack_status, "pending_retry");
  EXPECT_EQ(r.last_ack_height, 0u);
  EXPECT_EQ(r.last_ack_tip, "");
  EXPECT_EQ(r.next_delivery_retry_unix, static_cast<uint64_t>(kNow + 2));

  // A pool share never touches the outbox.
  chain::Transaction share;
  share.version = chain::kPoolShareTxVersion;
  chain::TxIn in;
  in.previous_output.vout = 4294967295u;
  share.inputs.push_back(in);
  // The whole text is compared before and after, so even a rewrite that changed a single field
  // would show.
  const std::string before = read_text(outbox_path());
  // P2P is on again, so that the empty report comes from the kind of transaction and not from the
  // switch.
  config_.p2p.enabled = true;
  auto shared = run_tx_submit_worker(config_, share, std::nullopt, 16, true);
  ASSERT_TRUE(shared.ok());
  EXPECT_FALSE(shared->pending_retry);
  EXPECT_EQ(shared->attempts, 0u);
  EXPECT_EQ(read_text(outbox_path()), before);

  // No record for a durable pass.
  chain::Transaction other = tx_;
  other.locktime = 9;
  auto missing = run_tx_submit_worker(config_, other, std::nullopt, 16, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full_text(),
            "durable transaction delivery record missing before relay: " +
                hash32_to_hex(chain::compute_txid(other)));
}

TEST_F(DeliveryPassTest, DialListNormalisesDeduplicatesSkipsOwnAndCuts) {
  config_.p2p.bootnodes = {" tcp://10.0.0.1:17444 ", "10.0.0.1:17444", "", config_.p2p.bind,
                           "10.0.0.2:17444", "10.0.0.3:17444"};
  auto list = build_dial_list(config_, 16);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (std::vector<std::string>{"10.0.0.1:17444", "10.0.0.2:17444", "10.0.0.3:17444"}));
  EXPECT_EQ(build_dial_list(config_, 2)->size(), 2u);
  EXPECT_TRUE(is_own_peer_address(config_, "tcp://" + config_.p2p.bind));
  EXPECT_FALSE(is_own_peer_address(config_, "10.0.0.1:17444"));
}

TEST_F(DeliveryPassTest, ExceptAddressRemovesThatDestination) {
  TxReceiver a([](const WireMessage& m) { return TxReceiver::ack(m, "accepted"); });
  TxReceiver b([](const WireMessage& m) { return TxReceiver::ack(m, "accepted"); });
  config_.p2p.bootnodes = {a.address(), b.address()};
  auto report = run_tx_submit_worker(config_, tx_, "tcp://" + a.address(), 16, false);
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_EQ(report->attempts, 1u);
  ASSERT_EQ(report->peer_results.size(), 1u);
  EXPECT_EQ(report->peer_results[0].peer, b.address());
  // A blank exception excludes nobody, so both destinations are tried.
  auto blank = run_tx_submit_worker(config_, tx_, "  ", 16, false);
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->attempts, 2u);
}

TEST_F(DeliveryPassTest, RecordedReasonKeepsTheFirstEight) {
  add_record();
  DeliveryReport report;
  report.attempts = 10;
  // p1 has a blank reason, which takes none of the eight places: p0 and p2 to p8 are kept, and p9
  // is cut.
  for (int i = 0; i < 10; ++i)
    tally_delivery_ack(report, PeerResult{"p" + std::to_string(i), false, "ack", "rejected", 3,
                                          "tip", i == 1 ? " " : "r" + std::to_string(i)});
  ASSERT_TRUE(persist_delivery_report(config_, chain::compute_txid(tx_), 0, 1, "x", report).ok());
  wallet::PendingTxRecord r = record();
  EXPECT_EQ(r.last_rejection_reason, "p0: r0 | p2: r2 | p3: r3 | p4: r4 | p5: r5 | p6: r6 | p7: r7 | p8: r8");
  EXPECT_EQ(r.last_ack_status, "rejected");
  EXPECT_EQ(r.last_ack_height, 3u);

  chain::Transaction gone = tx_;
  gone.locktime = 1;
  auto missing = persist_delivery_report(config_, chain::compute_txid(gone), 0, 1, "x", report);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full_text(),
            "durable transaction delivery record disappeared before report persistence: " +
                hash32_to_hex(chain::compute_txid(gone)));
}

}  // namespace
}  // namespace orv::p2p
