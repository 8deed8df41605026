/*
 * Sends GET requests to the mining template routes through the shared route fixture and checks the
 * status and JSON of the answers. The cases cover how the payout choice is validated, what the
 * jobs of one batch share, and how a poisoned chain mutex surfaces to the caller.
 */
#include "rpc/rpc_templates.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>

#include "rpc_route_fixture.h"

namespace orv::rpc {
namespace {

using testing::RpcRouteTest;

TEST_F(RpcRouteTest, TemplatesNeedExactlyOnePayout) {
  const std::string address = payee_address();
  const std::string pool(64, 'a');
  // Blank counts as absent: %20%09 decodes to a space and a tab, and each + to a space, so the
  // last two queries name no payout and get the same answer as the empty one.
  for (const std::string& query :
       {std::string(""), "address=" + address + "&pool_id=" + pool, std::string("address=%20%09"),
        std::string("pool_id=+++")}) {
    SCOPED_TRACE(query);
    RpcAnswer a = get("/rpc/v1/mining/template?" + query);
    EXPECT_EQ(a.status(), 400);
    EXPECT_EQ(a.body(), nlohmann::json({{"detail", "provide exactly one of address or pool_id"},
                                        {"error", "template_request_rejected"}}));
  }
  RpcAnswer empty_pool = get("/rpc/v1/mining/template?address=" + address + "&pool_id=");
  ASSERT_EQ(empty_pool.status(), 200) << empty_pool.body().dump();
  RpcAnswer pooled = get("/rpc/v1/mining/template?pool_id=" + pool);
  EXPECT_EQ(pooled.status(), 400);
  EXPECT_EQ(pooled.body()["error"], "template_request_rejected");
}

TEST_F(RpcRouteTest, BatchJobsShareTheParentAndDifferInTheirNonce) {
  RpcAnswer a = get("/rpc/v1/mining/template-batch?count=4&address=" + payee_address());
  ASSERT_EQ(a.status(), 200) << a.body().dump();
  const nlohmann::json& jobs = a.body()["templates"];
  ASSERT_EQ(jobs.size(), 4u);
  // Sets drop duplicates, so a size of 4 after four inserts proves that no two jobs share the
  // value.
  std::set<std::string> ids, roots;
  std::set<uint64_t> nonces;
  for (const nlohmann::json& job : jobs) {
    ids.insert(job["job_id"].get<std::string>());
    roots.insert(job["merkle_root"].get<std::string>());
    nonces.insert(job["extra_nonce"].get<uint64_t>());
    EXPECT_EQ(job["height"], 13);
    EXPECT_EQ(job["parent_hash"], get("/rpc/v1/status").body()["tip_hash"]);
    EXPECT_EQ(job["expires_at_unix"], jobs[0]["expires_at_unix"]);
    // A job handed out must also be held in the job cache under its job_id, with the same height.
    EXPECT_EQ(embedded_->jobs.cache.find(job["job_id"])->height, 13u);
  }
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(roots.size(), 4u);
  EXPECT_EQ(nonces.size(), 4u);
}

TEST_F(RpcRouteTest, PoisonedNodeChainRefusesTemplates) {
  {
    // The inner scope releases the lock before the request, which needs the same mutex; the poison
    // mark outlasts the guard.
    auto guard = node_->mutex.lock();
    guard->poison();
  }
  RpcAnswer a = get("/rpc/v1/mining/template?address=" + payee_address());
  EXPECT_EQ(a.status(), 400);
  EXPECT_EQ(a.body(), nlohmann::json({{"detail", "chain mutex poisoned"},
                                      {"error", "template_request_rejected"}}));
}

}  // namespace
}  // namespace orv::rpc
