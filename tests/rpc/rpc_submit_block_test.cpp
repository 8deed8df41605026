/*
 * Exercises block submission through the route: a template request puts jobs into the server's
 * cache, the helpers search a nonce for a cached job, and the submission then either makes the
 * block the tip or is refused. The cache in embedded_ and the chain in node_ are shared between
 * helpers, tests and server, and some tests change them directly to stage a moved tip or a
 * poisoned lock. The fixture's chain stands at height 12, so a solved job gives block 13. Nonces
 * and hashes have to be worked out while the job is still cached.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "chain/difficulty.h"
#include "mining/mining_job.h"
#include "p2p/relay/relay_quorum.h"
#include "records/hashing.h"
#include "rpc/rpc_submit.h"
#include "rpc_route_fixture.h"
#include "util/warning.h"

namespace orv::rpc {
namespace {

using testing::RpcRouteTest;

class SubmitBlockTest : public RpcRouteTest {
 protected:
  void SetUp() override {
    RpcRouteTest::SetUp();
    // The clock is pinned before a test asks for jobs, so their expiry counts from kNow and not
    // from the real time.
    clock_.emplace(kNow);
  }

  // Requests count templates and returns their job ids in the order of the answer. A single
  // template comes as a bare object with the id at the top, while several come in a templates
  // array, hence the two ways of reading.
  std::vector<std::string> batch(uint64_t count) {
    RpcAnswer a = get("/rpc/v1/mining/template-batch?count=" + std::to_string(count) +
                      "&address=" + payee_address());
    EXPECT_EQ(a.status(), 200) << a.body().dump();
    std::vector<std::string> ids;
    if (count == 1) return {a.body()["job_id"].get<std::string>()};
    for (const nlohmann::json& job : a.body()["templates"]) ids.push_back(job["job_id"]);
    return ids;
  }

  // The first nonce from 0 whose block does (or does not) meet the job's target.
  uint32_t nonce_for(const std::string& job_id, bool meets = true) {
    const mining::MiningJob* job = embedded_->jobs.cache.find(job_id);
    EXPECT_NE(job, nullptr);
    if (!job) return 0;
    // The search has no upper bound, so it relies on a target easy enough that hits and misses
    // both turn up soon. A check that returns an error counts as neither, and the search goes on.
    for (uint32_t nonce = 0;; ++nonce) {
      auto ok = chain::check_proof_of_work(mining::block_from_mining_job(*job, nonce).header);
      if (ok.ok() && *ok == meets) return nonce;
    }
  }

  // The job must still be cached, as the result of find is dereferenced at once. Tests that submit
  // a solved block therefore take the hash first.
  std::string block_hash(const std::string& job_id, uint32_t nonce) {
    return chain::hash32_to_hex(chain::block_header_hash(
        mining::block_from_mining_job(*embedded_->jobs.cache.find(job_id), nonce).header));
  }

  RpcAnswer submit(const std::string& job_id, uint32_t nonce) {
    return post("/rpc/v1/mining/submit-block",
                nlohmann::json({{"job_id", job_id}, {"nonce", nonce}}).dump());
  }

  static constexpr int64_t kNow = 1'800'000'000;
  // Held in an optional so that a test can move the time: emplace destroys the old scoped clock
  // before it builds the new one.
  std::optional<storage::testing::ScopedClock> clock_;
};

TEST(SubmitBlockBody, ShapesAndRefusals) {
  const std::string id(64, 'a');
  // The object form takes its keys in any order and ignores unknown ones. The array form goes by
  // position, job id first and nonce second. Whitespace around the value is allowed.
  for (const std::string& body :
       {R"({"nonce": 7, "job_id": ")" + id + R"(", "miner": "x"})", R"([")" + id + R"(", 7])",
        R"(  {"job_id":")" + id + "\",\"nonce\":7}\r\n\t "}) {
    auto r = parse_submit_block_request(body);
    ASSERT_TRUE(r.ok()) << body;
    EXPECT_EQ(r->job_id, id);
    EXPECT_EQ(r->nonce, 7u);
  }
  EXPECT_EQ(parse_submit_block_request(R"({"job_id":"j","nonce":4294967295})")->nonce,
            4294967295u);
  // The nonce has to be an unsigned 32-bit integer: 4294967295 passes above and 4294967296 fails
  // here. A repeated job_id or nonce is refused, where a plain JSON parse would quietly keep one
  // of the two values. The array must hold exactly two elements, and text behind the value is an
  // error.
  for (const char* body : {
           "", "   ", "null", "7", R"("j")", R"({"job_id":"j","nonce":"7"})",
           R"({"job_id":"j","nonce":4294967296})", R"({"job_id":"j","nonce":-1})",
           R"({"job_id":"j","nonce":1.5})", R"({"job_id":"j","nonce":7} x)",
           R"({"job_id":"j"})", R"({"nonce":7})", R"({"job_id":"j","nonce":7,"nonce":8})",
           R"({"job_id":"j","job_id":"k","nonce":7})", R"(["j"])", R"(["j",7,8])",
           R"([7,"j"])", R"({"job_id":5,"nonce":7})", R"({"job_id":"j","nonce":7)",
       }) {
    auto r = parse_submit_block_request(body);
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().full_text(), "invalid submit-block JSON") << body;
  }
}

TEST_F(SubmitBlockTest, MalformedBodyIsABadRequest) {
  RpcAnswer a = post("/rpc/v1/mining/submit-block", R"({"job_id":"j","nonce":"7"})");
  EXPECT_EQ(a.status(), 400);
  EXPECT_EQ(a.body(),
            nlohmann::json({{"detail", "invalid submit-block JSON"}, {"error", "bad_request"}}));
}

TEST_F(SubmitBlockTest, SolvedJobBecomesTheTipAndEvictsItsSiblings) {
  const std::vector<std::string> ids = batch(3);
  const uint32_t nonce = nonce_for(ids[1]);
  // Taken before the submission, because an accepted block drops its job from the cache.
  const std::string hash = block_hash(ids[1], nonce);
  const std::string parent = get("/rpc/v1/status").body()["tip_hash"];

  RpcAnswer a = submit(ids[1], nonce);
  ASSERT_EQ(a.status(), 200) << a.body().dump();
  nlohmann::json body = a.body();
  // The relay report is checked on its own and removed from the copy, so the rest can be compared
  // as a whole and an extra or missing key fails the test.
  const nlohmann::json report = body["relay_report"];
  body.erase("relay_report");
  EXPECT_EQ(body, nlohmann::json({{"accepted", true},
                                  {"already_accepted", false},
                                  {"compatibility_reason", nullptr},
                                  {"hash", hash},
                                  {"height", 13},
                                  {"mode", "solo"},
                                  {"ok", true},
                                  {"payout_label", payee_address()},
                                  {"pool_candidate_mode", nullptr},
                                  {"relay_acknowledged", 0},
                                  {"relay_error", nullptr},
                                  {"relay_pending_retry", false},
                                  {"relay_retry_persistence", "not-required"}}));
  // P2P is off: the relay reports the block alone.
  EXPECT_EQ(report["block_hash"], hash);
  EXPECT_EQ(report["attempts"], 0);

  const nlohmann::json tip = get("/rpc/v1/status").body();
  EXPECT_EQ(tip["tip_hash"], hash);
  EXPECT_EQ(tip["height"], 13);
  // Committed, not only in memory.
  config::Config reader = config_;
  // A read-only open may meet the maintenance the commit started in the background; its
  // callers retry, and so does this reader.
  Result<chain::ChainState> committed = storage::load_chain_snapshot(reader);
  for (int attempt = 0; !committed.ok() && attempt < 100; ++attempt) {
    committed = storage::load_chain_snapshot(reader);
  }
  ASSERT_TRUE(committed.ok()) << committed.error().full_text();
  EXPECT_EQ(chain::chain_tip_height(*committed), 13u);

  // The solved job is gone along with its siblings, whose parent is no longer the tip. One nonce
  // serves for all three ids, because a missing job is reported whatever the nonce is.
  for (const std::string& id : ids) {
    EXPECT_EQ(submit(id, nonce).body(), nlohmann::json({{"error", "unknown_or_expired_job"}}));
  }
  EXPECT_EQ(embedded_->jobs.cache.size(), 0u);
}

TEST_F(SubmitBlockTest, BlockThatIsAlreadyTheTipIsAlreadyAccepted) {
  const std::string id = batch(1)[0];
  const uint32_t nonce = nonce_for(id);
  // The same block reached the node another way while the job stayed cached.
  const mining::MiningJob job = *embedded_->jobs.cache.find(id);
  {
    // The inner block releases the node's lock before the submission, which has to look at the
    // same chain.
    auto guard = node_->mutex.lock();
    ASSERT_TRUE(storage::accept_block_and_save(config_, node_->chain,
                                               mining::block_from_mining_job(job, nonce),
                                               storage::save_chain)
                    .ok());
  }
  RpcAnswer a = submit(id, nonce);
  ASSERT_EQ(a.status(), 200) << a.body().dump();
  // A block that is already the tip is a success for the miner but not a new acceptance, so the
  // status is 200 while accepted is false. The report's block hash stays empty on this path, and
  // the job is dropped all the same.
  EXPECT_EQ(a.body()["accepted"], false);
  EXPECT_EQ(a.body()["already_accepted"], true);
  EXPECT_EQ(a.body()["relay_report"]["block_hash"], "");
  EXPECT_EQ(a.body()["relay_retry_persistence"], "not-required");
  EXPECT_EQ(embedded_->jobs.cache.size(), 0u);
}

TEST_F(SubmitBlockTest, MissedTargetKeepsTheJob) {
  const std::string id = batch(1)[0];
  const uint32_t wrong = nonce_for(id, false);
  // A miss costs the miner only the attempt. The job stays cached, so the expected hash can still
  // be computed after the refusal and the same id succeeds with a good nonce.
  RpcAnswer miss = submit(id, wrong);
  EXPECT_EQ(miss.status(), 422);
  EXPECT_EQ(miss.body(),
            nlohmann::json({{"error", "insufficient_pow"}, {"hash", block_hash(id, wrong)}}));
  EXPECT_EQ(submit(id, nonce_for(id)).status(), 200);
}

TEST_F(SubmitBlockTest, MovedTipOrStaleVersionIsAConflict) {
  const std::vector<std::string> ids = batch(2);
  const uint32_t nonce = nonce_for(ids[0]);

  // A server whose rules expect another version at the job's height: the job can never win.
  config::Config bumped = config_;
  bumped.consensus.version = config_.consensus.version + 1;
  RpcServerState later(bumped, "token", {}, node_);
  // The second server has a cache of its own, so the job is copied into it. The id is then known
  // and the nonce meets the target, which leaves the version as the reason for the refusal.
  later.jobs.cache.insert(*embedded_->jobs.cache.find(ids[0]));
  RpcAnswer version = call(later, "POST", "/rpc/v1/mining/submit-block",
                           nlohmann::json({{"job_id", ids[0]}, {"nonce", nonce}}).dump());
  EXPECT_EQ(version.status(), 409);
  EXPECT_EQ(version.body(), nlohmann::json({{"detail", "job block version is no longer valid"},
                                            {"error", "stale_job"}}));

  // A block of the same height from elsewhere moves the tip.
  ASSERT_TRUE(builder_.mine_empty_blocks(1, testing::miner_key()).ok());
  const chain::ChainState moved =
      storage::testing::chain_of(config_, builder_.blocks(), builder_.utxos());
  {
    auto guard = node_->mutex.lock();
    node_->chain = moved;
  }
  // The tip was changed without going through a submission, so the job is still cached. That is
  // why the answer is stale_job and not unknown_or_expired_job.
  RpcAnswer stale = submit(ids[0], nonce);
  EXPECT_EQ(stale.status(), 409);
  EXPECT_EQ(stale.body(),
            nlohmann::json({{"detail", "stale_job: local tip moved to #13 " +
                                           chain::hash32_to_hex(chain::chain_tip_hash(moved))},
                            {"error", "stale_job"}}));
  EXPECT_EQ(get("/rpc/v1/status").body()["tip_hash"],
            chain::hash32_to_hex(chain::chain_tip_hash(moved)));
}

TEST_F(SubmitBlockTest, RelayFailureStillAccepts) {
  const std::string id = batch(1)[0];
  ScopedRpcSubmitNetwork network({.relay_block = [](const config::Config&, const chain::Block&)
                                      -> Result<p2p::BlockRelayReport> {
    return Error("no peer reachable").context("block relay failed");
  }});
  ScopedWarningRecorder warnings;
  const uint32_t nonce = nonce_for(id);
  const std::string hash = block_hash(id, nonce);
  RpcAnswer a = submit(id, nonce);
  // The block is already on the local chain when the relay is tried, so a failing relay is
  // reported beside accepted and not as an HTTP error. The error text puts the added context
  // before the cause.
  ASSERT_EQ(a.status(), 200) << a.body().dump();
  EXPECT_EQ(a.body()["accepted"], true);
  EXPECT_EQ(a.body()["relay_error"], "block relay failed: no peer reachable");
  EXPECT_EQ(a.body()["relay_pending_retry"], true);
  EXPECT_EQ(a.body()["relay_retry_persistence"], "unknown");
  EXPECT_EQ(a.body()["relay_report"]["height"], 13);
  EXPECT_EQ(warnings.text(), "warning: block #13 " + hash +
                                 " is accepted locally, but relay failed; retry persistence is "
                                 "unknown: block relay failed: no peer reachable\n");
}

TEST_F(SubmitBlockTest, PeerQuorumRefusalIsATipGuard) {
  const std::string id = batch(1)[0];
  uint32_t asked_height = 0;
  // The peers are asked about the parent at height 12, not about the candidate at 13. Their
  // refusal comes before the block joins the chain, so the height is still 12 afterwards and the
  // hook's own text becomes the detail.
  ScopedRpcSubmitNetwork network(
      {.peer_quorum = [&](const config::Config&, uint32_t height, const chain::Hash32&,
                          std::chrono::milliseconds budget) -> Status {
        asked_height = height;
        EXPECT_EQ(budget, std::chrono::milliseconds(1200));
        return Error("direct peer quorum disagrees at candidate parent #12");
      }});
  RpcAnswer a = submit(id, nonce_for(id));
  EXPECT_EQ(a.status(), 409);
  EXPECT_EQ(a.body(),
            nlohmann::json({{"detail", "direct peer quorum disagrees at candidate parent #12"},
                            {"error", "canonical_tip_guard"}}));
  EXPECT_EQ(asked_height, 12u);
  EXPECT_EQ(get("/rpc/v1/status").body()["height"], 12);
}

TEST_F(SubmitBlockTest, ExpiryAndEvictionForgetJobs) {
  const std::string id = batch(1)[0];
  const uint32_t nonce = nonce_for(id);
  // Expiring exactly now still counts.
  clock_.emplace(kNow + 120);
  // A missing nonce is used as the probe: 422 proves that the job was found at 120 seconds, and
  // the job stays cached. A solved block would have emptied the cache, and the check at 121
  // seconds would then show nothing about expiry.
  const uint32_t wrong = nonce_for(id, false);
  EXPECT_EQ(submit(id, wrong).status(), 422);
  clock_.emplace(kNow + 121);
  EXPECT_EQ(submit(id, nonce).body(), nlohmann::json({{"error", "unknown_or_expired_job"}}));
}

TEST_F(SubmitBlockTest, FullCacheEvictsTheOldestAtTheNextPrune) {
  config_.rpc.max_template_batch = 4;
  config_.rpc.max_cached_jobs = 4;
  // The server state is built again so that it is given the lowered limits. A batch of four then
  // fills the cache exactly.
  embedded_ = std::make_unique<RpcServerState>(config_, "token", std::vector<AllowedCidr>{}, node_);
  const std::vector<std::string> ids = batch(4);
  EXPECT_EQ(embedded_->jobs.cache.size(), 4u);
  const uint32_t nonce0 = nonce_for(ids[0]);
  // This miss is sent for its side effect: the submission prunes first, and a cache holding 4 of 4
  // jobs loses its oldest, ids[0]. Three jobs are left, which is below the limit, so ids[1]
  // survives the next prunes and can still win.
  EXPECT_EQ(submit(ids[3], nonce_for(ids[3], false)).status(), 422);
  EXPECT_EQ(submit(ids[0], nonce0).body(), nlohmann::json({{"error", "unknown_or_expired_job"}}));
  EXPECT_EQ(submit(ids[1], nonce_for(ids[1])).status(), 200);
}

TEST_F(SubmitBlockTest, PoisonedJobCacheIsAnInternalError) {
  const std::string id = batch(1)[0];
  {
    // The poison outlasts the guard, so the request meets it when it takes the lock. Nonce 0 will
    // do, because the answer is decided before any proof of work counts.
    auto guard = embedded_->jobs.cache_mutex.lock();
    guard->poison();
  }
  RpcAnswer a = submit(id, 0);
  EXPECT_EQ(a.status(), 500);
  EXPECT_EQ(a.body(),
            nlohmann::json({{"detail", "job cache mutex poisoned"}, {"error", "internal_error"}}));
}

}  // namespace
}  // namespace orv::rpc
