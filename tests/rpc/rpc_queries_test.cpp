/*
 * Checks the answers of the chain, mempool and mining query routes, largely by comparing whole
 * JSON documents, so that an extra or a lost field fails as well. Requests go through the
 * fixture's get() for the embedded server and call() for the standalone one, and expected values
 * are worked out from the same chain, read with live_chain(). That chain starts with 13 blocks,
 * heights 0 to 12, and the numbers in the tests rest on it. A test that changes the node's chain
 * or mempool does so under node_->mutex and releases the guard before the next request, because
 * chain reads take that mutex too.
 */
#include "rpc/rpc_queries.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "chain/records_json.h"
#include "mining/mining_stats.h"
#include "records/hashing.h"
#include "rpc_route_fixture.h"
#include "mining/template_fixture.h"
#include "util/text.h"

namespace orv::rpc {
namespace {

using testing::miner_key;
using testing::payee_key;
using testing::RpcRouteTest;

// Works on its own copy, so the caller's text keeps its case. It is used here on hex strings only;
// ::toupper needs a value that fits an unsigned char, which a plain char beyond ASCII may not.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), ::toupper);
  return text;
}

// The position in the block vector is the height, and the hash covers the header alone. The index
// is unchecked, so `height` must not exceed the tip.
std::string block_hash_at(const chain::ChainState& chain, size_t height) {
  return chain::hash32_to_hex(chain::block_header_hash((*chain.blocks)[height].header));
}

class RpcQueriesTest : public RpcRouteTest {
 protected:
  // Puts `txs` into the live mempool (as the node would after admitting them).
  void set_mempool(std::vector<chain::Transaction> txs) {
    // The pool is overwritten without any admission check, so a test may list default-built
    // transactions or several spends of one coin. The guard ends with the function, before the
    // caller's next request.
    auto guard = node_->mutex.lock();
    node_->chain.mutable_mempool() = std::move(txs);
  }
};

TEST_F(RpcQueriesTest, TipDocumentOfEachMode) {
  const chain::ChainState chain = live_chain();
  RpcAnswer tip = get("/rpc/v1/status");
  ASSERT_EQ(tip.status(), 200);
  // One expected document serves the whole test: later steps change single fields of it, which
  // shows that nothing else in the answer moves with them.
  nlohmann::json want = {
      {"backend_mode", "embedded-node"},
      {"height", 12},
      {"mempool_transactions", 0},
      {"network", "regtest"},
      {"next_block_expected_version", config_.consensus.version},
      {"next_height", 13},
      {"ok", true},
      {"protocol_epoch_2_activation_height", 4294967295u},
      {"service", "orv-rpc"},
      {"state_changes_enabled", true},
      {"tip_block_time", chain.blocks->back().header.time},
      {"tip_block_version", chain.blocks->back().header.version},
      {"tip_hash", block_hash_at(chain, 12)},
      {"version", "1.8.6"}};
  EXPECT_EQ(tip.body(), want);
  // The node's document counts its live mempool as it is at the request.
  set_mempool(std::vector<chain::Transaction>(2));
  want["mempool_transactions"] = 2;
  EXPECT_EQ(get("/rpc/v1/status").body(), want);
  // The pool is emptied again so that the standalone comparison below differs from this document
  // in the two mode fields alone.
  set_mempool({});
  want["mempool_transactions"] = 0;

  RpcAnswer standalone = call(*standalone_, "GET", "/rpc/v1/chain/tip");
  want["backend_mode"] = "standalone-read-only";
  want["state_changes_enabled"] = false;
  EXPECT_EQ(standalone.body(), want);
}

// The expected version depends on the network name and the next height, not on the current tip. On
// mainnet the configured version 7 holds up to next height 23999, 24000 switches to 2 and 100000
// to 3, so the cases sit on both sides of each step. Regtest and testnet keep the configured 7
// even at those heights, and there the activation height reads 4294967295, the largest 32-bit
// value.
TEST(RpcTipDocument, EpochVersionsFollowTheNextHeight) {
  struct Case {
    std::string network;
    size_t blocks;  // next height
    uint32_t version;
  } cases[] = {
      {"mainnet", 23999, 7}, {"mainnet", 24000, 2}, {"mainnet", 99999, 2},
      {"mainnet", 100000, 3}, {"regtest", 100000, 7}, {"testnet", 24000, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network + " " + std::to_string(c.blocks));
    config::Config config = test::regtest_test_config();
    config.network.name = c.network;
    config.consensus.version = 7;
    RpcServerState state(config, "token", {}, nullptr);
    // Default-built blocks are enough, as the fields checked here follow from the number of
    // blocks: 24000 blocks occupy heights 0 to 23999, so the next height is 24000.
    const std::vector<chain::Block> blocks(c.blocks);
    auto doc = chain_tip_json(state, blocks, {});
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ((*doc)["next_height"], c.blocks);
    EXPECT_EQ((*doc)["next_block_expected_version"], c.version);
    EXPECT_EQ((*doc)["protocol_epoch_2_activation_height"],
              c.network == "mainnet" ? 24000u : 4294967295u);
  }
  config::Config config = test::regtest_test_config();
  RpcServerState state(config, "token", {}, nullptr);
  // The height is the block count minus one, which an empty chain cannot supply, so it has to be
  // an error rather than a wrapped number. A single block is the smallest valid chain and gives
  // height 0.
  auto empty = chain_tip_json(state, {}, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "chain has no blocks");
  auto one = chain_tip_json(state, std::vector<chain::Block>(1), {});
  EXPECT_EQ((*one)["height"], 0);
  EXPECT_EQ((*one)["next_height"], 1);
}

// An identifier that parses as an unsigned number is taken as a height, with a leading plus
// allowed; other text is read as a hex hash. That is why "-5" and "%205" report a bad hex
// character instead of a missing height, and the latter also shows that the path is not
// percent-decoded. Hash digits match in either case.
TEST_F(RpcQueriesTest, BlockIdentifiers) {
  const chain::ChainState chain = live_chain();
  struct Case {
    std::string id;
    int height;  // -1: not found with `detail`
    std::string detail;
  } cases[] = {
      {"0", 0, ""},
      {"+5", 5, ""},
      {"12", 12, ""},
      {"13", -1, "block height not found"},
      {"-5", -1, "Invalid character '-' at position 0"},
      {"%205", -1, "Invalid character '%' at position 0"},
      {block_hash_at(chain, 7), 7, ""},
      {upper(block_hash_at(chain, 7)), 7, ""},
      {std::string(64, 'f'), -1, "block hash not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    RpcAnswer a = get("/rpc/v1/chain/block/" + c.id);
    // Bad syntax and a well-formed but unknown identifier both answer 404 with the same error
    // code; only the detail tells them apart.
    if (c.height < 0) {
      EXPECT_EQ(a.status(), 404);
      EXPECT_EQ(a.body(), nlohmann::json({{"detail", c.detail}, {"error", "block_not_found"}}));
      continue;
    }
    ASSERT_EQ(a.status(), 200);
    EXPECT_EQ(a.body()["height"], c.height);
    // A block counts as its own first confirmation: with the tip at 12, height 12 has 13 - 12 = 1
    // and height 0 has 13.
    EXPECT_EQ(a.body()["confirmations"], 13 - c.height);
    EXPECT_EQ(a.body()["hash"], block_hash_at(chain, c.height));
    EXPECT_EQ(a.body()["ok"], true);
    EXPECT_EQ(a.body()["block"], chain::to_json_value((*chain.blocks)[c.height]));
  }
}

// Pins the exact serialized text, so key order and number formats count as well as values. The
// keys come out in alphabetical order because nlohmann::json sorts object members by default.
TEST(RpcRecordDocuments, BlockAndTransactionAreGolden) {
  chain::Block block;
  block.header.version = 1;
  // Marking the first byte of one hash and the last byte of the other shows the byte order in the
  // output: index 0 is printed first, giving "ab" followed by zeros, and index 31 last, giving
  // zeros followed by "01".
  block.header.prev_block_hash[0] = 0xAB;
  block.header.merkle_root[31] = 0x01;
  block.header.time = 1700000000;
  block.header.bits = 0x207fffff;
  block.header.nonce = 9;
  chain::Transaction tx;
  tx.version = 2;
  // Scripts appear as arrays of byte values rather than hex, so {0x01, 0xff} becomes [1,255]. The
  // output index is the largest 32-bit value and must come out unsigned.
  tx.inputs.push_back(chain::TxIn{chain::OutPoint{{}, 4294967295u}, {0x01, 0xff}, 7});
  tx.outputs.push_back(chain::TxOut{50, {0x51}});
  tx.locktime = 3;
  block.transactions.push_back(tx);
  const std::string zeros(64, '0');
  const std::string prev = "ab" + std::string(62, '0');
  const std::string root = std::string(62, '0') + "01";
  EXPECT_EQ(block_json_value(block).dump(),
            R"({"header":{"bits":545259519,"merkle_root":")" + root +
                R"(","nonce":9,"prev_block_hash":")" + prev +
                R"(","time":1700000000,"version":1},"transactions":[{"inputs":[{"previous_output":{"txid":")" +
                zeros +
                R"(","vout":4294967295},"sequence":7,"signature_script":[1,255]}],"locktime":3,"outputs":[{"script_pubkey":[81],"value":50}],"version":2}]})");
  // Ties the two functions together: a transaction has the same form alone as inside its block.
  EXPECT_EQ(transaction_json_value(tx), block_json_value(block)["transactions"][0]);
}

TEST_F(RpcQueriesTest, TransactionsAreFoundConfirmedThenInTheMempool) {
  const chain::ChainState chain = live_chain();
  const chain::Transaction& coinbase = (*chain.blocks)[4].transactions[0];
  const std::string coinbase_id = chain::hash32_to_hex(chain::compute_txid(coinbase));
  const auto coins = mining::testing::mature_coins(builder_);
  const chain::Transaction pending =
      mining::testing::signed_spend(coins[0], miner_key(), payee_key(), 100);
  // A confirmed transaction still listed in the mempool answers as confirmed.
  set_mempool({pending, coinbase});

  // The upper-case id must find the same transaction. Its block is at height 4 below a tip of 12,
  // hence 13 - 4 = 9 confirmations, and the coinbase stands first in the block, hence index 0.
  RpcAnswer confirmed = get("/rpc/v1/chain/tx/" + upper(coinbase_id));
  ASSERT_EQ(confirmed.status(), 200);
  EXPECT_EQ(confirmed.body(),
            nlohmann::json({{"block_hash", block_hash_at(chain, 4)},
                            {"confirmations", 9},
                            {"height", 4},
                            {"index", 0},
                            {"ok", true},
                            {"raw_hex", hex_encode(chain::serialize_transaction_canonical(coinbase))},
                            {"status", "confirmed"},
                            {"transaction", transaction_json_value(coinbase)}}));

  const std::string pending_id = chain::hash32_to_hex(chain::compute_txid(pending));
  // A pending transaction has no block, so the answer leaves out the hash, height, index and
  // confirmations instead of filling them with nulls.
  RpcAnswer in_pool = get("/rpc/v1/chain/tx/" + pending_id);
  EXPECT_EQ(in_pool.body(),
            nlohmann::json({{"ok", true},
                            {"raw_hex", hex_encode(chain::serialize_transaction_canonical(pending))},
                            {"status", "mempool"},
                            {"transaction", transaction_json_value(pending)}}));

  // An unknown but well-formed id is an ordinary answer with status 200 and ok false, unlike an
  // unknown block, which is a 404. The id comes back in lower case: 63 times "A" and a "B" return
  // as 63 times "a" and a "b".
  const std::string nowhere = std::string(63, 'A') + "B";
  RpcAnswer missing = get("/rpc/v1/chain/tx/" + nowhere);
  EXPECT_EQ(missing.status(), 200);
  EXPECT_EQ(missing.body(), nlohmann::json({{"ok", false},
                                            {"status", "not_found"},
                                            {"txid", std::string(63, 'a') + "b"}}));
}

TEST_F(RpcQueriesTest, MempoolPages) {
  EXPECT_EQ(get("/rpc/v1/mempool").body(),
            nlohmann::json({{"count", 0},
                            {"ok", true},
                            {"returned", 0},
                            {"transactions", nlohmann::json::array()}}));
  const auto coins = mining::testing::mature_coins(builder_);
  std::vector<chain::Transaction> txs;
  // All three spend the same coin, which works because set_mempool() writes the pool directly.
  for (size_t i = 0; i < 3; ++i) {
    txs.push_back(mining::testing::signed_spend(coins[0], miner_key(), payee_key(), 100, i));
  }
  set_mempool(txs);
  // The count covers the whole pool while returned covers the page, so a limit of 2 over three
  // transactions gives 3 and 2. Entries keep the order of the pool, which the checks on positions
  // 0 and 1 rely on.
  RpcAnswer two = get("/rpc/v1/mempool?limit=2");
  EXPECT_EQ(two.body()["count"], 3);
  EXPECT_EQ(two.body()["returned"], 2);
  ASSERT_EQ(two.body()["transactions"].size(), 2u);
  const nlohmann::json& second = two.body()["transactions"][1];
  EXPECT_EQ(second,
            nlohmann::json({{"inputs", 1},
                            {"outputs", 2},
                            {"raw_bytes", chain::serialize_transaction_canonical(txs[1]).size()},
                            {"txid", chain::hash32_to_hex(chain::compute_txid(txs[1]))},
                            {"version", 1}}));
  // A limit above the pool size is no error; the page simply ends with the pool.
  RpcAnswer all = get("/rpc/v1/mempool?limit=500");
  EXPECT_EQ(all.body()["returned"], 3);
  EXPECT_EQ(all.body()["transactions"][0]["txid"],
            chain::hash32_to_hex(chain::compute_txid(txs[0])));
}

TEST_F(RpcQueriesTest, MiningStatusOfEachMode) {
  // Asking for a batch of three first fills the job cache, which is where the cached_jobs value of
  // 3 below comes from.
  ASSERT_EQ(get("/rpc/v1/mining/template-batch?count=3&address=" + payee_address()).status(), 200);
  RpcAnswer status = get("/rpc/v1/mining/status");
  ASSERT_EQ(status.status(), 200);
  nlohmann::json body = status.body();
  // The nested status is the complete tip document. It is compared with the status route and then
  // erased, so the remaining fields can be matched as one exact object.
  EXPECT_EQ(body["status"], get("/rpc/v1/status").body());
  body.erase("status");
  EXPECT_EQ(body,
            nlohmann::json(
                {{"backend_mode", "embedded-node"},
                 {"cached_jobs", 3},
                 {"job_ttl_secs", 120},
                 {"max_cached_jobs", 64},
                 {"max_template_batch", 8},
                 {"note",
                  "HF123 jobs are exact canonical-parent jobs. Stock Bitcoin Stratum/AxeOS "
                  "compatibility requires a separate ORV adapter."},
                 {"ok", true},
                 {"submit_available", true},
                 {"template_available", true},
                 {"tracked_jobs_required", true},
                 {"tx_submit_available", true},
                 {"version", "1.8.6"}}));

  RpcAnswer standalone = call(*standalone_, "GET", "/rpc/v1/mining/status");
  for (const char* flag : {"submit_available", "template_available", "tx_submit_available"}) {
    EXPECT_EQ(standalone.body()[flag], false) << flag;
  }
  // The jobs made above belong to the embedded state; the standalone state has its own cache and
  // still counts none.
  EXPECT_EQ(standalone.body()["cached_jobs"], 0);
  EXPECT_EQ(standalone.body()["status"]["state_changes_enabled"], false);

  // A poisoned job cache counts no jobs rather than failing the route.
  {
    // The inner block releases the guard before the request, which needs the same mutex to count
    // the jobs.
    auto guard = embedded_->jobs.cache_mutex.lock();
    guard->poison();
  }
  EXPECT_EQ(get("/rpc/v1/mining/status").body()["cached_jobs"], 0);
}

// The cache is keyed by the window size, and an entry is used only while the chain's tip is the
// one it was computed for.
TEST_F(RpcQueriesTest, StatisticsAreCachedPerWindowUntilTheTipMoves) {
  RpcAnswer first = get("/rpc/v1/mining/stats?window=5");
  ASSERT_EQ(first.status(), 200);
  EXPECT_EQ(first.body(), mining::compute_mining_stats(config_, *live_chain().blocks, 5));
  ASSERT_EQ(embedded_->mining_stats_cache.size(), 1u);
  // The second answer comes from the cache: a planted document shows it.
  auto& entry = embedded_->mining_stats_cache.at(5);
  // Only the document is swapped; whatever else the entry holds still matches the tip, so the
  // lookup accepts it and returns the planted object.
  entry.document = std::make_shared<const nlohmann::json>(nlohmann::json{{"planted", true}});
  EXPECT_EQ(get("/rpc/v1/mining/stats?window=5").body(), nlohmann::json({{"planted", true}}));

  // A new tip makes the entry stale.
  ASSERT_TRUE(builder_.mine_empty_blocks(1, miner_key()).ok());
  {
    // Replaces the live chain with one whose tip is at 13. The next request has to compute the
    // statistics afresh, and the planted document must not show up again.
    auto guard = node_->mutex.lock();
    node_->chain = storage::testing::chain_of(config_, builder_.blocks(), builder_.utxos());
  }
  RpcAnswer after = get("/rpc/v1/mining/stats?window=5");
  EXPECT_EQ(after.body(), mining::compute_mining_stats(config_, *live_chain().blocks, 5));

  // Past 16 windows the cache starts over.
  for (uint64_t w = 1; w <= 17; ++w) get("/rpc/v1/mining/stats?window=" + std::to_string(w));
  // Window 5 is already cached, so windows 1 to 16 bring the cache to exactly 16 entries. Window
  // 17 finds it full, empties it and is stored alone, which leaves one entry under key 17.
  ASSERT_EQ(embedded_->mining_stats_cache.size(), 1u);
  EXPECT_TRUE(embedded_->mining_stats_cache.contains(17));

  // A poisoned cache is passed by.
  {
    auto guard = embedded_->mining_stats_mutex.lock();
    guard->poison();
  }
  // Losing the cache costs only the saving: the route computes the statistics and still answers
  // correctly.
  EXPECT_EQ(get("/rpc/v1/mining/stats?window=3").body(),
            mining::compute_mining_stats(config_, *live_chain().blocks, 3));
}

// Without a node in the process the standalone server reads the committed engine: requests
// on one commit share the chain read first, and a commit made since is read at once.
TEST_F(RpcQueriesTest, StandaloneReadsTheEngineAgainOnlyForANewCommit) {
  // The embedded state was built with the same node entry, so both owners must let go of it before
  // the standalone server can be without a live node.
  embedded_.reset();
  node_.reset();
  Result<chain::ChainState> first = rpc_chain_snapshot(*standalone_);
  Result<chain::ChainState> again = rpc_chain_snapshot(*standalone_);
  ASSERT_TRUE(first.ok() && again.ok());
  EXPECT_EQ(first->blocks->size(), 13u);
  // Compares the pointers and not the blocks, so a second read of the engine with equal contents
  // would fail here.
  EXPECT_EQ(first->blocks, again->blocks);

  ASSERT_TRUE(builder_.mine_empty_blocks(1, miner_key()).ok());
  // Makes a second commit behind the back of the running server. The same standalone_ object must
  // then report height 13, without being rebuilt.
  ASSERT_TRUE(storage::save_chain(config_, storage::testing::chain_of(config_, builder_.blocks(),
                                                                      builder_.utxos()))
                  .ok());
  RpcAnswer tip = call(*standalone_, "GET", "/rpc/v1/status");
  ASSERT_EQ(tip.status(), 200);
  EXPECT_EQ(tip.body()["height"], 13);
  EXPECT_EQ(tip.body()["tip_hash"], chain::hash32_to_hex(chain::block_header_hash(
                                        builder_.blocks().back().header)));
}

// The cache follows the pointer file itself: a CURRENT.json that goes away sends the server
// to PREVIOUS.json's commit, and one that comes back is read again.
TEST_F(RpcQueriesTest, StandaloneFollowsThePointerFileAwayAndBack) {
  // With the node gone, the fixture's commit at height 12 becomes the previous one once the commit
  // at height 13 is saved, so the height alone tells which pointer file was followed.
  embedded_.reset();
  node_.reset();
  ASSERT_TRUE(builder_.mine_empty_blocks(1, miner_key()).ok());
  ASSERT_TRUE(storage::save_chain(config_, storage::testing::chain_of(config_, builder_.blocks(),
                                                                      builder_.utxos()))
                  .ok());
  // The fallback of -1 turns an answer without a height into a failed comparison instead of an
  // exception. Each state is asked twice before the next move, so a repeated request must agree
  // with the first.
  const auto height = [&] {
    RpcAnswer tip = call(*standalone_, "GET", "/rpc/v1/status");
    EXPECT_EQ(tip.status(), 200);
    return tip.body().value("height", -1);
  };
  EXPECT_EQ(height(), 13);
  EXPECT_EQ(height(), 13);

  const std::filesystem::path current = paths_.engine_dir / "CURRENT.json";
  const std::filesystem::path moved = paths_.engine_dir / "CURRENT.json.away";
  // A rename leaves the file's content and modification time as they were. When the file returns,
  // the server must leave the height 12 it has just served and go back to 13.
  std::filesystem::rename(current, moved);
  EXPECT_EQ(height(), 12);
  EXPECT_EQ(height(), 12);
  std::filesystem::rename(moved, current);
  EXPECT_EQ(height(), 13);
}

}  // namespace
}  // namespace orv::rpc
