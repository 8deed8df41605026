/*
 * Turns the target of a GET request into a status and a shared JSON body. The target is first
 * matched to a route, with its path segment and query parameters decoded, before anything is read
 * from the node. The index, health and status-fast routes are then answered from the configuration
 * alone, while the others, unknown paths included, wait for the loader's chain view. Block and
 * confirmed transaction answers go through a memo held by that view's index, so a repeat reuses
 * both the JSON and its text. A failed Result from a document builder becomes a 400 answer.
 */
#include "explorer/explorer_router.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "explorer/explorer_cache.h"
#include "explorer/explorer_index.h"
#include "explorer/status_fast.h"
#include "util/text.h"

namespace orv::explorer {
namespace {

// Shown to clients by the service document and not consulted for routing, so a new route has to be
// added here as well as to the tables below. The parts in angle brackets are placeholders for the
// reader.
constexpr std::string_view kEndpoints[] = {
    "/api/v1/status-fast",
    "/api/v1/summary",
    "/api/v1/blocks?limit=25&offset=0",
    "/api/v1/block/<height-or-hash>",
    "/api/v1/tx/<txid>",
    "/api/v1/address/<address>?limit=25&offset=0",
    "/api/v1/search?q=<height|hash|txid|address>",
    "/api/v1/mempool",
    "/api/v1/mining/stats?window=256",
    "/api/v1/ons?limit=25&offset=0",
    "/api/v1/ons/<name.orv>",
    "/api/v1/resolve/<name.orv>",
    "/api/v1/pools?limit=25&offset=0",
    "/api/v1/pool/<pool-id>",
};

// One row of either table below. The meaning of `path` depends on the table: the whole normalised
// path, or the leading part that the segment follows.
struct ExactRoute {
  std::string_view path;
  ExplorerRouteKind kind;
};

// Compared with a path that has already lost its trailing slashes, so no entry may end in "/". A
// request for "/" arrives here as the empty string and gets the index.
constexpr ExactRoute kExactRoutes[] = {
    {"", ExplorerRouteKind::kIndex},
    {"/api", ExplorerRouteKind::kIndex},
    {"/api/v1", ExplorerRouteKind::kIndex},
    {"/health", ExplorerRouteKind::kHealth},
    {"/api/v1/health", ExplorerRouteKind::kHealth},
    {"/status-fast", ExplorerRouteKind::kStatusFast},
    {"/api/v1/status-fast", ExplorerRouteKind::kStatusFast},
    {"/api/v1/summary", ExplorerRouteKind::kSummary},
    {"/api/v1/blocks", ExplorerRouteKind::kBlocks},
    {"/api/v1/search", ExplorerRouteKind::kSearch},
    {"/api/v1/mempool", ExplorerRouteKind::kMempool},
    {"/api/v1/mining/stats", ExplorerRouteKind::kMiningStats},
    {"/api/v1/ons", ExplorerRouteKind::kOnsList},
    {"/api/v1/pools", ExplorerRouteKind::kPools},
};

// Every prefix ends in "/", which keeps "/api/v1/blocks" from matching the block route. No entry
// is a prefix of another, so at most one can match and their order does not matter.
constexpr ExactRoute kPrefixRoutes[] = {
    {"/api/v1/block/", ExplorerRouteKind::kBlock},
    {"/api/v1/tx/", ExplorerRouteKind::kTransaction},
    {"/api/v1/address/", ExplorerRouteKind::kAddress},
    {"/api/v1/ons/", ExplorerRouteKind::kOnsName},
    {"/api/v1/resolve/", ExplorerRouteKind::kOnsName},
    {"/api/v1/pool/", ExplorerRouteKind::kPool},
};

// The view points into the map's own string, so `query` must stay alive and unchanged while it is
// used. "q=" yields an empty text, which is distinct from an absent key.
std::optional<std::string_view> query_value(const ExplorerQuery& query, const char* key) {
  auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  return std::string_view(it->second);
}

// Text that is no number and a number out of range are treated differently: the first takes the
// fallback, the second the nearest bound. For the page limit, "abc" gives 25, "0" gives 1 and
// "500" gives 100. The fallback itself is not clamped.
uint64_t clamped_parameter(const ExplorerQuery& query, const char* key, uint64_t fallback,
                           uint64_t low, uint64_t high) {
  std::optional<std::string_view> text = query_value(query, key);
  std::optional<uint64_t> value = text ? parse_unsigned_parameter(*text) : std::nullopt;
  if (!value) return fallback;
  return std::clamp(*value, low, high);
}

nlohmann::json error_body(std::string text) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::move(text);
  return body;
}

// The body is moved behind a shared pointer to const, so copies of an answer, such as those handed
// out by the memo, share one document.
ExplorerAnswer answer(uint16_t status, nlohmann::json body) {
  return ExplorerAnswer{status, std::make_shared<const nlohmann::json>(std::move(body))};
}

// 200 with the value, or 400 with the error's own message (not its causes).
ExplorerAnswer answer_of(Result<nlohmann::json> result) {
  if (!result.ok()) return answer(400, error_body(result.error().message()));
  return answer(200, std::move(result).value());
}

// The index, health and status-fast kinds are answered before the chain is loaded, so in practice
// the default case is reached by kUnknown. Its error turns into a 400 in answer_of.
Result<nlohmann::json> chain_route(const ExplorerRoute& route, const config::Config& config,
                                   const ExplorerChainView& view) {
  switch (route.kind) {
    case ExplorerRouteKind::kSummary: return explorer_summary(config, view);
    case ExplorerRouteKind::kBlocks: return explorer_blocks(config, view, route.page);
    case ExplorerRouteKind::kBlock: return explorer_block(config, view, route.segment);
    case ExplorerRouteKind::kTransaction: return explorer_transaction(config, view, route.segment);
    case ExplorerRouteKind::kAddress:
      return explorer_address(config, view, route.segment, route.page);
    case ExplorerRouteKind::kSearch: return explorer_search(config, view, route.search);
    case ExplorerRouteKind::kMempool: return explorer_mempool(config, view);
    case ExplorerRouteKind::kMiningStats: return explorer_mining_stats(config, view, route.window);
    case ExplorerRouteKind::kOnsList: return explorer_ons_list(config, view, route.page);
    case ExplorerRouteKind::kOnsName: return explorer_ons_name(config, view, route.segment);
    case ExplorerRouteKind::kPools: return explorer_pools(config, view, route.page);
    case ExplorerRouteKind::kPool: return explorer_pool(config, view, route.segment);
    default: return Error("unknown explorer endpoint");
  }
}

// Routes whose answer only the chain's blocks decide (the index is one tip's, whatever the
// mempool holds) are kept with the index once answered: a busy block or transaction is
// built and written out once per tip. A transaction is kept only when confirmed, since a
// mempool one may leave or arrive without the index changing.
bool answer_is_kept(const ExplorerRoute& route, const nlohmann::json& body) {
  if (route.kind == ExplorerRouteKind::kBlock) return true;
  if (route.kind != ExplorerRouteKind::kTransaction) return false;
  auto status = body.find("status");
  return status != body.end() && *status == "confirmed";
}

// The kind comes first so that a block and a transaction asked for with the same text get separate
// entries. With kBlock being 5 in the enum, block 120 has the key "5/120". The segment is used as
// the client spelled it, so one block asked for by height and by hash is kept twice.
std::string kept_answer_key(const ExplorerRoute& route) {
  return std::to_string(static_cast<int>(route.kind)) + '/' + route.segment;
}

ExplorerAnswer chain_answer(const ExplorerRoute& route, const config::Config& config,
                            const ExplorerChainView& view) {
  // A cheap test made before any body exists: it decides whether the memo is consulted at all.
  // Later uses of view.index in this function rely on it having ruled out a null index.
  const bool keepable = view.index && (route.kind == ExplorerRouteKind::kBlock ||
                                       route.kind == ExplorerRouteKind::kTransaction);
  std::string key;
  if (keepable) {
    key = kept_answer_key(route);
    if (auto kept = view.index->memo.answer(key)) return *kept;
  }
  ExplorerAnswer fresh = answer_of(chain_route(route, config, view));
  // Errors are rebuilt on each request and never enter the memo. For a transaction the final
  // decision has to wait until here, because its status is known only from the finished body.
  if (!keepable || fresh.status != 200 || !answer_is_kept(route, *fresh.body)) return fresh;
  // Written out once now, so that the server can send a later hit without serialising the JSON
  // again.
  auto text = std::make_shared<const std::string>(explorer_body_text(*fresh.body));
  // Read before the move below, which leaves `text` null.
  const size_t bytes = text->size();
  fresh.text = std::move(text);
  auto kept = view.index->memo.keep_answer(key, std::make_shared<const ExplorerAnswer>(fresh), bytes);
  // A null from the memo is no failure: the answer just built is served, and it already carries
  // its text.
  return kept ? *kept : fresh;
}

}  // namespace

// Kept answers and those the server writes out itself both pass through here, so a client gets the
// same formatting either way: two-space indentation, with non-ASCII characters left unescaped.
std::string explorer_body_text(const nlohmann::json& body) {
  // Every text of an answer is valid UTF-8 already (decoded segments are made so); the
  // handler only keeps a stray byte from throwing.
  return body.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One pass, so the result of an escape is not decoded again: "%2541" becomes "%41" and not "A".
std::string decode_url_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text. A "%4" at the very end fails this test and is copied
    // through as it stands.
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_digit_value(static_cast<unsigned char>(text[i + 1]));
      const int low = hex_digit_value(static_cast<unsigned char>(text[i + 2]));
      if (high >= 0 && low >= 0) {
        // For example "%2F" gives 2 * 16 + 15 = 47, the byte for "/".
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(c == '+' ? ' ' : c);
  }
  // Repair waits until all bytes are assembled, since one character may be spread over several
  // escapes: "%C3%A9" is valid only as a pair.
  return to_utf8_lossy(bytes);
}

// Splitting happens on the raw text and decoding afterwards, so an escaped "%26" or "%3D" stays
// part of its key or value instead of acting as a separator.
ExplorerQuery parse_query_text(std::string_view query) {
  ExplorerQuery out;
  for (;;) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // Skips the empty pieces that "a=1&&b=2" or a trailing "&" would produce.
    if (!piece.empty()) {
      // Only the first "=" separates, so "a=b=c" maps "a" to "b=c". A piece without one becomes a
      // key with an empty value.
      const size_t eq = piece.find('=');
      const std::string_view key = piece.substr(0, eq);
      const std::string_view value =
          eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      out.insert_or_assign(decode_url_component(key), decode_url_component(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<uint64_t> parse_unsigned_parameter(std::string_view text) {
  // In a query string a raw plus has already been decoded to a space, so a sign arrives here only
  // when it was sent as "%2B". A plus with nothing after it is refused by the next line.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying, because unsigned arithmetic would wrap silently. The
    // maximum is 18446744073709551615: with 1844674407370955161 read so far a next digit 5 is
    // accepted, while a 6 lowers the quotient to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

ExplorerPage parse_explorer_query(const ExplorerQuery& query) {
  ExplorerPage page;
  // The cast loses nothing, because the value has been clamped to kMaxPageLimit first.
  page.limit = static_cast<uint32_t>(
      clamped_parameter(query, "limit", kDefaultPageLimit, 1, kMaxPageLimit));
  page.offset = clamped_parameter(query, "offset", 0, 0, std::numeric_limits<uint64_t>::max());
  return page;
}

uint32_t parse_mining_window(const ExplorerQuery& query) {
  return static_cast<uint32_t>(
      clamped_parameter(query, "window", kDefaultMiningWindow, 1, kMaxMiningWindow));
}

// Returns a view into the caller's text, so it lives no longer than that text. A path made only of
// slashes becomes empty.
std::string_view normalise_explorer_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The path is matched while still percent-encoded and only the segment is decoded. An escaped
// "%2F" therefore reaches the segment as a slash and is neither trimmed as a trailing one nor
// compared with the route tables.
ExplorerRoute match_explorer_route(std::string_view target) {
  const size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const ExplorerQuery query = question == std::string_view::npos
                                  ? ExplorerQuery()
                                  : parse_query_text(target.substr(question + 1));
  const std::string_view normalised = normalise_explorer_path(path);

  ExplorerRoute route;
  // The loop needs no early exit, since the table's paths are all different. When nothing matches
  // in either table, the kind stays kUnknown.
  for (const ExactRoute& exact : kExactRoutes) {
    if (normalised == exact.path) route.kind = exact.kind;
  }
  for (const ExactRoute& prefix : kPrefixRoutes) {
    // The segment has to be non-empty: "/api/v1/block/" loses its slash during normalisation and
    // matches nothing. Further slashes are kept, so "/api/v1/tx/a/b" has the segment "a/b".
    if (normalised.size() > prefix.path.size() && normalised.starts_with(prefix.path)) {
      route.kind = prefix.kind;
      route.segment = decode_url_component(normalised.substr(prefix.path.size()));
    }
  }
  // Parameters are read only for the kinds that use them; for the rest the route keeps its default
  // page, window and search text.
  switch (route.kind) {
    case ExplorerRouteKind::kBlocks:
    case ExplorerRouteKind::kAddress:
    case ExplorerRouteKind::kOnsList:
    case ExplorerRouteKind::kPools: route.page = parse_explorer_query(query); break;
    case ExplorerRouteKind::kMiningStats: route.window = parse_mining_window(query); break;
    case ExplorerRouteKind::kSearch:
      // A missing "q" and a blank one both leave the search text empty, which explorer_search then
      // refuses with an error.
      if (std::optional<std::string_view> q = query_value(query, "q")) {
        route.search = std::string(trim_white_space(*q));
      }
      break;
    default: break;
  }
  return route;
}

// Counts kUnknown as needing the chain, in step with route_explorer_request, which loads the view
// before it reports an unknown endpoint.
bool explorer_route_needs_chain(ExplorerRouteKind kind) {
  return kind != ExplorerRouteKind::kIndex && kind != ExplorerRouteKind::kHealth &&
         kind != ExplorerRouteKind::kStatusFast;
}

nlohmann::json explorer_service_document(const config::Config& config) {
  nlohmann::json endpoints = nlohmann::json::array();
  for (std::string_view endpoint : kEndpoints) endpoints.push_back(endpoint);
  nlohmann::json doc = nlohmann::json::object();
  doc["endpoints"] = std::move(endpoints);
  doc["network"] = config.network.name;
  doc["service"] = "Orvex Coin Explorer API";
  doc["version"] = kStatusFastVersion;
  return doc;
}

// Condenses the status-fast report to a few members, some under other names, such as "tip_hash" as
// "bestblockhash". Nothing here reads the chain.
Result<nlohmann::json> explorer_health_document(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(nlohmann::json report, explorer_status_fast_report(config));
  // A member the report lacks becomes null, so the document has the same keys whatever the report
  // holds.
  auto member = [&](const char* key) -> nlohmann::json {
    auto it = report.find(key);
    return it == report.end() ? nlohmann::json(nullptr) : *it;
  };
  nlohmann::json doc = nlohmann::json::object();
  doc["bestblockhash"] = member("tip_hash");
  doc["height"] = member("height");
  doc["network"] = config.network.name;
  nlohmann::json ok = member("ok");
  // "ok" is a boolean for every client: a missing member or one of another type reads as false.
  doc["ok"] = ok.is_boolean() ? ok : nlohmann::json(false);
  doc["source"] = "status-fast";
  doc["status_generated_at_unix"] = member("status_generated_at_unix");
  doc["tip_age_secs"] = member("tip_age_secs");
  return doc;
}

ExplorerAnswer route_explorer_request(std::string_view target, const config::Config& config,
                                      bool priority_only, const ExplorerChainLoader& loader) {
  const ExplorerRoute route = match_explorer_route(target);
  // Checked before any report or chain is read, so a busy node spends next to nothing on the
  // refusal. The index and unknown paths are refused here too, although they are cheap or wrong.
  if (priority_only && route.kind != ExplorerRouteKind::kHealth &&
      route.kind != ExplorerRouteKind::kStatusFast) {
    nlohmann::json body = error_body("server_busy");
    body["priority_lane"] = "status-fast";
    return answer(503, std::move(body));
  }
  switch (route.kind) {
    case ExplorerRouteKind::kIndex: return answer(200, explorer_service_document(config));
    case ExplorerRouteKind::kHealth: return answer_of(explorer_health_document(config));
    case ExplorerRouteKind::kStatusFast: return answer_of(explorer_status_fast_report(config));
    default: break;
  }
  // The chain comes first: on a node whose chain cannot be read, even an unknown path is
  // answered with the chain's error.
  Result<ExplorerChainView> view = loader(config);
  if (!view.ok()) return answer(400, error_body(view.error().message()));
  return chain_answer(route, config, *view);
}

ExplorerAnswer route_explorer_request(std::string_view target, const config::Config& config,
                                      bool priority_only) {
  return route_explorer_request(target, config, priority_only, load_explorer_chain);
}

}  // namespace orv::explorer
