/*
 * Checks how a request target becomes an explorer answer, from the bottom up. The first tests call
 * the path matcher, the decoder and the query parsers directly with tables of inputs. The fixture
 * tests then send whole targets through route_explorer_request with a loader that counts its calls
 * and fails, which shows which answers need the chain and which error wins. The last test swaps
 * the mempool under one shared index to see which answers are kept between requests.
 */
#include "explorer/explorer_router.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "explorer_views_fixture.h"
#include "records/hashing.h"
#include "storage/data_dir_fixture.h"
#include "support/chain_builder.h"

namespace orv::explorer {
namespace {

using Kind = ExplorerRouteKind;

// The /api/v1 prefix is optional for the paths tried both ways, and trailing slashes are dropped.
// So "/api/v1/block/" is left without a segment and is unknown, while "/api/v1/block/12/" gives
// "12". Names are compared before decoding and by case, so "%73ummary" does not become "summary";
// only the segment after a matched name is decoded. An address segment keeps its inner slash.
TEST(ExplorerRouteTest, TargetsMatchOnTheUndecodedNormalisedPath) {
  struct Case {
    const char* target;
    Kind kind;
    const char* segment;
  };
  const Case cases[] = {
      {"/", Kind::kIndex, ""},
      {"//", Kind::kIndex, ""},
      {"", Kind::kIndex, ""},
      {"/api/", Kind::kIndex, ""},
      {"/api/v1/", Kind::kIndex, ""},
      {"/api/v1///", Kind::kIndex, ""},
      {"/api/v2", Kind::kUnknown, ""},
      {"/api/v2/summary", Kind::kUnknown, ""},
      {"/health/", Kind::kHealth, ""},
      {"/api/v1/health", Kind::kHealth, ""},
      {"/status-fast?x=1", Kind::kStatusFast, ""},
      {"/api/v1/status-fast/", Kind::kStatusFast, ""},
      {"/api/v1/summary", Kind::kSummary, ""},
      {"/api/v1/%73ummary", Kind::kUnknown, ""},
      {"/API/v1/summary", Kind::kUnknown, ""},
      {"/api/v1/blocks/", Kind::kBlocks, ""},
      {"/api/v1/block/", Kind::kUnknown, ""},
      {"/api/v1/block/12/", Kind::kBlock, "12"},
      {"/api/v1/block/12?limit=3", Kind::kBlock, "12"},
      {"/api/v1/tx/ab%20cd", Kind::kTransaction, "ab cd"},
      {"/api/v1/tx/AB", Kind::kTransaction, "AB"},
      {"/api/v1/address/orv1/x", Kind::kAddress, "orv1/x"},
      {"/api/v1/ons/", Kind::kOnsList, ""},
      {"/api/v1/ons/a+b", Kind::kOnsName, "a b"},
      {"/api/v1/resolve/name.orv", Kind::kOnsName, "name.orv"},
      {"/api/v1/pools", Kind::kPools, ""},
      {"/api/v1/pool/7", Kind::kPool, "7"},
      {"/api/v1/mempool", Kind::kMempool, ""},
      {"/api/v1/mining/stats", Kind::kMiningStats, ""},
      {"/api/v1/search", Kind::kSearch, ""},
      {"/nope", Kind::kUnknown, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const ExplorerRoute route = match_explorer_route(c.target);
    EXPECT_EQ(route.kind, c.kind);
    EXPECT_EQ(route.segment, c.segment);
  }
}

// A percent sign without two hex digits after it stays as text and decoding goes on at the next
// character: in "%%41" the first sign is kept and "%41" becomes "A". The cut-off sequence "%E2%82"
// gives one U+FFFD, not one for each byte.
TEST(ExplorerRouteTest, DecodingKeepsMalformedEscapesAndReplacesBadUtf8) {
  struct Case {
    const char* text;
    // A std::string rather than a C string, because the "%00" case expects one NUL byte, which a C
    // string would lose as its terminator.
    std::string decoded;
  };
  const Case cases[] = {
      {"a%2Fb%2fc", "a/b/c"},
      {"100%", "100%"},
      {"%4", "%4"},
      {"%zz1", "%zz1"},
      {"%%41", "%A"},
      {"a+b%2B", "a b+"},
      {"%C3%A9", "\xC3\xA9"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%E2%82", "\xEF\xBF\xBD"},
      {"%00", std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_url_component(c.text), c.decoded);
  }
}

// A number that parses but lies out of range is clamped: limit to 1..100, window to 1..4096. Text
// that does not parse, such as "-5", a leading space or an offset one above the 64-bit maximum,
// gives the default of 25, 0 or 256 instead. For a repeated key the last value counts even when it
// is bad, so "limit=9&limit=x" gives 25, not 9. Keys are decoded too, so "%6Cimit=4" sets the
// limit.
TEST(ExplorerRouteTest, PagingAndWindowClampOrFallBackToTheirDefaults) {
  struct Case {
    const char* query;
    uint32_t limit;
    uint64_t offset;
    uint32_t window;
  };
  const Case cases[] = {
      {"", 25, 0, 256},
      {"limit=0&window=0", 1, 0, 1},
      {"limit=1000&window=100000", 100, 0, 4096},
      {"limit=100&window=4096", 100, 0, 4096},
      {"limit=-5", 25, 0, 256},
      {"limit=", 25, 0, 256},
      {"limit", 25, 0, 256},
      {"limit=abc&window=+", 25, 0, 256},
      // A raw "+" is a space by the time the value is parsed; the sign comes as %2B.
      {"limit=%2B7&offset=%2B9", 7, 9, 256},
      {"limit=+7", 25, 0, 256},
      {"limit=%2B%2B7", 25, 0, 256},
      {"limit= 7", 25, 0, 256},
      {"offset=18446744073709551615", 25, 18446744073709551615ULL, 256},
      {"offset=18446744073709551616", 25, 0, 256},
      {"limit=3&limit=9", 9, 0, 256},
      {"limit=9&limit=x", 25, 0, 256},
      {"%6Cimit=4", 4, 0, 256},
      {"&&limit=5&&", 5, 0, 256},
      {"limit=5=6", 25, 0, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const ExplorerQuery query = parse_query_text(c.query);
    const ExplorerPage page = parse_explorer_query(query);
    EXPECT_EQ(page.limit, c.limit);
    EXPECT_EQ(page.offset, c.offset);
    EXPECT_EQ(parse_mining_window(query), c.window);
  }
}

// Trimming comes after decoding: "%20%2012%20" is first "  12 " and then "12". As with paging, the
// last of several q values wins.
TEST(ExplorerRouteTest, SearchTextIsTheTrimmedQ) {
  EXPECT_EQ(match_explorer_route("/api/v1/search").search, "");
  EXPECT_EQ(match_explorer_route("/api/v1/search?q=%20%2012%20").search, "12");
  EXPECT_EQ(match_explorer_route("/api/v1/search?q=+ab+").search, "ab");
  // U+3000 IDEOGRAPHIC SPACE is white space too.
  EXPECT_EQ(match_explorer_route("/api/v1/search?q=%E3%80%80x").search, "x");
  EXPECT_EQ(match_explorer_route("/api/v1/search?q=a&q=b").search, "b");
}

class ExplorerRouterTest : public ::testing::Test {
 protected:
  ExplorerRouterTest() { config_.node.data_dir = dir_.path().string(); }

  // Reads loader_ at the time of the call, so a test can replace the loader first and route as
  // usual.
  ExplorerAnswer route(const std::string& target, bool priority_only = false) {
    return route_explorer_request(target, config_, priority_only, loader_);
  }

  storage::testing::TempDir dir_;
  config::Config config_ = test::regtest_test_config();
  int loads_ = 0;
  ExplorerChainLoader loader_ = [this](const config::Config&) -> Result<ExplorerChainView> {
    ++loads_;
    // The nested cause is there to prove that it stays out of the answer: the error body may hold
    // only the outer message.
    return Error("chain unreadable", ErrorKind::kOther).caused_by(Error("deep cause"));
  };
};

TEST_F(ExplorerRouterTest, ServiceDocumentListsTheEndpointsAndNeedsNoChain) {
  const ExplorerAnswer answer = route("/api/v1/");
  ASSERT_EQ(answer.status, 200);
  const nlohmann::json& doc = *answer.body;
  EXPECT_EQ(doc["service"], "Orvex Coin Explorer API");
  EXPECT_EQ(doc["network"], "regtest");
  EXPECT_EQ(doc["version"], "1.8.6");
  ASSERT_EQ(doc["endpoints"].size(), 14u);
  EXPECT_EQ(doc["endpoints"][0], "/api/v1/status-fast");
  EXPECT_EQ(doc["endpoints"][13], "/api/v1/pool/<pool-id>");
  EXPECT_EQ(loads_, 0);
}

// The request itself succeeds with 200 although "ok" is false; a caller has to read the body to
// learn the state. Unknown values are present as null rather than left out.
TEST_F(ExplorerRouterTest, HealthOfAFreshDirectoryIsNotOkWithNullTip) {
  const ExplorerAnswer answer = route("/health");
  ASSERT_EQ(answer.status, 200);
  const nlohmann::json expected = {
      {"bestblockhash", nullptr}, {"height", nullptr},      {"network", "regtest"},
      {"ok", false},              {"source", "status-fast"}, {"status_generated_at_unix", nullptr},
      {"tip_age_secs", nullptr}};
  EXPECT_EQ(*answer.body, expected);
  EXPECT_EQ((*route("/api/v1/status-fast").body)["storage_engine"], "uninitialized");
  EXPECT_EQ(loads_, 0);
}

TEST_F(ExplorerRouterTest, ChainErrorComesBeforeTheRouteAndCarriesOnlyItsOwnMessage) {
  for (const char* target : {"/api/v1/summary", "/nope", "/api/v1/%73ummary", "/api/v1/block/"}) {
    SCOPED_TRACE(target);
    const ExplorerAnswer answer = route(target);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(*answer.body, (nlohmann::json{{"error", "chain unreadable"}}));
  }
  // One load for each of the four targets: even paths that match no endpoint load the chain first,
  // so its error hides the unknown path.
  EXPECT_EQ(loads_, 4);
}

TEST_F(ExplorerRouterTest, UnknownPathOnAReadableChainIsA400NeverA404) {
  loader_ = [](const config::Config&) -> Result<ExplorerChainView> {
    // A null index will do, since the expected answer is a fixed message that needs nothing from
    // the chain.
    return ExplorerChainView{std::make_shared<const chain::ChainState>(), nullptr};
  };
  const ExplorerAnswer answer = route("/api/v1/blocks/extra/nope");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(*answer.body, (nlohmann::json{{"error", "unknown explorer endpoint"}}));
}

// "/" is refused as well, although the service document needs no chain: the lane goes by path, not
// by cost. Refusals are 503, unlike the 400 of an unknown path in the normal lane.
TEST_F(ExplorerRouterTest, PriorityLaneServesOnlyTheStatusPaths) {
  const nlohmann::json refused = {{"error", "server_busy"}, {"priority_lane", "status-fast"}};
  struct Case {
    const char* target;
    bool served;
  };
  const Case cases[] = {
      {"/health", true},       {"/health/", true},          {"/status-fast", true},
      {"/api/v1/health", true}, {"/api/v1/status-fast", true}, {"/", false},
      {"/api/v1", false},      {"/api/v1/summary", false},   {"/nope", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const ExplorerAnswer answer = route(c.target, true);
    if (c.served) {
      EXPECT_EQ(answer.status, 200);
    } else {
      EXPECT_EQ(answer.status, 503);
      EXPECT_EQ(*answer.body, refused);
    }
  }
  EXPECT_EQ(loads_, 0) << "the lane never loads the chain";
}

}  // namespace
}  // namespace orv::explorer

namespace orv::explorer {
namespace {

// Answers kept with one tip's index must be what a fresh build serves, and only those the
// mempool cannot change are kept: a mempool-only refill hands the same index back.
TEST(ExplorerKeptAnswerTest, BlocksAndConfirmedTransactionsAreKeptMempoolOnesAreNot) {
  const explorer_test::KindsChain kinds = explorer_test::build_kinds_chain();
  const ExplorerChainView with_pending = explorer_test::view_of(kinds.config, kinds.chain);
  chain::ChainState emptied = kinds.chain;
  emptied.mempool = std::make_shared<std::vector<chain::Transaction>>();
  // Shares the index of with_pending, as a refill that changed only the mempool would, so answers
  // kept with that index are within reach of both views.
  const ExplorerChainView without_pending{std::make_shared<const chain::ChainState>(emptied),
                                          with_pending.index};
  // The loader reads this pointer on each call, so reassigning it changes the chain view that the
  // next request sees.
  const ExplorerChainView* serving = &with_pending;
  const ExplorerChainLoader loader = [&](const config::Config&) -> Result<ExplorerChainView> {
    return *serving;
  };
  auto route = [&](const std::string& target) {
    return route_explorer_request(target, kinds.config, false, loader);
  };
  auto txid = [](const chain::Transaction& tx) { return chain::hash32_to_hex(chain::compute_txid(tx)); };

  // The first element is spelled as std::string because a braced list in a range-for needs
  // elements of one type, and the second is already a std::string.
  for (const std::string& target : {std::string("/api/v1/block/17"), "/api/v1/tx/" + txid(kinds.respend)}) {
    SCOPED_TRACE(target);
    const ExplorerAnswer first = route(target);
    ASSERT_EQ(first.status, 200);
    ASSERT_TRUE(first.text);
    // The kept text has to match a fresh serialisation of the body, or a repeated request could
    // answer other bytes than the first.
    EXPECT_EQ(*first.text, explorer_body_text(*first.body));
    serving = &without_pending;
    const ExplorerAnswer again = route(target);
    serving = &with_pending;
    EXPECT_EQ(again.text, first.text);
  }

  const std::string pending = "/api/v1/tx/" + txid(kinds.pending);
  const ExplorerAnswer in_mempool = route(pending);
  ASSERT_EQ(in_mempool.status, 200);
  EXPECT_EQ((*in_mempool.body)["status"], "mempool");
  // No text is kept for a pending transaction, since its answer depends on the mempool and not on
  // the index alone.
  EXPECT_FALSE(in_mempool.text);
  // Same index, empty mempool: had the earlier answer been kept with the index, this request would
  // still report "mempool" instead of failing.
  serving = &without_pending;
  const ExplorerAnswer gone = route(pending);
  EXPECT_EQ(gone.status, 400);
  EXPECT_EQ(*gone.body, (nlohmann::json{{"error", "transaction not found"}}));
}

}  // namespace
}  // namespace orv::explorer
