/*
 * Checks the long poll on the chain tip, both through its route and by calling wait_for_tip_change
 * directly. A caller names the tip it knows; the answer comes at once if the tip differs, and
 * otherwise when the tip changes or the time runs out. Tests that alter the chain do so under the
 * node's mutex.
 */
#include "rpc/rpc_tip_wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <string>
#include <thread>

#include "rpc/rpc_queries.h"
#include "rpc_route_fixture.h"

namespace orv::rpc {
namespace {

using testing::RpcRouteTest;

class RpcTipWaitTest : public RpcRouteTest {
 protected:
  std::string tip() { return get("/rpc/v1/status").body()["tip_hash"]; }
};

TEST_F(RpcTipWaitTest, AnswersAtOnceUnlessTheTipIsTheNamedOne) {
  const std::string current = tip();
  std::string upper = current;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The named tip is compared as plain text: an upper-case copy of the current hash, or text that
  // is no hash, counts as a different tip and is answered with changed set to true, not with an
  // error.
  struct Case {
    std::string query;
    bool changed;
  } cases[] = {
      {"", true},
      {"?after=" + current, false},
      {"?after=" + current + "&wait_ms=0", false},
      {"?after=" + upper, true},
      {"?after=not-a-hash&wait_ms=30000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    RpcAnswer a = get("/rpc/v1/events/tip" + c.query);
    ASSERT_EQ(a.status(), 200);
    EXPECT_EQ(a.body()["changed"], c.changed);
    EXPECT_EQ(a.body()["ok"], true);
    EXPECT_EQ(a.body()["status"], get("/rpc/v1/status").body());
  }
}

TEST_F(RpcTipWaitTest, UnchangedTipWaitsOutItsTime) {
  const auto start = std::chrono::steady_clock::now();
  auto answer = wait_for_tip_change(*standalone_, tip(), 300);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["changed"], false);
  // Never earlier than asked (no upper bound: the machine may be slow).
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

TEST_F(RpcTipWaitTest, NewBlockEndsTheWaitWithTheNewTip) {
  const std::string before = tip();
  ASSERT_TRUE(builder_.mine_empty_blocks(1, testing::miner_key()).ok());
  // Built before the thread starts, so the mutex is held only for the assignment.
  const chain::ChainState next =
      storage::testing::chain_of(config_, builder_.blocks(), builder_.utxos());
  std::thread miner([&] {
    auto guard = node_->mutex.lock();
    node_->chain = next;
  });
  // Either order of the two threads passes: if the swap comes first, the tip already differs from
  // the one named. The 30000 ms is only a ceiling.
  auto answer = wait_for_tip_change(*embedded_, before, 30000);
  // Join before any ASSERT can return early, since destroying a joinable std::thread ends the
  // process.
  miner.join();
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ((*answer)["changed"], true);
  EXPECT_EQ((*answer)["status"]["height"], 13);
  EXPECT_NE((*answer)["status"]["tip_hash"], before);
}

TEST_F(RpcTipWaitTest, EmptyChainFailsTheRequest) {
  {
    auto guard = node_->mutex.lock();
    // A default ChainState has no blocks, hence no tip to report, so the request fails instead of
    // waiting.
    node_->chain = chain::ChainState{};
  }
  RpcAnswer a = get("/rpc/v1/events/tip?wait_ms=1000");
  EXPECT_EQ(a.status(), 500);
  EXPECT_EQ(a.body(),
            nlohmann::json({{"detail", "chain has no blocks"}, {"error", "internal_error"}}));
}

}  // namespace
}  // namespace orv::rpc
