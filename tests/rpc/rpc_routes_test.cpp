/*
 * Covers how a request target is taken apart, how query values are bounded and which answer the
 * route table gives for each method, path and mode. The first tests call the parsing helpers
 * directly, with no node behind them. The others send requests through the fixture and check
 * status and body, including the order in which path, method and mode are judged. The template
 * test joins the two halves, since the parsed count decides the shape of the answer.
 */
#include "rpc/rpc_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "rpc/rpc_queries.h"
#include "rpc_route_fixture.h"

namespace orv::rpc {
namespace {

using testing::RpcRouteTest;

// The target is cut at the first question mark, so a later one belongs to a value, as in q =
// "1?2=3". A repeated name keeps its last value: limit=3&limit=9 gives 9. A name without an equals
// sign gets an empty value, an empty piece between two ampersands is dropped, and "=2" is kept
// under an empty name. Only the query is decoded: "%2F" stays as it is in the path but becomes "/"
// in x.
TEST(RpcTarget, SplitsAtTheFirstQuestionMarkAndTrimsTrailingSlashes) {
  struct Case {
    std::string target, path;
    RpcQueryParams params;
  } cases[] = {
      {"/", "", {}},
      {"/rpc/v1/", "/rpc/v1", {}},
      {"/rpc/v1/chain/tip///", "/rpc/v1/chain/tip", {}},
      {"/rpc/v1/mempool?limit=3&limit=9", "/rpc/v1/mempool", {{"limit", "9"}}},
      {"/a?x&&y=1&=2&z=", "/a", {{"x", ""}, {"y", "1"}, {"", "2"}, {"z", ""}}},
      {"/a?q=1?2=3", "/a", {{"q", "1?2=3"}}},
      {"/a%2F/?x=%2F", "/a%2F", {{"x", "/"}}},
  };
  for (const Case& c : cases) {
    RpcTarget t = split_rpc_target(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.params, c.params) << c.target;
  }
}

// A percent sign without two hex digits after it stays as text. In "%%41" the first sign is
// therefore kept and decoding resumes at the second, giving "%A". Bytes that do not form UTF-8 are
// replaced: a lone E9 becomes EF BF BD, the encoding of U+FFFD, while C3 A9 passes. A plus sign
// means a space only when written raw, so "%2B" remains a plus.
TEST(RpcTarget, DecodesQueryComponents) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a+b", "a b"},
      {"%41%6a", "Aj"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz1", "%zz1"},
      {"%%41", "%A"},
      {"%C3%A9", "\xC3\xA9"},
      {"%E9", "\xEF\xBF\xBD"},
      {"%2B", "+"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_query_component(c.in), c.out) << c.in;
}

// A number outside the range is pulled to the nearest bound, 0 to 1 and 5000 to 1000, while text
// that is no number gives the default of 250. A value too large for 64 bits counts as no number,
// so it yields 250 and not the maximum. Surrounding spaces are not trimmed.
TEST(RpcQueryParams, ClampsAndFallsBack) {
  struct Case {
    std::string value;
    uint64_t want;
  } cases[] = {
      {"0", 1},      {"5000", 1000}, {"+7", 7},   {"abc", 250},
      {"-3", 250},   {"", 250},      {"+", 250},  {"1000000000000000000000000", 250},
      {" 7", 250},   {"7 ", 250},    {"1000", 1000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(query_param_clamped({{"limit", c.value}}, "limit", 250, 1000), c.want) << c.value;
  }
  EXPECT_EQ(query_param_clamped({}, "limit", 250, 1000), 250u);
  EXPECT_EQ(query_param_clamped({{"window", "9999"}}, "window", 256, 4096), 4096u);
  // The lower bound of 1 wins even when both the default and the maximum are 0.
  EXPECT_EQ(query_param_clamped({}, "count", 0, 0), 1u);

  // The wait is capped at 30000 milliseconds. Unlike the clamped parameters above, a missing or
  // unreadable value gives 0.
  EXPECT_EQ(query_wait_ms({{"wait_ms", "45000"}}), 30000u);
  EXPECT_EQ(query_wait_ms({{"wait_ms", "1000"}}), 1000u);
  EXPECT_EQ(query_wait_ms({{"wait_ms", "soon"}}), 0u);
  EXPECT_EQ(query_wait_ms({}), 0u);
}

// Accepts "true" in any case or exactly "1". Nothing is trimmed and no other number counts, so
// "true " and "01" are both false.
TEST(RpcQueryParams, TruthyFlags) {
  for (const char* yes : {"true", "TRUE", "tRuE", "1"}) EXPECT_TRUE(is_truthy_flag(yes)) << yes;
  for (const char* no : {"yes", "on", "0", "true ", " true", "", "2", "truee", "01"}) {
    EXPECT_FALSE(is_truthy_flag(no)) << no;
  }
}

TEST_F(RpcRouteTest, ServiceDocumentsAreGolden) {
  RpcAnswer health = get("/health");
  EXPECT_EQ(health.status(), 200);
  EXPECT_EQ(health.body().dump(2),
            "{\n  \"ok\": true,\n  \"service\": \"orv-rpc\",\n  \"version\": \"1.8.6\"\n}");
  // The health document carries no mode field, so both servers must give the same one.
  EXPECT_EQ(call(*standalone_, "GET", "/rpc/v1/health").body(), health.body());

  RpcAnswer index = call(*standalone_, "GET", "/rpc/v1/");
  EXPECT_EQ(index.status(), 200);
  // The dump is compared as text, so the raw string's line breaks and two-space indents are part
  // of the expected value.
  const std::string expected = R"({
  "backend_mode": "standalone-read-only",
  "endpoints": [
    "/rpc/v1/status",
    "/rpc/v1/chain/tip",
    "/rpc/v1/chain/block/<height-or-hash>",
    "/rpc/v1/chain/tx/<txid>",
    "/rpc/v1/mempool",
    "/rpc/v1/mining/status",
    "/rpc/v1/mining/stats?window=256",
    "/rpc/v1/mining/template?address=<orv-address>",
    "/rpc/v1/mining/template-batch?address=<orv-address>&count=4",
    "/rpc/v1/mining/submit-block",
    "/rpc/v1/tx/submit",
    "/rpc/v1/events/tip?after=<hash>&wait_ms=30000"
  ],
  "hf122_headless_infrastructure": true,
  "network": "regtest",
  "note": "Use embedded orvd node mode for template, submit-block and tx submission. A payout label is not proof of a unique operator.",
  "remote_allowed": false,
  "service": "ORV RPC API",
  "state_changes_enabled": false,
  "tls_built_in": false,
  "token_authenticated": true,
  "version": "1.8.6"
})";
  EXPECT_EQ(index.body().dump(2), expected);
  // "/" is trimmed to an empty path and still reaches the index. These requests go to the embedded
  // server, so the two mode fields differ from the document above.
  for (const char* path : {"/", "/rpc", "/rpc/v1?x=1"}) {
    RpcAnswer same = get(path);
    EXPECT_EQ(same.status(), 200) << path;
    EXPECT_EQ(same.body()["state_changes_enabled"], true) << path;
    EXPECT_EQ(same.body()["backend_mode"], "embedded-node") << path;
  }
}

// The path is judged first, then the method, then the mode. DELETE on an unknown path is thus a
// 404, and GET on the submit route is a 405 even on the standalone server, where POST gives 409.
// The mode also precedes the parameters: a template request with a bad or absent address still
// answers 409. A block path without an identifier is an unknown route, not a missing block.
TEST_F(RpcRouteTest, MethodComesBeforeModeAndUnknownPathsAre404) {
  struct Case {
    const char* method;
    const char* target;
    bool standalone;
    int status;
    const char* error;
    const char* expected;  // for 405
  } cases[] = {
      {"GET", "/rpc/v1/tx/submit", false, 405, "method_not_allowed", "POST"},
      {"GET", "/rpc/v1/tx/submit", true, 405, "method_not_allowed", "POST"},
      {"POST", "/rpc/v1/tx/submit", true, 409, "embedded_node_required", nullptr},
      {"POST", "/rpc/v1/mining/submit-block", true, 409, "embedded_node_required", nullptr},
      {"GET", "/rpc/v1/mining/template?address=x", true, 409, "embedded_node_required", nullptr},
      {"GET", "/rpc/v1/mining/template-batch", true, 409, "embedded_node_required", nullptr},
      {"HEAD", "/rpc/v1/status", false, 405, "method_not_allowed", "GET"},
      {"POST", "/rpc/v1/status", false, 405, "method_not_allowed", "GET"},
      {"POST", "/health", true, 405, "method_not_allowed", "GET"},
      {"DELETE", "/rpc/v1/nothing", false, 404, "not_found", nullptr},
      {"GET", "/RPC/V1/STATUS", false, 404, "not_found", nullptr},
      {"GET", "/rpc/v2/status", false, 404, "not_found", nullptr},
      {"GET", "/rpc/v1/chain/block/", false, 404, "not_found", nullptr},
      {"GET", "/rpc/v1/chain/tx", false, 404, "not_found", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    RpcAnswer a = call(c.standalone ? *standalone_ : *embedded_, c.method, c.target);
    EXPECT_EQ(a.status(), c.status);
    nlohmann::json want = {{"error", c.error}};
    // The field is added only where a case names a method, so the exact comparison also proves
    // that 404 and 409 answers carry none.
    if (c.expected) want["expected"] = c.expected;
    EXPECT_EQ(a.body(), want);
  }
}

TEST_F(RpcRouteTest, ChainRoutesMapTheirFailures) {
  RpcAnswer tip = get("/rpc/v1/chain/tip/");
  ASSERT_EQ(tip.status(), 200);
  // Both paths serve the same document, and neither the trailing slash nor an unknown parameter
  // changes it.
  EXPECT_EQ(get("/rpc/v1/status?x=1").body(), tip.body());

  // Everything after "block/" is one identifier. "3/x" is no number, so it is read as hex and
  // fails on its three characters.
  RpcAnswer nested = get("/rpc/v1/chain/block/3/x");
  EXPECT_EQ(nested.status(), 404);
  EXPECT_EQ(nested.body()["error"], "block_not_found");
  EXPECT_EQ(nested.body()["detail"], "Odd number of digits");

  RpcAnswer missing = get("/rpc/v1/chain/block/13");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(),
            nlohmann::json({{"detail", "block height not found"}, {"error", "block_not_found"}}));

  // "abcd" is valid hex but only two bytes long, so the length check rejects it with a 400.
  RpcAnswer bad_tx = get("/rpc/v1/chain/tx/abcd");
  EXPECT_EQ(bad_tx.status(), 400);
  EXPECT_EQ(bad_tx.body(),
            nlohmann::json({{"detail", "expected 32-byte hash"}, {"error", "invalid_txid"}}));

  // A poisoned node chain fails every chain read; each route words it its own way.
  {
    // Nothing in the test undoes the poisoning, so it comes after the checks that need a working
    // chain.
    auto guard = node_->mutex.lock();
    ASSERT_TRUE(guard.ok());
    guard->poison();
  }
  EXPECT_EQ(get("/rpc/v1/status").body(),
            nlohmann::json({{"detail", "chain mutex poisoned"}, {"error", "internal_error"}}));
  EXPECT_EQ(get("/rpc/v1/chain/block/0").body(),
            nlohmann::json({{"detail", "chain mutex poisoned"}, {"error", "block_not_found"}}));
  // The id is well formed at 64 digits, so this error comes from the chain read, although the
  // route reports it under the same code as a bad id.
  EXPECT_EQ(get("/rpc/v1/chain/tx/" + std::string(64, '0')).body(),
            nlohmann::json({{"detail", "chain mutex poisoned"}, {"error", "invalid_txid"}}));
  EXPECT_EQ(get("/rpc/v1/mempool").status(), 500);
  EXPECT_EQ(get("/rpc/v1/events/tip").status(), 500);
  // Health does not read the chain and keeps answering.
  EXPECT_EQ(get("/health").status(), 200);
}

// The batch size defaults to 4 and is limited by the configured maximum: a maximum of 2 turns both
// the default and count=9 into 2, while 128 leaves the default at 4. Zero is raised to 1. A result
// of one job comes back bare, without the list around it, so callers must handle both shapes.
TEST_F(RpcRouteTest, TemplateCountGivesTheShape) {
  const std::string address = payee_address();
  struct Case {
    uint64_t max_batch;
    std::string query;
    size_t jobs;  // 1: a bare job document
  } cases[] = {
      {8, "", 4},         {2, "", 2},          {128, "", 4},        {2, "&count=9", 2},
      {8, "&count=0", 1}, {8, "&count=abc", 4}, {8, "&count=1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_batch) + c.query);
    config_.rpc.max_template_batch = c.max_batch;
    config_.rpc.max_cached_jobs = 256;
    // Each case gets a server state built after its limits are set, and so starts with its own job
    // cache.
    RpcServerState state(config_, "token", {}, node_);
    RpcAnswer a = call(state, "GET", "/rpc/v1/mining/template-batch?address=" + address + c.query);
    ASSERT_EQ(a.status(), 200) << a.body().dump();
    if (c.jobs == 1) {
      EXPECT_TRUE(a.body().contains("job_id"));
      EXPECT_FALSE(a.body().contains("templates"));
    } else {
      EXPECT_EQ(a.body()["count"], c.jobs);
      EXPECT_EQ(a.body()["ok"], true);
      EXPECT_EQ(a.body()["templates"].size(), c.jobs);
    }
  }
  // The encoded spaces around the address are decoded and then trimmed, since the label equals the
  // plain address. The flag follows is_truthy_flag(): "TRUE" adds the block, "yes" does not.
  RpcAnswer single = get("/rpc/v1/mining/template?full=TRUE&address=%20" + address + "%20");
  ASSERT_EQ(single.status(), 200) << single.body().dump();
  EXPECT_EQ(single.body()["payout_label"], address);
  EXPECT_TRUE(single.body().contains("block"));
  EXPECT_FALSE(get("/rpc/v1/mining/template?full=yes&address=" + address).body().contains("block"));
}

}  // namespace
}  // namespace orv::rpc
