/*
 * Checks how outgoing transactions are recorded in a pending file, passed to peers and kept until
 * the chain confirms them. Direct delivery writes the record first, then tries the network and
 * prints one line on the outcome. Reconciliation compares the file with chain and mempool, drops
 * what is finished and offers the rest again; a worker turn reconciles first and then passes the
 * records that are due. Chains are built in memory, the wall clock stands still at kNow, and the
 * worker's sleeps, monotonic time and network pass are hooks. Most results are read back from
 * disk, so the tests judge what was really stored.
 */
#include "p2p/delivery/delivery_outbox.h"

#include <gtest/gtest.h>

#include <optional>

#include "p2p/delivery_fixture.h"
#include "p2p/tx_receiver.h"
#include "records/hashing.h"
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
using storage::testing::write_text;
using test::TxReceiver;
using wallet::PendingTxFile;
using wallet::PendingTxRecord;

// The wall clock never moves in these tests, so expected times are plain offsets from this value.
constexpr int64_t kNow = 1'700'000'000;

// Copies blocks and outputs, so mining on in the builder does not change a state taken earlier; a
// test must call this again to see new blocks. The mempool is not taken over and starts empty.
chain::ChainState chain_from(const test::ChainBuilder& builder) {
  chain::ChainState chain;
  chain.network = builder.config().network.name;
  chain.blocks = std::make_shared<std::vector<chain::Block>>(builder.blocks());
  chain.utxos = std::make_shared<chain::UtxoSet>(builder.utxos());
  return chain;
}

// A transaction no chain holds; `n` makes it unique.
chain::Transaction loose_tx(uint32_t n) {
  chain::Transaction tx;
  tx.version = 1;
  tx.locktime = n;
  tx.outputs.push_back({5, {7}});
  return tx;
}

// A share spends no real output: its one input points at the null outpoint. The version is what
// the delivery code can tell it by.
chain::Transaction pool_share() {
  chain::Transaction share;
  share.version = chain::kPoolShareTxVersion;
  share.inputs.push_back(chain::TxIn{chain::OutPoint::null(), {}, 0xFFFFFFFF});
  return share;
}

// The retry time keeps its default, which counts as due at once. Two required confirmations are
// what the retirement tests below count on.
PendingTxRecord record_of(const chain::Transaction& tx, uint64_t created_unix = kNow) {
  PendingTxRecord r;
  r.tx = tx;
  r.txid = chain::compute_txid(tx);
  r.label = "cli-send-orv";
  r.created_unix = created_unix;
  r.confirmations_required = 2;
  return r;
}

class DurableDeliveryTest : public test::DeliveryClockTest {
 protected:
  DurableDeliveryTest() : DeliveryClockTest(kNow) {}

  void SetUp() override {
    // The base goes first because it builds the configuration and installs the held clock.
    DeliveryClockTest::SetUp();
    set_delivery_line_sink_for_tests([this](std::string_view line) {
      std::lock_guard lock(lines_mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it has to be removed before the fixture is destroyed.
    set_delivery_line_sink_for_tests(nullptr);
    DeliveryClockTest::TearDown();
  }
  std::vector<std::string> lines() {
    // Returns a copy made under the lock, so the caller can walk the lines while the sink stays
    // free to add more.
    std::lock_guard lock(lines_mutex_);
    return lines_;
  }
  PendingTxFile outbox() {
    auto file = wallet::load_pending_tx_file(config_);
    EXPECT_TRUE(file.ok()) << file.error().full_text();
    // A failed load is reported and then yields an empty file, so the test goes on without
    // dereferencing an error.
    return file.ok() ? *file : PendingTxFile{};
  }
  void save(const PendingTxFile& file) {
    // A failed ASSERT leaves this helper only; the calling test is marked as failed but runs on.
    ASSERT_TRUE(wallet::save_pending_tx_file(config_, file).ok());
  }
  // A chain whose block 1 holds `tx` and whose tip is `tip` (at least 1).
  chain::ChainState chain_holding(const chain::Transaction& tx, uint32_t tip) {
    test::ChainBuilder builder(config_);
    builder.pay_coinbase_to(test::fixed_key(1));
    builder.add_transaction(tx);
    EXPECT_TRUE(builder.mine_block().ok());
    // The subtraction is unsigned: tip 1 mines nothing more, tip 3 mines two blocks, and tip 0
    // would wrap round to 4294967295.
    EXPECT_TRUE(builder.mine_empty_blocks(tip - 1, test::fixed_key(1)).ok());
    return chain_from(builder);
  }

  std::mutex lines_mutex_;
  std::vector<std::string> lines_;
};

TEST_F(DurableDeliveryTest, ConfirmationsCountFromBlockOneUp) {
  test::ChainBuilder builder(config_);
  builder.pay_coinbase_to(test::fixed_key(1));
  ASSERT_TRUE(builder.mine_empty_blocks(3, test::fixed_key(1)).ok());
  const chain::ChainState chain = chain_from(builder);
  const chain::Hash32 genesis_coinbase = chain::compute_txid((*chain.blocks)[0].transactions[0]);
  const chain::Hash32 second = chain::compute_txid((*chain.blocks)[2].transactions[0]);
  const chain::Hash32 missing = chain::compute_txid(loose_tx(1));
  // The genesis coinbase is in the chain, yet block 0 is not searched, so it counts as not found.
  EXPECT_EQ(find_transaction_confirmations(chain, genesis_coinbase), std::nullopt);
  // Block 2 under a tip of 3 has 3 - 2 + 1 = 2 confirmations.
  EXPECT_EQ(find_transaction_confirmations(chain, second), (TxConfirmation{2, 2}));
  // A missing and a repeated id show that the answers keep the order and number of the questions,
  // with an empty entry for what was not found.
  const std::vector<chain::Hash32> ids = {missing, second, second};
  const auto many = find_transaction_confirmations(chain, ids);
  EXPECT_EQ(many, (std::vector<std::optional<TxConfirmation>>{
                      std::nullopt, TxConfirmation{2, 2}, TxConfirmation{2, 2}}));
}

TEST_F(DurableDeliveryTest, RecordsFirstThenPassesAndPrintsTheAcknowledgement) {
  TxReceiver a([](const WireMessage& m) { return TxReceiver::ack(m, "accepted"); });
  TxReceiver b([](const WireMessage& m) { return TxReceiver::ack(m, "accepted"); });
  TxReceiver c([](const WireMessage& m) { return TxReceiver::ack(m, "accepted"); });
  config_.p2p.bootnodes = {a.address(), b.address(), c.address()};
  const chain::ChainState chain = chain_holding(loose_tx(99), 3);
  auto count = deliver_transaction_durably(config_, chain, loose_tx(1), "cli-send-orv");
  ASSERT_TRUE(count.ok()) << count.error().full_text();
  // How many of the three receivers get to acknowledge is left open; the printed line must only
  // show the same number as the returned one.
  EXPECT_GE(*count, 1u);

  PendingTxFile file = outbox();
  ASSERT_EQ(file.txs.size(), 1u);
  const PendingTxRecord& r = file.txs[0];
  EXPECT_EQ(r.label, "cli-send-orv");
  EXPECT_EQ(r.created_height, 3u);
  EXPECT_EQ(r.created_unix, static_cast<uint64_t>(kNow));
  EXPECT_EQ(r.confirmations_required, 2u);
  // An acknowledgement is not a confirmation: the record stays and is due again after 300 s.
  EXPECT_EQ(r.next_delivery_retry_unix, static_cast<uint64_t>(kNow + 300));
  ASSERT_EQ(lines().size(), 1u);
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(lines()[0].rfind("HF127 transaction delivery acknowledged: acknowledged=" +
                                 std::to_string(*count) + " official_acknowledged=",
                             0),
            0u)
      << lines()[0];
}

TEST_F(DurableDeliveryTest, FullOutboxRefusesUntilARecordIsConfirmed) {
  // With the network off, delivery gets no acknowledgements and the test sees only the bookkeeping
  // of the file.
  config_.p2p.enabled = false;
  const chain::Transaction confirmed = loose_tx(100000);
  PendingTxFile file{2, "regtest", {}};
  // 511 unconfirmed records and the one below make 512, which is the limit. Record i is
  // loose_tx(i), which the label checks at the end rely on.
  for (uint32_t i = 0; i < 511; ++i) file.txs.push_back(record_of(loose_tx(i)));
  file.txs.push_back(record_of(confirmed));
  save(file);

  // One confirmation of two: the record stays and the outbox is full.
  auto refused = deliver_transaction_durably(config_, chain_holding(confirmed, 1), loose_tx(777), "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(),
            "could not persist the reliable transaction outbox: durable transaction outbox is "
            "full (512 records); wait for confirmations or inspect wallet-pending-txs.json before "
            "creating another transaction");
  EXPECT_EQ(outbox().txs.size(), 512u);

  // Two confirmations: retired, and the new record takes its place at the end.
  auto added = deliver_transaction_durably(config_, chain_holding(confirmed, 2), loose_tx(777), "x");
  ASSERT_TRUE(added.ok()) << added.error().full_text();
  // Zero acknowledgements are still a success, because the transaction is on record and will be
  // retried.
  EXPECT_EQ(*added, 0u);
  PendingTxFile after = outbox();
  // One record retired and one added: 512 - 1 + 1 = 512.
  ASSERT_EQ(after.txs.size(), 512u);
  EXPECT_EQ(after.txs.back().txid, chain::compute_txid(loose_tx(777)));
  EXPECT_EQ(lines().back().rfind("HF127 transaction delivery pending automatic retry: acknowledged=0 ", 0), 0u);

  // A known txid is refreshed even in a full outbox; a blank label keeps the old one.
  ASSERT_TRUE(deliver_transaction_durably(config_, chain_holding(confirmed, 1), loose_tx(3), "  ").ok());
  ASSERT_TRUE(deliver_transaction_durably(config_, chain_holding(confirmed, 1), loose_tx(4), "gui").ok());
  after = outbox();
  EXPECT_EQ(after.txs.size(), 512u);
  // The retired record stood last among the original ones and a refresh does not move a record, so
  // index 3 is still loose_tx(3).
  EXPECT_EQ(after.txs[3].label, "cli-send-orv");
  EXPECT_EQ(after.txs[4].label, "gui");
}

TEST_F(DurableDeliveryTest, PoolSharesSkipTheOutbox) {
  config_.p2p.enabled = false;
  // An empty chain state is enough here, since a share is neither recorded nor checked for
  // confirmations.
  auto off = deliver_transaction_durably(config_, chain::ChainState{}, pool_share(), "share");
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(*off, 0u);
  EXPECT_FALSE(std::filesystem::exists(outbox_path()));

  config_.p2p.enabled = true;
  TxReceiver a([](const WireMessage&) { return std::vector<WireMessage>{}; });
  TxReceiver b([](const WireMessage&) { return std::vector<WireMessage>{}; });
  std::string closed;
  {
    auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
    // The listener closes with this block, so the address is well formed but nobody answers there.
    // It goes between the two live receivers to show that a failed peer does not stop the ones
    // after it.
    closed = listener->local_address()->to_string();
  }
  config_.p2p.bootnodes = {a.address(), closed, b.address()};
  auto sent = broadcast_pool_share(config_, pool_share());
  ASSERT_TRUE(sent.ok()) << sent.error().full_text();
  // Both live receivers count although they answer nothing: for shares the number means peers sent
  // to, not acknowledgements.
  EXPECT_EQ(*sent, 2u);
  // The receiver serves on its own time, so its message list is read only after it has finished
  // one connection.
  ASSERT_TRUE(a.wait_served(1));
  EXPECT_EQ(a.received(), (std::vector<std::string>{"version", "tx"}));
  EXPECT_FALSE(std::filesystem::exists(outbox_path()));
}

TEST_F(DurableDeliveryTest, RelayPassesAtMostEightRecordsSkippingShares) {
  config_.p2p.enabled = false;
  // The share comes first in the file, so it would take one of the eight places if it were counted
  // before being skipped.
  PendingTxFile file{2, "regtest", {record_of(pool_share())}};
  for (uint32_t i = 0; i < 20; ++i) file.txs.push_back(record_of(loose_tx(i)));
  save(file);
  auto reports = relay_pending_outbox(config_);
  ASSERT_TRUE(reports.ok()) << reports.error().full_text();
  ASSERT_EQ(reports->size(), 8u);
  EXPECT_EQ(reports->front().txid, chain::hash32_to_hex(chain::compute_txid(loose_tx(0))));
}

TEST_F(DurableDeliveryTest, ReconciliationTable) {
  const chain::Transaction at_tip = loose_tx(1);
  const chain::Transaction pooled = loose_tx(2);
  const chain::Transaction young = loose_tx(3);
  const chain::Transaction old = loose_tx(4);
  const chain::Transaction refused = loose_tx(5);
  test::ChainBuilder builder(config_);
  builder.pay_coinbase_to(test::fixed_key(1));
  builder.add_transaction(at_tip);
  ASSERT_TRUE(builder.mine_block().ok());
  chain::ChainState chain = chain_from(builder);
  chain.mempool->push_back(pooled);

  // Seven records go in and four stay. at_tip has one confirmation of two and pooled is in the
  // mempool, so both stay without being offered. young is exactly 604800 s (seven days) old and
  // stays, while old is one second older and goes. The share and the second at_tip go too. refused
  // is dated 50 s ahead of the clock and is kept like a new record.
  save(PendingTxFile{1, "regtest",
                     {record_of(at_tip), record_of(pooled), record_of(young, kNow - 604800),
                      record_of(old, kNow - 604801), record_of(pool_share()), record_of(at_tip),
                      record_of(refused, kNow + 50)}});
  std::vector<chain::Hash32> offered;
  const MempoolReadmission readmit = [&](const chain::Transaction& tx) -> Status {
    offered.push_back(chain::compute_txid(tx));
    // A refusal by the mempool must not cost the record its place: it is still the last one in the
    // file below.
    if (tx == refused) return Error("mempool full");
    return {};
  };
  auto summary = reconcile_pending_txs(config_, chain, readmit);
  ASSERT_TRUE(summary.ok()) << summary.error().full_text();
  EXPECT_EQ(*summary, (OutboxReconcileSummary{3, 0, 1, 2}));
  EXPECT_EQ(offered, (std::vector<chain::Hash32>{chain::compute_txid(young),
                                                 chain::compute_txid(refused)}));
  PendingTxFile file = outbox();
  // The file was saved with version 1, and the rewrite raises it to 2.
  EXPECT_EQ(file.version, 2u);
  ASSERT_EQ(file.txs.size(), 4u);
  EXPECT_EQ(file.txs[0].tx, at_tip);
  EXPECT_EQ(file.txs[2].tx, young);
  EXPECT_EQ(file.txs[2].last_rebroadcast_unix, static_cast<uint64_t>(kNow));
  EXPECT_EQ(file.txs[3].tx, refused);

  // One block later the transaction at the old tip has its two confirmations.
  ASSERT_TRUE(builder.mine_empty_blocks(1, test::fixed_key(1)).ok());
  chain = chain_from(builder);
  // The new snapshot starts with an empty mempool, so pooled has to go in again or it would be
  // offered for readmission.
  chain.mempool->push_back(pooled);
  summary = reconcile_pending_txs(config_, chain, readmit);
  ASSERT_TRUE(summary.ok());
  // at_tip sits in block 1 and the tip is now 2, which gives 2 - 1 + 1 = 2 confirmations, as many
  // as it needs.
  EXPECT_EQ(summary->retired_confirmed, 1u);
  EXPECT_EQ(outbox().txs.size(), 3u);
}

TEST_F(DurableDeliveryTest, ReconciliationRewritesOnlyWhatChanged) {
  const chain::Transaction pooled = loose_tx(2);
  chain::ChainState chain = chain_holding(loose_tx(99), 1);
  chain.mempool->push_back(pooled);
  const MempoolReadmission never = [](const chain::Transaction&) -> Status { return {}; };

  // Current records in a compact file of version 2: nothing to write.
  std::filesystem::create_directories(outbox_path().parent_path());
  // A normal save lays the text out differently, as the last check of this test shows. Finding
  // these exact bytes afterwards therefore proves that nothing was written.
  const std::string compact = wallet::pending_tx_file_to_json({2, "regtest", {record_of(pooled)}}, false);
  write_text(outbox_path(), compact);
  ASSERT_TRUE(reconcile_pending_txs(config_, chain, never).ok());
  EXPECT_EQ(read_text(outbox_path()), compact);

  // The same with version 1 is rewritten once, with version 2.
  write_text(outbox_path(), wallet::pending_tx_file_to_json({1, "regtest", {record_of(pooled)}}, false));
  ASSERT_TRUE(reconcile_pending_txs(config_, chain, never).ok());
  EXPECT_EQ(outbox().version, 2u);
  EXPECT_NE(read_text(outbox_path()), compact);
}

// Fake time for the worker: sleeps move the monotonic clock, the wall clock stays put.
struct FakeWorkerClock {
  MonotonicInstant now = MonotonicInstant{} + std::chrono::hours(1);
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<chain::Hash32> passes;
  std::function<Result<DeliveryReport>(const chain::Transaction&)> pass;

  // The hooks capture this object, so it must outlive the turn. pass has to be set before the
  // worker calls it, because calling an empty std::function throws.
  OutboxWorkerHooks hooks() {
    return {[this](std::chrono::milliseconds d) {
              sleeps.push_back(d);
              // Moving the clock by the length of the sleep lets the worker see time pass without
              // the test waiting.
              now += d;
            },
            [this] { return now; },
            [this](const config::Config&, const chain::Transaction& tx) {
              passes.push_back(chain::compute_txid(tx));
              return pass(tx);
            }};
  }
};

TEST_F(DurableDeliveryTest, WorkerTurnPassesEightDueRecordsAndBacksOffFailures) {
  PendingTxFile file{2, "regtest", {}};
  for (uint32_t i = 0; i < 10; ++i) {
    file.txs.push_back(record_of(loose_tx(i)));
    file.txs.back().delivery_attempts = 3;
  }
  file.txs[1].next_delivery_retry_unix = kNow + 1;  // not yet due
  // Inserted after the retry time was set, so that index 1 above still meant loose_tx(1).
  file.txs.insert(file.txs.begin(), record_of(pool_share()));
  save(file);

  FakeWorkerClock fake;
  fake.pass = [](const chain::Transaction&) -> Result<DeliveryReport> {
    // The context becomes the outer message: the full text reads "dial: no destinations", while
    // the record below keeps only "dial".
    return Error("no destinations", ErrorKind::kOther).context("dial");
  };
  auto canonical = std::make_shared<CanonicalChain>(chain::ChainState{});
  canonical->chain = chain_holding(loose_tx(99), 1);
  std::atomic<bool> changed{false};
  OutboxWorkerState state;
  run_tx_outbox_turn(config_, *canonical, changed, state, fake.hooks());

  // Nine records are due: 0 and 2 to 9. The turn takes the first eight, 0 and 2 to 8, and leaves 9
  // over.
  ASSERT_EQ(fake.passes.size(), 8u);
  EXPECT_EQ(fake.passes[0], chain::compute_txid(loose_tx(0)));
  EXPECT_EQ(fake.passes[1], chain::compute_txid(loose_tx(2)));
  EXPECT_EQ(fake.sleeps.size(), 9u);
  EXPECT_EQ(fake.sleeps.back(), 2000ms);
  // Reconciliation dropped the share first.
  PendingTxFile after = outbox();
  // With the share gone, index i is loose_tx(i) again.
  ASSERT_EQ(after.txs.size(), 10u);
  const PendingTxRecord& failed = after.txs[0];
  EXPECT_EQ(failed.delivery_attempts, 4u);
  EXPECT_EQ(failed.last_ack_status, "delivery_error");
  EXPECT_EQ(failed.last_rejection_reason, "dial");
  // The fourth failed attempt waits 8 s, far less than the 300 s after an acknowledged delivery.
  EXPECT_EQ(failed.next_delivery_retry_unix, static_cast<uint64_t>(kNow + 8));
  const std::string id0 = chain::hash32_to_hex(chain::compute_txid(loose_tx(0)));
  ASSERT_FALSE(lines().empty());
  EXPECT_EQ(lines()[0], "HF127 transaction delivery error " + id0 + ": dial: no destinations; retry scheduled");
  // The two records left over wait for the next turn.
  EXPECT_EQ(after.txs[9].delivery_attempts, 3u);
  EXPECT_EQ(after.txs[1].delivery_attempts, 3u);
  // The flag goes up when a transaction enters the live mempool, as the next test shows; none did
  // here.
  EXPECT_FALSE(changed.load());
}

TEST_F(DurableDeliveryTest, WorkerReadmitsIntoTheLiveChainAndLimitsFailedClosedLines) {
  config_.p2p.enabled = false;
  test::ChainBuilder builder(config_);
  builder.pay_coinbase_to(test::fixed_key(1));
  ASSERT_TRUE(builder.mine_empty_blocks(12, test::fixed_key(1)).ok());
  // Unlike loose_tx, this spends a real output of the mined chain, so the live chain can accept
  // it.
  auto spend = builder.add_spend(test::fixed_key(1), test::fixed_key(2), 100000000, 1000);
  ASSERT_TRUE(spend.ok()) << spend.error().full_text();
  auto canonical = std::make_shared<CanonicalChain>(chain::ChainState{});
  canonical->chain = chain_from(builder);  // the spend is in no block and in no mempool
  save(PendingTxFile{2, "regtest", {record_of(*spend)}});

  FakeWorkerClock fake;
  fake.pass = [](const chain::Transaction&) -> Result<DeliveryReport> { return DeliveryReport{}; };
  std::atomic<bool> changed{false};
  OutboxWorkerState state;
  run_tx_outbox_turn(config_, *canonical, changed, state, fake.hooks());
  EXPECT_TRUE(changed.load());
  ASSERT_EQ(canonical->chain.mempool->size(), 1u);
  EXPECT_EQ(canonical->chain.mempool->front(), *spend);

  // An unreadable outbox: one failed-closed line per 30 s, however many turns.
  write_text(outbox_path(), "{");
  // The same state and fake clock serve all ten turns, so the limit on repeated lines carries over
  // from one turn to the next. Time moves only by the recorded sleeps, not by how long the loop
  // takes.
  for (int i = 0; i < 10; ++i) run_tx_outbox_turn(config_, *canonical, changed, state, fake.hooks());
  size_t read_failures = 0;
  for (const std::string& line : lines())
    if (line.rfind("HF127 durable transaction outbox read failed closed: ", 0) == 0) ++read_failures;
  EXPECT_EQ(read_failures, 1u);
}

}  // namespace
}  // namespace orv::p2p
