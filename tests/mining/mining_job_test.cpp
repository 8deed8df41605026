/*
 * Tests the job side of mining: a request becomes one or more jobs built on one block template,
 * the jobs go into a cache and out as JSON, and a solved job turns back into a block that
 * validation accepts. The fixture sets a manual clock, then mines a short regtest chain and
 * prepares two signed spends. The counter in MiningJobState starts from that clock and each job
 * advances it, which gives the jobs distinct extra nonces and ids. The id text, cache pruning and
 * the pool coinbase are tested on their own, without a chain.
 */
#include "mining/mining_job.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <set>

#include "records/address.h"
#include "chain/difficulty.h"
#include "chain/validation.h"
#include "mining/header_hasher.h"
#include "template_fixture.h"
#include "util/clock.h"
#include "util/environment.h"
#include "util/text.h"

namespace orv::mining {
namespace {

using testing::chain_state_of;
using testing::mature_coins;
using testing::signed_spend;

const test::TestKey& miner() { return test::fixed_key(1); }
const test::TestKey& payee() { return test::fixed_key(2); }
constexpr int64_t kNow = 1'800'000'000;

class MiningJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock counts nanoseconds, hence the factor. It has to be in place before a test makes
    // its MiningJobState, because the job counter is seeded from the time.
    clock_ = std::make_shared<ManualClock>(kNow * 1'000'000'000);
    env_.emplace([this](Environment& e) { e.wall_clock = clock_; });
    config_ = test::regtest_test_config();
    config_.network.address_prefix = "orv";
    config_.rpc.job_ttl_secs = 120;
    config_.rpc.max_cached_jobs = 64;
    builder_ = std::make_unique<test::ChainBuilder>(config_);
    builder_->pay_coinbase_to(miner());
    // These blocks put the tip at #14, so jobs are built for height 15; they also supply the
    // matured coins that the two spends use.
    ASSERT_TRUE(builder_->mine_empty_blocks(14, miner()).ok());
    const auto coins = mature_coins(*builder_);
    mempool_ = {signed_spend(coins[0], miner(), payee(), 300),
                signed_spend(coins[1], miner(), payee(), 400)};
  }
  void TearDown() override { env_.reset(); }

  MiningJobRequest solo(uint64_t count, bool include_block = false) {
    MiningJobRequest r;
    r.address = chain::address_to_string(payee().address("orv"));
    r.count = count;
    r.include_block = include_block;
    return r;
  }

  std::shared_ptr<ManualClock> clock_;
  std::optional<ScopedEnvironment> env_;
  config::Config config_;
  std::unique_ptr<test::ChainBuilder> builder_;
  std::vector<chain::Transaction> mempool_;
};

TEST(MiningJobId, IsTheDoubleSha256OfItsText) {
  chain::Hash32 parent;
  parent.fill(0xab);
  // hashlib.sha256(hashlib.sha256(b"ORV-HF123-JOB|regtest|7|abab…ab|orv1test|262144|262145")
  //   .digest()).hexdigest()
  EXPECT_EQ(mining_job_id("regtest", 7, parent, "orv1test", 262144, 262145),
            "3995e3185826f3895ae82339df3a96d1db0951cb6bc69e7d704619e422c47e5c");
}

TEST_F(MiningJobTest, BatchSharesOneTemplateWithDistinctNoncesAndIds) {
  MiningJobState state(config_);
  // The seed is the unix time times 131072. A state made one second later starts 131072 higher,
  // which leaves that many counter steps between the two.
  EXPECT_EQ(state.job_counter.load(), static_cast<uint64_t>(kNow) * 131072);
  const chain::ChainState chain = chain_state_of(*builder_, mempool_);
  auto jobs = build_mining_job(solo(4), state, chain);
  ASSERT_TRUE(jobs.ok()) << jobs.error().full_text();
  ASSERT_EQ(jobs->size(), 4u);
  std::set<std::string> ids;
  const uint64_t first_nonce = (*jobs)[0]["extra_nonce"].get<uint64_t>();
  for (size_t i = 0; i < 4; ++i) {
    const nlohmann::json& j = (*jobs)[i];
    EXPECT_EQ(j["extra_nonce"].get<uint64_t>(), first_nonce + i);
    ids.insert(j["job_id"].get<std::string>());
    EXPECT_EQ(j["created_at_unix"], kNow);
    EXPECT_EQ(j["expires_at_unix"], kNow + 120);
    EXPECT_EQ(j["transaction_count"], 3);
    EXPECT_EQ(j["height"], 15);
    EXPECT_EQ(j["mode"], "solo");
    EXPECT_TRUE(j["pool_candidate_mode"].is_null());
    EXPECT_TRUE(j["compatibility_reason"].is_null());
    EXPECT_FALSE(j.contains("block"));
    // The identifier is the hash of the job's own fields and the counter after its step.
    EXPECT_EQ(j["job_id"], mining_job_id("regtest", 15, chain::block_header_hash(builder_->blocks().back().header),
                                         j["payout_label"].get<std::string>(), first_nonce + i,
                                         first_nonce + i + 1));
  }
  EXPECT_EQ(ids.size(), 4u);
  ASSERT_EQ(state.cache.size(), 4u);
  const MiningJob& a = *state.cache.find((*jobs)[0]["job_id"]);
  const MiningJob& b = *state.cache.find((*jobs)[3]["job_id"]);
  // Both jobs point to one transaction list and do not hold copies. The merkle roots still differ,
  // because the extra nonce gives each job its own coinbase.
  EXPECT_EQ(a.template_transactions.get(), b.template_transactions.get());
  EXPECT_NE(a.header.merkle_root, b.header.merkle_root);

  // Another request on the same tip gets other identifiers.
  auto again = build_mining_job(solo(1), state, chain);
  // The state's counter carries on from the first batch, so even the same tip, address and second
  // give a new id.
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(ids.count((*again)[0]["job_id"].get<std::string>()));
}

TEST_F(MiningJobTest, JobJsonKeysInByteOrderAndHeaderTexts) {
  MiningJobState state(config_);
  const chain::ChainState chain = chain_state_of(*builder_);
  for (bool include_block : {false, true}) {
    auto jobs = build_mining_job(solo(1, include_block), state, chain);
    ASSERT_TRUE(jobs.ok()) << jobs.error().full_text();
    const nlohmann::json& j = (*jobs)[0];
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> expected = {
        "bits", "bits_hex", "coinbase_hex", "coinbase_txid", "compatibility_reason",
        "created_at_unix", "expires_at_unix", "extra_nonce", "header_bytes", "header_hex",
        "header_prefix_hex", "height", "job_id", "merkle_root", "mode", "network", "nonce",
        "nonce_offset", "ok", "parent_hash", "payout_label", "pool_candidate_mode", "pow",
        "stock_bitcoin_stratum_compatible", "target_comparison", "target_hex", "time",
        "transaction_count", "version"};
    // By byte order block comes after bits_hex and before coinbase_hex, hence index 2.
    if (include_block) expected.insert(expected.begin() + 2, "block");
    EXPECT_EQ(keys, expected);
    // The text as sent: keys in the same order.
    const std::string text = j.dump();
    EXPECT_LT(text.find("\"bits\":"), text.find("\"bits_hex\":"));
    EXPECT_LT(text.find("\"time\":"), text.find("\"version\":"));

    const std::string header_hex = j["header_hex"];
    // 80 bytes make 160 hex digits. The nonce sits at byte 76, so at digit 152, and is zero in a
    // fresh job; the prefix is what comes before it.
    EXPECT_EQ(header_hex.size(), 160u);
    EXPECT_EQ(header_hex.substr(152), "00000000");
    EXPECT_EQ(j["header_prefix_hex"], header_hex.substr(0, 152));
    EXPECT_EQ(j["header_bytes"], 80);
    EXPECT_EQ(j["nonce_offset"], 76);
    EXPECT_EQ(j["bits_hex"], "0x207fffff");
    // Bits 0x207fffff has exponent 0x20, a number of 32 bytes: the three mantissa bytes 7fffff
    // come first and 29 zero bytes follow, which is 58 digits.
    EXPECT_EQ(j["target_hex"], "7fffff" + std::string(58, '0'));
    EXPECT_EQ(j["transaction_count"], 1);
    EXPECT_EQ(j["pow"], "double-sha256");
    EXPECT_EQ(j["network"], "regtest");
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["stock_bitcoin_stratum_compatible"], false);
    EXPECT_EQ(j["target_comparison"],
              "reverse the 32-byte internal double-SHA256 digest before comparing it as "
              "big-endian bytes to target_hex");
    EXPECT_EQ(j["payout_label"], chain::address_to_string(payee().address("orv")));
    if (include_block) {
      EXPECT_EQ(j["block"]["transactions"].size(), 1u);
    }
  }
}

TEST_F(MiningJobTest, RefusedRequests) {
  MiningJobState state(config_);
  const chain::ChainState chain = chain_state_of(*builder_);
  struct Case {
    MiningJobRequest request;
    const char* error;
  };
  // A well-formed address with a foreign prefix gives a different error from text that does not
  // parse as an address.
  MiningJobRequest foreign = solo(1);
  foreign.address = chain::address_to_string(payee().address("tst"));
  MiningJobRequest garbled = solo(1);
  garbled.address = "orv1zz";
  MiningJobRequest bad_pool;
  bad_pool.pool_id = "abcd";
  MiningJobRequest no_pool;
  no_pool.pool_id = "";
  MiningJobRequest inactive_pool;
  // Well-formed as a 32-byte hash, so it gets past parsing and is refused because the pool is not
  // active.
  inactive_pool.pool_id = std::string(64, 'a');
  const Case cases[] = {{foreign, "address prefix mismatch"},
                        {garbled, "invalid address format"},
                        {bad_pool, "expected 32-byte hash"},
                        {no_pool, "expected 32-byte hash"},
                        {inactive_pool, "pooled mining is not active"}};
  for (const Case& c : cases) {
    auto jobs = build_mining_job(c.request, state, chain);
    ASSERT_FALSE(jobs.ok()) << c.error;
    EXPECT_EQ(jobs.error().full_text(), c.error);
  }
  EXPECT_EQ(state.cache.size(), 0u);

  // A poisoned cache lock fails the request.
  {
    // The scope releases the lock before the next build; the poison mark outlasts it, and the
    // build reports it as an error.
    auto guard = state.cache_mutex.lock();
    ASSERT_TRUE(guard.ok());
    guard->poison();
  }
  auto poisoned = build_mining_job(solo(1), state, chain);
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error().full_text(), "job cache mutex poisoned");
}

MiningJob job_expiring(const std::string& id, uint64_t expires, uint8_t parent = 0) {
  MiningJob job;
  job.job_id = id;
  job.expires_at_unix = expires;
  job.parent_hash[0] = parent;
  return job;
}

// Prunes first, then inserts, so pruning has to leave room for one more: at limit 2 it trims the
// cache to 1 job and the insert makes it 2.
void insert(MiningJobCache& cache, MiningJob job, uint64_t now, uint64_t limit) {
  prune_mining_job_cache(cache, now, limit);
  cache.insert(std::move(job));
}

TEST(MiningJobCache, PruneByExpiryThenOldestFirst) {
  MiningJobCache cache;
  insert(cache, job_expiring("a", 100), 50, 8);
  insert(cache, job_expiring("b", 200), 50, 8);
  prune_mining_job_cache(cache, 100, 8);  // "a" expires exactly now: it stays
  EXPECT_EQ(cache.size(), 2u);
  prune_mining_job_cache(cache, 101, 8);
  EXPECT_EQ((cache.find("a") ? 1u : 0u), 0u);
  EXPECT_EQ(cache.order(), (std::deque<std::string>{"b"}));

  // A limit of 2: the third insert removes the oldest.
  MiningJobCache full;
  insert(full, job_expiring("x", 500), 0, 2);
  insert(full, job_expiring("y", 500), 0, 2);
  insert(full, job_expiring("z", 500), 0, 2);
  EXPECT_EQ(full.size(), 2u);
  EXPECT_EQ((full.find("x") ? 1u : 0u), 0u);
  EXPECT_EQ(full.order(), (std::deque<std::string>{"y", "z"}));
  // A limit of 0 counts as 1.
  insert(full, job_expiring("w", 500), 0, 0);
  EXPECT_EQ(full.size(), 1u);
  EXPECT_EQ((full.find("w") ? 1u : 0u), 1u);

  // Expiry out of insertion order, and a job replaced under its id with a later expiry.
  MiningJobCache mixed;
  insert(mixed, job_expiring("late", 1000), 0, 8);
  insert(mixed, job_expiring("early", 50), 0, 8);
  insert(mixed, job_expiring("again", 100), 0, 8);
  // The second insert under the same id replaces the job, so the first expiry of 100 must no
  // longer count: at 200 early is dropped, while again stays until 500 has passed.
  insert(mixed, job_expiring("again", 500), 0, 8);
  // The oldest entry, late, is still live while early behind it has expired, so pruning cannot
  // stop at the first live job.
  prune_mining_job_cache(mixed, 200, 8);
  EXPECT_EQ(mixed.size(), 2u);
  EXPECT_EQ(mixed.find("early"), nullptr);
  ASSERT_NE(mixed.find("again"), nullptr);
  EXPECT_EQ(mixed.find("again")->expires_at_unix, 500u);
  prune_mining_job_cache(mixed, 501, 8);
  EXPECT_EQ(mixed.size(), 1u);
  EXPECT_NE(mixed.find("late"), nullptr);

  MiningJobCache parents;
  insert(parents, job_expiring("p1", 500, 1), 0, 8);
  insert(parents, job_expiring("p2", 500, 2), 0, 8);
  insert(parents, job_expiring("p3", 500, 1), 0, 8);
  chain::Hash32 one{};
  one[0] = 1;
  evict_cached_jobs_for_parent(parents, one);
  EXPECT_EQ(parents.order(), (std::deque<std::string>{"p2"}));
  EXPECT_EQ(parents.size(), 1u);
}

TEST_F(MiningJobTest, BuiltCacheStaysWithinItsLimit) {
  // Set before the state is constructed from the config. A batch of 5 exceeds the limit of 3, so
  // jobs of the batch itself are evicted.
  config_.rpc.max_cached_jobs = 3;
  MiningJobState state(config_);
  const chain::ChainState chain = chain_state_of(*builder_);
  ASSERT_TRUE(build_mining_job(solo(5), state, chain).ok());
  EXPECT_EQ(state.cache.size(), 3u);
  EXPECT_EQ(state.cache.order().size(), 3u);
}

TEST_F(MiningJobTest, JobSolvedByTheNonceLoopBecomesAValidBlock) {
  MiningJobState state(config_);
  const chain::ChainState chain = chain_state_of(*builder_, mempool_);
  auto jobs = build_mining_job(solo(2), state, chain);
  ASSERT_TRUE(jobs.ok());
  // Takes the second job, so the block must be put together from that job's own coinbase and the
  // shared transactions. The reference points into the cache and must not outlive the entry.
  const MiningJob& job = *state.cache.find((*jobs)[1]["job_id"]);
  // The miner's view: the 76-byte prefix and the target text.
  auto prefix = hex_decode((*jobs)[1]["header_prefix_hex"].get<std::string>());
  ASSERT_TRUE(prefix.ok());
  EXPECT_EQ(hex_encode(*prefix) + "00000000",
            (*jobs)[1]["header_hex"].get<std::string>());
  // The count spans the whole 32-bit nonce range and needs 64 bits to hold 2^32. The regtest
  // target accepts about half of the hashes, so the search normally ends after a few tries.
  auto nonce = search_header_nonce(job.header, 0, uint64_t{1} << 32);
  ASSERT_TRUE(nonce.ok() && nonce->has_value());
  const chain::Block block = block_from_mining_job(job, **nonce);
  EXPECT_EQ(block.transactions.size(), 3u);
  chain::UtxoSet utxos = *chain.utxos;
  auto connected = chain::validate_and_connect_block(*chain.blocks, block, utxos, config_,
                                                     unix_time_now());
  ASSERT_TRUE(connected.ok()) << connected.error().full_text();
}

TEST(PoolCoinbase, ScriptsByModeAndCopiedOutputs) {
  chain::Hash32 pool{};
  pool[0] = 0xAB;
  const std::vector<chain::TxOut> outs = {{10, {0x51}}, {20, {0x52}}};
  const std::string pool_hex = chain::hash32_to_hex(pool);
  struct Case {
    uint8_t mode;
    std::string tail;
  };
  // The mode picks the tag: modes 1 and 2 share a marker and are told apart by the word after the
  // pool hash.
  const Case cases[] = {{0, "/ORV Rure v1.4.8/POOLBLOCK1|" + pool_hex},
                        {1, "/ORV Rure v1.8.4/POOLCOMPAT1|" + pool_hex + "|melt"},
                        {2, "/ORV Rure v1.8.4/POOLCOMPAT1|" + pool_hex + "|share-bootstrap"}};
  for (const Case& c : cases) {
    const chain::Transaction tx = build_pool_coinbase_transaction(9, outs, pool, 2, c.mode);
    ASSERT_EQ(tx.inputs.size(), 1u);
    EXPECT_TRUE(tx.inputs[0].previous_output.is_null());
    const chain::Bytes& s = tx.inputs[0].signature_script;
    // The script opens with 9 in four little-endian bytes and then 2 in eight, 12 bytes in all;
    // the readable tag starts right after.
    EXPECT_EQ(hex_encode(std::vector<uint8_t>(s.begin(), s.begin() + 12)),
              "090000000200000000000000");
    EXPECT_EQ(std::string(s.begin() + 12, s.end()), c.tail);
    EXPECT_EQ(tx.outputs, outs);
  }
}

}  // namespace
}  // namespace orv::mining
