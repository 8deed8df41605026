/*
 * Exercises transaction submission through the route: the body is parsed, the durable outbox is
 * checked for room, the transaction is admitted to the mempool and saved, a record is written to
 * the outbox, and then the delivery pass asks the network. Many tests replace that pass with a
 * hook, and some count its calls to show whether a request got that far. After a request they look
 * at the live mempool, the saved chain or the outbox file, since each kind of failure has to leave
 * its own combination of them. Tests that swap the file operations must settle the background
 * writers before putting them back.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "chain/records_json.h"
#include "mempool/mempool_fixture.h"
#include "mining/template_fixture.h"
#include "p2p/delivery/delivery_outbox.h"
#include "records/hashing.h"
#include "rpc/rpc_submit.h"
#include "rpc_route_fixture.h"
#include "util/warning.h"
#include "util/environment.h"
#include "wallet/outbox.h"
#include "wallet/outbox_fault_fixture.h"

namespace orv::rpc {
namespace {

using testing::miner_key;
using testing::payee_key;
using testing::RpcRouteTest;

class SubmitTxTest : public RpcRouteTest {
 protected:
  void SetUp() override {
    RpcRouteTest::SetUp();
    const auto coins = mining::testing::mature_coins(builder_);
    ASSERT_GE(coins.size(), 2u);
    // The two spends use different coins, so they do not conflict and can both sit in the mempool.
    // One test can thus submit the first while the second already has a record.
    spend_ = mining::testing::signed_spend(coins[0], miner_key(), payee_key(), 1000);
    other_ = mining::testing::signed_spend(coins[1], miner_key(), payee_key(), 1000);
  }

  // Sends the wrapped form with an additional client key, which the parser has to ignore.
  RpcAnswer submit(const chain::Transaction& tx) {
    return post("/rpc/v1/tx/submit",
                "{\"transaction\":" + chain::to_json_string(tx) + ",\"client\":\"test\"}");
  }
  static std::string txid_of(const chain::Transaction& tx) {
    return chain::hash32_to_hex(chain::compute_txid(tx));
  }
  // Reads the file anew at each call, so it shows what is durable and not what the server
  // remembers. A failed load fails the test but returns an empty file, which lets callers go on to
  // count records.
  wallet::PendingTxFile outbox() {
    auto file = wallet::load_pending_tx_file(config_);
    EXPECT_TRUE(file.ok());
    return file.ok() ? *file : wallet::PendingTxFile{};
  }
  bool outbox_exists() { return std::filesystem::exists(paths_.pending_txs_json); }
  bool in_live_mempool(const chain::Transaction& tx) {
    // The chain is kept in a local because the loop runs over a mempool reached through it.
    // Written directly into the range expression, a temporary chain could be gone before the first
    // step.
    const chain::ChainState chain = live_chain();
    for (const chain::Transaction& t : *chain.mempool)
      if (t == tx) return true;
    return false;
  }
  // A record that no block confirms.
  wallet::PendingTxRecord record_of(const chain::Transaction& tx) {
    wallet::PendingTxRecord r;
    r.txid = chain::compute_txid(tx);
    r.tx = tx;
    // This label differs from the one the route writes, so a test can tell a refreshed record from
    // an untouched one.
    r.label = "wallet-send";
    r.confirmations_required = 2;
    return r;
  }
  // Replaces the whole outbox. The network name is a parameter so that a test can write a file
  // this node has to refuse. A failed assertion leaves only this helper, and the test itself runs
  // on.
  void write_outbox(std::vector<wallet::PendingTxRecord> records, std::string network = "regtest") {
    wallet::PendingTxFile file;
    file.network = std::move(network);
    file.txs = std::move(records);
    ASSERT_TRUE(wallet::save_pending_tx_file(config_, file).ok());
  }

  // Background writers use the file operations a test installed: none may outlive them.
  static void settle_storage_workers() {
    // The order matters: the workers are told to stop before their threads are joined, and the
    // publishers get up to 120 seconds to finish. Resuming comes last, so that the rest of the
    // test can use the workers again.
    storage::request_storage_workers_stop();
    platform::join_background_threads();
    storage::wait_for_live_chain_publishers(std::chrono::seconds(120));
    storage::resume_storage_workers();
  }

  chain::Transaction spend_;
  chain::Transaction other_;
};

// A consistent report for two connected peers: an official one that accepted the transaction and
// another that timed out. Only the accepting peer is listed in the results. The answers expected
// below take their numbers from here.
p2p::DeliveryReport one_official_ack(const chain::Transaction& tx) {
  p2p::DeliveryReport report;
  report.txid = chain::hash32_to_hex(chain::compute_txid(tx));
  report.attempts = 2;
  report.official_attempts = 1;
  report.connected = 2;
  report.acknowledgements = 1;
  report.official_acknowledgements = 1;
  report.accepted = 1;
  report.timed_out = 1;
  report.peer_results.push_back(
      p2p::PeerResult{"seed.example:19444", true, "ack", "accepted", 12, "ab", ""});
  return report;
}

TEST(TxSubmitBody, WrappedOrBareAndItsRefusals) {
  chain::Transaction tx;
  tx.version = 1;
  tx.inputs.push_back(chain::TxIn{chain::OutPoint{{}, 3}, {1, 2}, 5});
  tx.outputs.push_back(chain::TxOut{9, {0x51}});
  const std::string text = chain::to_json_string(tx);
  // The last body is the array form, where fields go by position: version, inputs, outputs,
  // locktime. Inside it the input reads as previous output, script and sequence, and the output as
  // value and script. Its 81 is the decimal form of the script byte 0x51, so it gives the same
  // transaction as the others.
  for (const std::string& body :
       {text, " {\"transaction\": " + text + "} \n", "{\"a\":[1,{}],\"transaction\":" + text + "}",
        R"([1, [[[")" + std::string(64, '0') + R"(", 3], [1, 2], 5]], [[9, [81]]], 0])"}) {
    auto r = parse_tx_submit_body(body);
    ASSERT_TRUE(r.ok()) << body;
    EXPECT_EQ(*r, tx) << body;
  }
  // The two messages mark two stages. Text that is not exactly one JSON value gets the first, even
  // where its transaction is wrong as well, as with the trailing braces. Well-formed JSON with
  // unfit content gets the second: a repeated key, a version one above the 32-bit range, a script
  // given as a hex string where bytes are wanted, or a txid that is not hex.
  struct Case {
    std::string body, error;
  } cases[] = {
      {"", "invalid tx-submit JSON"},
      {"{", "invalid tx-submit JSON"},
      {text + " x", "invalid tx-submit JSON"},
      {"{\"transaction\": 1} {}", "invalid tx-submit JSON"},
      {"{\"transaction\": 5}", "invalid transaction object"},
      {"{\"version\":1}", "invalid transaction object"},
      {R"({"version":1,"version":1,"inputs":[],"outputs":[],"locktime":0})",
       "invalid transaction object"},
      {R"({"version":4294967296,"inputs":[],"outputs":[],"locktime":0})",
       "invalid transaction object"},
      {R"({"version":1,"inputs":[],"outputs":[{"value":1,"script_pubkey":"51"}],"locktime":0})",
       "invalid transaction object"},
      {R"({"version":1,"inputs":[{"previous_output":{"txid":"zz","vout":0},"signature_script":[],"sequence":0}],"outputs":[],"locktime":0})",
       "invalid transaction object"},
  };
  for (const Case& c : cases) {
    auto r = parse_tx_submit_body(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().full_text(), c.error) << c.body;
  }
}

TEST_F(SubmitTxTest, MalformedBodyIsABadRequest) {
  RpcAnswer a = post("/rpc/v1/tx/submit", R"({"transaction": {"version": "1"}})");
  EXPECT_EQ(a.status(), 400);
  EXPECT_EQ(a.body(),
            nlohmann::json({{"detail", "invalid transaction object"}, {"error", "bad_request"}}));
  // The parser refuses before the outbox is touched, so not even an empty file appears.
  EXPECT_FALSE(outbox_exists());
}

TEST_F(SubmitTxTest, AcceptedTransactionIsRecordedBeforeItsDeliveryPass) {
  int passes = 0;
  // The hook runs inside the request, so its checks see the state at the very moment the network
  // would be asked. Zero delivery attempts and an empty acknowledgement status show that the
  // record was written ahead of the pass.
  ScopedRpcSubmitNetwork network({.deliver_transaction = [&](const config::Config& config,
                                                             const chain::Transaction& tx)
                                      -> Result<p2p::DeliveryReport> {
    ++passes;
    // The record and the admitted mempool are durable before the network is asked.
    auto file = wallet::load_pending_tx_file(config);
    EXPECT_TRUE(file.ok());
    EXPECT_EQ(file->txs.size(), 1u);
    if (!file->txs.empty()) {
      const wallet::PendingTxRecord& r = file->txs[0];
      EXPECT_EQ(r.tx, tx);
      EXPECT_EQ(r.label, "rpc-submit-transaction");
      EXPECT_EQ(r.confirmations_required, 2u);
      EXPECT_EQ(r.created_height, 12u);
      EXPECT_EQ(r.delivery_attempts, 0u);
      EXPECT_EQ(r.last_ack_status, "");
    }
    EXPECT_EQ(file->version, 2u);
    EXPECT_EQ(storage::load_chain_snapshot(config)->mempool->size(), 1u);
    return one_official_ack(tx);
  }});
  RpcAnswer a = submit(spend_);
  ASSERT_EQ(a.status(), 200) << a.body().dump();
  // Without this count, a request that skipped the hook would also skip the checks inside it and
  // could go unnoticed.
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(a.body(), nlohmann::json({{"accepted_locally", true},
                                      {"acknowledged_by_peers", 1},
                                      {"delivery_pending_retry", false},
                                      {"local_status", "accepted"},
                                      {"network_delivery_confirmed", true},
                                      {"official_seed_acknowledgements", 1},
                                      {"ok", true},
                                      {"relay_report", delivery_report_json(one_official_ack(spend_))},
                                      {"relayed_to_peers", 1},
                                      {"txid", txid_of(spend_)}}));
  EXPECT_TRUE(in_live_mempool(spend_));

  // Again: known already, delivered again, the record refreshed rather than repeated.
  RpcAnswer again = submit(spend_);
  EXPECT_EQ(again.body()["local_status"], "already_known");
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(outbox().txs.size(), 1u);
}

TEST(DeliveryReportJson, KeysAndPeerResults) {
  // The JSON library sorts object keys by name, so the text is stable and can be compared as a
  // whole. This pins the key names, the nesting and the zeros of counters the report left unset.
  const nlohmann::json j = delivery_report_json(one_official_ack(chain::Transaction{}));
  EXPECT_EQ(j.dump(),
            R"({"accepted":1,"acknowledgements":1,"already_confirmed":0,"already_known":0,)"
            R"("attempts":2,"connected":2,"legacy_sent":0,"official_acknowledgements":1,)"
            R"("official_attempts":1,"peer_results":[{"height":12,"official":true,)"
            R"("peer":"seed.example:19444","reason":"","status":"accepted","tip_hash":"ab",)"
            R"("transport":"ack"}],"pending_retry":false,"rejected":0,"timed_out":1,"txid":")" +
                chain::hash32_to_hex(chain::compute_txid(chain::Transaction{})) + "\"}");
}

TEST_F(SubmitTxTest, FailedPassStaysDurable) {
  ScopedRpcSubmitNetwork network(
      {.deliver_transaction = [](const config::Config&, const chain::Transaction&)
           -> Result<p2p::DeliveryReport> {
        // Two layers of error are built on purpose: the answer carries just the outer one, unlike
        // the relay error of a submitted block, which shows context and cause together.
        return Error("could not allocate tx-submit worker: x").context("outer");
      }});
  RpcAnswer a = submit(spend_);
  ASSERT_EQ(a.status(), 200);
  EXPECT_EQ(a.body(),
            nlohmann::json({{"accepted_locally", true},
                            {"acknowledged_by_peers", 0},
                            {"delivery_error", "outer"},
                            {"delivery_pending_retry", true},
                            {"local_status", "accepted"},
                            {"network_delivery_confirmed", false},
                            {"note",
                             "transaction is durable locally and the independent delivery worker "
                             "will retry"},
                            {"official_seed_acknowledgements", 0},
                            {"ok", true},
                            {"relayed_to_peers", 0},
                            {"txid", txid_of(spend_)}}));
  // The record outlives the failed pass, and the retry promised in the note depends on it.
  EXPECT_EQ(outbox().txs.size(), 1u);
}

TEST_F(SubmitTxTest, ConfirmedTransactionTouchesNothing) {
  // The first transaction of a block is its coinbase, which gives a confirmed transaction without
  // having to mine a spend.
  const chain::Transaction coinbase = (*live_chain().blocks)[3].transactions[0];
  int passes = 0;
  ScopedRpcSubmitNetwork network({.deliver_transaction = [&](const config::Config&,
                                                             const chain::Transaction& tx) {
    ++passes;
    return Result<p2p::DeliveryReport>(one_official_ack(tx));
  }});
  RpcAnswer a = post("/rpc/v1/tx/submit", chain::to_json_string(coinbase));
  ASSERT_EQ(a.status(), 200);
  EXPECT_EQ(a.body(), nlohmann::json({{"accepted_locally", true},
                                      {"already_confirmed", true},
                                      {"delivery_pending_retry", false},
                                      {"local_status", "already_confirmed"},
                                      {"network_delivery_confirmed", true},
                                      {"ok", true},
                                      {"txid", txid_of(coinbase)}}));
  // Being in a block counts as delivery confirmed, so neither a network pass nor a record is
  // wanted.
  EXPECT_EQ(passes, 0);
  EXPECT_FALSE(outbox_exists());
}

TEST_F(SubmitTxTest, RuleRejectionChangesNothing) {
  chain::Transaction forged = spend_;
  forged.outputs[0].value += 1;  // the signature no longer covers it
  RpcAnswer a = submit(forged);
  EXPECT_EQ(a.status(), 422);
  EXPECT_EQ(a.body()["accepted_locally"], false);
  EXPECT_EQ(a.body()["error"], "transaction_rejected");
  EXPECT_EQ(a.body()["ok"], false);
  EXPECT_EQ(a.body()["txid"], txid_of(forged));
  // Only the type is checked, so the rule's own wording can change without breaking this test.
  EXPECT_TRUE(a.body()["detail"].is_string());
  EXPECT_TRUE(live_chain().mempool->empty());
  EXPECT_FALSE(outbox_exists());
}

TEST_F(SubmitTxTest, ChainSaveFailureIsUnavailableNotRejected) {
  // An optional lets the answer be built while the faults are active and be examined after they
  // are gone.
  std::optional<RpcAnswer> a;
  {
    // Every flush fails while the request runs, whichever writer comes first.
    ScopedWarningRecorder quiet;
    storage::testing::ScopedFaultOps faults;
    for (int n = 1; n <= 64; ++n) faults->fail_nth(platform::FaultFileOps::Op::kSync, n, EIO);
    a.emplace(submit(spend_));
    // Must run before the scope ends, as a background writer still at work would otherwise reach
    // for fault operations that are being removed.
    settle_storage_workers();
  }
  EXPECT_EQ(a->status(), 503);
  EXPECT_EQ(a->body()["error"], "chain_storage_unavailable");
  EXPECT_EQ(a->body()["accepted_locally"], false);
  EXPECT_EQ(a->body()["ok"], false);
  // The mempool in memory has to be empty too: a transaction that could not be saved must not stay
  // where the node could relay it.
  EXPECT_TRUE(live_chain().mempool->empty());
  EXPECT_FALSE(outbox_exists());

  {
    // The poison stays after the guard is released. A lock that cannot be used says nothing
    // against the transaction, so the answer is 503 with the storage error and not 422.
    auto guard = node_->mutex.lock();
    guard->poison();
  }
  RpcAnswer poisoned = submit(spend_);
  EXPECT_EQ(poisoned.status(), 503);
  EXPECT_EQ(poisoned.body()["detail"], "chain mutex poisoned");
  EXPECT_EQ(poisoned.body()["error"], "chain_storage_unavailable");
}

TEST_F(SubmitTxTest, FullOutboxRefusesBeforeTheAdmission) {
  ScopedRpcSubmitNetwork network({.deliver_transaction = [](const config::Config&,
                                                            const chain::Transaction& tx) {
    return Result<p2p::DeliveryReport>(one_official_ack(tx));
  }});
  std::vector<wallet::PendingTxRecord> records;
  // 511 fillers and the record of other_ make 512, which is exactly the limit. other_ goes last,
  // so its record can be found at the back of the file later.
  for (uint32_t i = 0; i < 511; ++i) records.push_back(record_of(storage::testing::dummy_transaction(i)));
  records.push_back(record_of(other_));
  write_outbox(records);

  // Refused before the node keeps it anywhere it could be relayed from.
  RpcAnswer full = submit(spend_);
  EXPECT_EQ(full.status(), 503);
  EXPECT_EQ(full.body(),
            nlohmann::json({{"accepted_locally", false},
                            {"delivery_pending_retry", false},
                            {"detail",
                             "durable transaction outbox is full (512 records); wait for "
                             "confirmations or inspect wallet-pending-txs.json before creating "
                             "another transaction"},
                            {"error", "reliable_outbox_unavailable"},
                            {"local_status", "not_accepted"},
                            {"network_delivery_confirmed", false},
                            {"ok", false},
                            {"operator_action",
                             "repair the durable transaction outbox before relying on network "
                             "delivery"},
                            {"txid", txid_of(spend_)}}));
  EXPECT_FALSE(in_live_mempool(spend_));
  // The saved chain is read as well, because a transaction left there would come back when the
  // node loads it again.
  EXPECT_TRUE(storage::load_chain_snapshot(config_)->mempool->empty());

  // A transaction with a record already is refreshed in place.
  RpcAnswer known = submit(other_);
  ASSERT_EQ(known.status(), 200) << known.body().dump();
  const wallet::PendingTxFile file = outbox();
  ASSERT_EQ(file.txs.size(), 512u);
  EXPECT_EQ(file.txs.back().label, "rpc-submit-transaction");

  // A deeply confirmed record makes room.
  records.front() = record_of((*live_chain().blocks)[1].transactions[0]);
  write_outbox(records);
  RpcAnswer room = submit(spend_);
  ASSERT_EQ(room.status(), 200) << room.body().dump();
  const wallet::PendingTxFile after = outbox();
  ASSERT_EQ(after.txs.size(), 512u);
  EXPECT_EQ(after.txs.back().txid, chain::compute_txid(spend_));
  EXPECT_NE(after.txs.front().txid, records.front().txid);
}

TEST_F(SubmitTxTest, OutboxOfAnotherNetworkIsUnavailable) {
  // The file holds no records, so room cannot be the issue and the network name alone causes the
  // refusal.
  write_outbox({}, "testnet");
  RpcAnswer a = submit(spend_);
  EXPECT_EQ(a.status(), 503);
  EXPECT_EQ(a.body()["detail"], "pending tx network mismatch");
  EXPECT_EQ(a.body()["error"], "reliable_outbox_unavailable");
  EXPECT_EQ(a.body()["accepted_locally"], false);
  EXPECT_FALSE(in_live_mempool(spend_));
  EXPECT_TRUE(storage::load_chain_snapshot(config_)->mempool->empty());
}

// An outbox that refuses only after the admission saved the transaction (it changed since
// the check, or its write failed): the node relays the transaction from its mempool, so the
// answer is a success with the txid and the warning, and no pass runs without a record.
TEST_F(SubmitTxTest, OutboxFailureAfterTheAdmissionAnswersWithTheTxid) {
  int passes = 0;
  ScopedRpcSubmitNetwork network({.deliver_transaction = [&](const config::Config&,
                                                             const chain::Transaction& tx) {
    ++passes;
    return Result<p2p::DeliveryReport>(one_official_ack(tx));
  }});
  wallet::PendingTxFile other_network;
  other_network.network = "testnet";
  struct Case {
    std::string name;
    std::string replacement;
    bool fail_write;
    std::string detail;
  } cases[] = {
      {"another network", wallet::pending_tx_file_to_json(other_network), false,
       "pending tx network mismatch"},
      {"write refused", "", true, "install replacement"},
  };
  // One transaction for each case: sending the first again would be answered with already_known
  // and not with accepted.
  const chain::Transaction* txs[] = {&spend_, &other_};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const chain::Transaction& tx = *txs[i];
    SCOPED_TRACE(c.name);
    // A valid outbox with room lets the early check pass, so the failure strikes after the
    // admission. The count of one at the end of the loop then shows that no record was added.
    write_outbox({record_of(storage::testing::dummy_transaction(1))});
    auto ops = std::make_shared<wallet::testing::OutboxChangesAfterCheck>(paths_.pending_txs_json);
    ops->replacement = c.replacement;
    ops->fail_write = c.fail_write;
    ScopedWarningRecorder warnings;
    std::optional<RpcAnswer> a;
    {
      // The replaced file operations last for this scope. The writers are settled inside it, and
      // the answer is kept outside for the checks that follow.
      ScopedEnvironment env([&](Environment& e) { e.file_ops = ops; });
      a.emplace(submit(tx));
      settle_storage_workers();
    }
    ASSERT_EQ(a->status(), 200) << a->body().dump();
    nlohmann::json body = a->body();
    const nlohmann::json why = body["delivery_error"];
    // Only a part of the reason is looked for, because the full text may carry more context. The
    // key is then erased so that the rest of the body can be compared as a whole.
    EXPECT_TRUE(why.is_string() && why.get<std::string>().find(c.detail) != std::string::npos)
        << body.dump();
    body.erase("delivery_error");
    EXPECT_EQ(body, nlohmann::json({{"accepted_locally", true},
                                    {"acknowledged_by_peers", 0},
                                    {"delivery_pending_retry", false},
                                    {"local_status", "accepted"},
                                    {"network_delivery_confirmed", false},
                                    {"note",
                                     "transaction is saved in the node's mempool and will be "
                                     "relayed from it; the durable outbox did not record it, so "
                                     "no delivery worker retries it"},
                                    {"official_seed_acknowledgements", 0},
                                    {"ok", true},
                                    {"operator_action",
                                     "repair the durable transaction outbox before relying on "
                                     "network delivery"},
                                    {"relayed_to_peers", 0},
                                    {"txid", txid_of(tx)}}));
    EXPECT_EQ(passes, 0);
    EXPECT_TRUE(in_live_mempool(tx));
    // Exactly one warning, naming the txid, tells the operator about a transaction that the answer
    // itself reports as a success.
    ASSERT_EQ(warnings.warnings().size(), 1u);
    EXPECT_EQ(warnings.warnings()[0].rfind("transaction " + txid_of(tx) + " is saved in the mempool", 0), 0u);
    EXPECT_EQ(outbox().txs.size(), 1u);
  }

  // The same for a transaction the mempool held already: it left before this request.
  write_outbox({}, "testnet");
  ScopedWarningRecorder warnings;
  // spend_ entered the mempool in the loop's first case. For a new transaction this outbox means
  // 503, but this one may already have been relayed, so the answer is a success that carries the
  // outbox error.
  RpcAnswer known = submit(spend_);
  ASSERT_EQ(known.status(), 200) << known.body().dump();
  EXPECT_EQ(known.body()["local_status"], "already_known");
  EXPECT_EQ(known.body()["delivery_error"], "pending tx network mismatch");
  EXPECT_EQ(known.body()["ok"], true);
  EXPECT_EQ(warnings.warnings().size(), 1u);
  EXPECT_EQ(passes, 0);
}

TEST_F(SubmitTxTest, PoolShareIsDeliveredWithoutARecord) {
  const chain::ChainState chain = live_chain();
  const chain::Transaction share = mempool::testing::share_on(*chain.blocks, 12, 1);
  int passes = 0;
  ScopedRpcSubmitNetwork network({.deliver_transaction = [&](const config::Config&,
                                                             const chain::Transaction& tx) {
    ++passes;
    return Result<p2p::DeliveryReport>(one_official_ack(tx));
  }});
  RpcAnswer a = submit(share);
  ASSERT_EQ(a.status(), 200) << a.body().dump();
  EXPECT_EQ(a.body()["local_status"], "accepted");
  // For a share, a pass without a record is the rule. For the spends above, a missing record means
  // that no pass runs.
  EXPECT_EQ(passes, 1);
  EXPECT_TRUE(in_live_mempool(share));
  EXPECT_FALSE(outbox_exists());
}

TEST_F(SubmitTxTest, ConcurrentSubmissionsAcceptOnce) {
  // The hook runs on several client threads at once, so it captures nothing and counts nothing.
  ScopedRpcSubmitNetwork network({.deliver_transaction = [](const config::Config&,
                                                            const chain::Transaction& tx) {
    return Result<p2p::DeliveryReport>(one_official_ack(tx));
  }});
  constexpr int kClients = 4;
  std::vector<std::string> statuses(kClients);
  std::vector<std::thread> clients;
  std::atomic<int> ready{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      // A starting gate: each thread reports itself and spins until all four have, so the
      // submissions overlap instead of running one after the other.
      ++ready;
      while (ready.load() < kClients) std::this_thread::yield();
      // Each thread writes to its own slot of a vector sized beforehand, so no lock is needed, and
      // the slots are read only after the joins.
      statuses[i] = submit(spend_).body()["local_status"].get<std::string>();
    });
  }
  for (std::thread& t : clients) t.join();
  // Which client wins is open, so the answers are counted: one accepted and three already known,
  // with a single record and a single mempool entry between them.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "accepted"), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "already_known"), kClients - 1);
  EXPECT_EQ(outbox().txs.size(), 1u);
  EXPECT_EQ(live_chain().mempool->size(), 1u);
}

}  // namespace
}  // namespace orv::rpc
