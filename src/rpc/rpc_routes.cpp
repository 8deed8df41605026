/*
 * Turns one request into an answer. The target is split into a path and decoded parameters, then
 * the path is compared with the known routes from top to bottom; a match checks the HTTP method
 * first, then, for templates and submissions, that a node is embedded, and only then calls the
 * handler. Failures leave in two ways: as a finished answer with its own status, or as an error
 * result that the caller must turn into one.
 */
#include "rpc/rpc_routes.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "rpc/rpc_queries.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_submit.h"
#include "rpc/rpc_templates.h"
#include "rpc/rpc_tip_wait.h"
#include "util/text.h"

namespace orv::rpc {
namespace {

constexpr uint64_t kMaxWaitMs = 30000;
// Both prefixes end in a slash, which the splitter strips from a target's end. A request for
// "/rpc/v1/chain/block/" without an identifier therefore matches no prefix and ends as
// "not_found".
constexpr std::string_view kBlockPrefix = "/rpc/v1/chain/block/";
constexpr std::string_view kTxPrefix = "/rpc/v1/chain/tx/";

// Only the index document reads this list; routing compares paths on its own, so a new route has
// to be added in both places.
constexpr std::string_view kEndpoints[] = {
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
    "/rpc/v1/events/tip?after=<hash>&wait_ms=30000",
};

nlohmann::json index_document(const RpcServerState& state) {
  nlohmann::json doc = nlohmann::json::object();
  doc["backend_mode"] = state.mode_text();
  nlohmann::json endpoints = nlohmann::json::array();
  for (std::string_view e : kEndpoints) endpoints.push_back(std::string(e));
  doc["endpoints"] = std::move(endpoints);
  doc["hf122_headless_infrastructure"] = true;
  doc["network"] = state.config.network.name;
  doc["note"] =
      "Use embedded orvd node mode for template, submit-block and tx submission. A payout label "
      "is not proof of a unique operator.";
  doc["remote_allowed"] = state.config.rpc.allow_remote;
  doc["service"] = "ORV RPC API";
  doc["state_changes_enabled"] = state.is_embedded();
  doc["tls_built_in"] = false;
  doc["token_authenticated"] = true;
  doc["version"] = kRpcVersion;
  return doc;
}

nlohmann::json health_document() {
  nlohmann::json doc = nlohmann::json::object();
  doc["ok"] = true;
  doc["service"] = "orv-rpc";
  doc["version"] = kRpcVersion;
  return doc;
}

// Passes a handler's error on unchanged instead of choosing a status for it, unlike
// answer_or_error.
Result<RpcAnswer> ok_answer(Result<nlohmann::json> doc) {
  if (!doc.ok()) return std::move(doc).error();
  return RpcAnswer(200, std::move(doc).value());
}

// A route whose every failure is an answer of its own code with the message as detail.
RpcAnswer answer_or_error(Result<nlohmann::json> doc, uint16_t status, std::string_view error) {
  if (!doc.ok()) return rpc_error_answer(status, error, doc.error().message());
  return RpcAnswer(200, std::move(doc).value());
}

// Shared by the single and the batch route. A failed build becomes a 400 answer here, so the
// caller sees an error result from neither.
Result<RpcAnswer> template_route(RpcServerState& state, const RpcQueryParams& params,
                                 uint64_t count) {
  const auto full = params.find("full");
  const bool include_block = full != params.end() && is_truthy_flag(full->second);
  Result<std::vector<nlohmann::json>> jobs =
      build_template_jobs(state, params, count, include_block);
  if (!jobs.ok()) {
    return rpc_error_answer(400, "template_request_rejected", jobs.error().message());
  }
  std::vector<nlohmann::json>& list = *jobs;
  // The shape follows the count, not the path: a batch of one is a bare job.
  if (count == 1) {
    // Having no job to hand out is reported with status 200 and an error body, so clients must
    // look at the body and not just the status.
    if (list.empty()) return rpc_error_answer(200, "no_template");
    return RpcAnswer(200, std::move(list.front()));
  }
  nlohmann::json doc = nlohmann::json::object();
  // Tells how many jobs were built, which is not taken from the requested count.
  doc["count"] = static_cast<uint64_t>(list.size());
  doc["ok"] = true;
  doc["templates"] = nlohmann::json::array();
  for (nlohmann::json& job : list) doc["templates"].push_back(std::move(job));
  return RpcAnswer(200, std::move(doc));
}

}  // namespace

// Splits at the first "?" and then at each "&" and the first "=" of a piece, decoding only
// afterwards. An escaped separator thus stays inside its value: "a=b%26c" gives a the value "b&c".
// The path itself is never decoded.
RpcTarget split_rpc_target(std::string_view target) {
  RpcTarget out;
  const size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (question != std::string_view::npos) {
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
      const size_t amp = query.find('&');
      std::string_view piece = query.substr(0, amp);
      // Without another "&" the rest becomes empty, which ends the loop after this piece.
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (piece.empty()) continue;
      const size_t eq = piece.find('=');
      std::string name = decode_query_component(piece.substr(0, eq));
      std::string value =
          eq == std::string_view::npos ? std::string() : decode_query_component(piece.substr(eq + 1));
      // A repeated name keeps its last value, and a name without "=" is stored with an empty one.
      out.params[std::move(name)] = std::move(value);
    }
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now: "/rpc/v1/mempool/" routes like "/rpc/v1/mempool", and "/"
  // becomes the empty path that the index route accepts.
  out.path = std::string(path);
  return out;
}

// The error text carries the accepted method after the colon, as in "method_not_allowed:GET".
Status require_http_method(std::string_view method, std::string_view expected) {
  if (method == expected) return {};
  return Error("method_not_allowed:" + std::string(expected));
}

std::string decode_query_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() &&
               hex_digit_value(static_cast<unsigned char>(text[i + 1])) >= 0 &&
               hex_digit_value(static_cast<unsigned char>(text[i + 2])) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. An escape that is cut short or has a non-hex
      // digit, such as "%4" at the end, falls to the last branch and is kept as written.
      bytes += static_cast<char>(hex_digit_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                 hex_digit_value(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      bytes += c;
    }
  }
  // Converted only once all bytes are collected, because one character may span several escapes,
  // as in "%C3%A9".
  return to_utf8_lossy(bytes);
}

// A missing or unparsable value takes the fallback, and the result is then forced into 1..max.
// With fallback 250 and max 1000, "abc" gives 250, "0" gives 1 and "5000" gives 1000. A max of 0
// counts as 1, since std::clamp needs its lower bound not above its upper.
uint64_t query_param_clamped(const RpcQueryParams& params, const std::string& name,
                             uint64_t fallback, uint64_t max) {
  uint64_t value = fallback;
  if (auto it = params.find(name); it != params.end()) {
    if (Result<uint64_t> parsed = parse_u64(it->second); parsed.ok()) value = *parsed;
  }
  return std::clamp<uint64_t>(value, 1, std::max<uint64_t>(max, 1));
}

// Unlike the clamped parameters, 0 is allowed and is also the default; 60000 is cut to 30000.
uint64_t query_wait_ms(const RpcQueryParams& params) {
  uint64_t value = 0;
  if (auto it = params.find("wait_ms"); it != params.end()) {
    if (Result<uint64_t> parsed = parse_u64(it->second); parsed.ok()) value = *parsed;
  }
  return std::min(value, kMaxWaitMs);
}

bool is_truthy_flag(std::string_view text) {
  if (text == "1") return true;
  if (text.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    // Setting bit 0x20 lower-cases an ASCII letter, so "TRUE" and "True" match as well.
    if ((text[i] | 0x20) != "true"[i]) return false;
  }
  return true;
}

Result<RpcAnswer> route_rpc_request(RpcServerState& state, const RpcRequest& request) {
  const RpcTarget target = split_rpc_target(request.target);
  const std::string& path = target.path;
  const RpcQueryParams& params = target.params;
  const std::string& method = request.method;
  // Holds an answer when the request must be refused and nothing when it may go on. Routes call it
  // after the method check, so a wrong method is reported as such even in standalone mode.
  const auto needs_node = [&]() -> std::optional<RpcAnswer> {
    if (state.is_embedded()) return std::nullopt;
    return rpc_error_answer(409, "embedded_node_required");
  };

  if (path.empty() || path == "/rpc" || path == "/rpc/v1") {
    ORV_TRY(require_http_method(method, "GET"));
    return RpcAnswer(200, index_document(state));
  }
  if (path == "/health" || path == "/rpc/v1/health") {
    ORV_TRY(require_http_method(method, "GET"));
    return RpcAnswer(200, health_document());
  }
  if (path == "/rpc/v1/status" || path == "/rpc/v1/chain/tip") {
    ORV_TRY(require_http_method(method, "GET"));
    return ok_answer(handle_chain_tip_request(state));
  }
  if (path.starts_with(kBlockPrefix)) {
    ORV_TRY(require_http_method(method, "GET"));
    return answer_or_error(
        handle_chain_block_request(state, std::string_view(path).substr(kBlockPrefix.size())), 404,
        "block_not_found");
  }
  if (path.starts_with(kTxPrefix)) {
    ORV_TRY(require_http_method(method, "GET"));
    // A well-formed but unknown txid does not come this way: the handler returns a "not_found"
    // document, sent with status 200.
    return answer_or_error(
        handle_chain_tx_request(state, std::string_view(path).substr(kTxPrefix.size())), 400,
        "invalid_txid");
  }
  if (path == "/rpc/v1/mempool") {
    ORV_TRY(require_http_method(method, "GET"));
    return ok_answer(handle_mempool_request(state, query_param_clamped(params, "limit", 250, 1000)));
  }
  if (path == "/rpc/v1/mining/status") {
    ORV_TRY(require_http_method(method, "GET"));
    return ok_answer(handle_mining_status_request(state));
  }
  if (path == "/rpc/v1/mining/stats") {
    ORV_TRY(require_http_method(method, "GET"));
    return ok_answer(
        handle_mining_stats_request(state, query_param_clamped(params, "window", 256, 4096)));
  }
  if (path == "/rpc/v1/mining/template") {
    ORV_TRY(require_http_method(method, "GET"));
    if (auto refused = needs_node()) return std::move(*refused);
    return template_route(state, params, 1);
  }
  if (path == "/rpc/v1/mining/template-batch") {
    ORV_TRY(require_http_method(method, "GET"));
    if (auto refused = needs_node()) return std::move(*refused);
    // The default count is 4 or the configured maximum if that is smaller: a maximum of 16 gives
    // 4, a maximum of 2 gives 2. A maximum of 0 ends as 1, which yields a bare job.
    const uint64_t batch = state.config.rpc.max_template_batch;
    return template_route(state, params,
                          query_param_clamped(params, "count", std::min<uint64_t>(batch, 4), batch));
  }
  if (path == "/rpc/v1/mining/submit-block") {
    ORV_TRY(require_http_method(method, "POST"));
    if (auto refused = needs_node()) return std::move(*refused);
    return handle_submit_block_request(state, request.body);
  }
  if (path == "/rpc/v1/tx/submit") {
    ORV_TRY(require_http_method(method, "POST"));
    if (auto refused = needs_node()) return std::move(*refused);
    return handle_tx_submit_request(state, request.body);
  }
  if (path == "/rpc/v1/events/tip") {
    ORV_TRY(require_http_method(method, "GET"));
    // The view handed on points into the parsed parameters, which live until the call returns.
    const auto after = params.find("after");
    return ok_answer(wait_for_tip_change(
        state, after == params.end() ? std::string_view() : std::string_view(after->second),
        query_wait_ms(params)));
  }
  // Methods are checked only after a path matches, so an unknown path gets 404 whatever its
  // method.
  return rpc_error_answer(404, "not_found");
}

}  // namespace orv::rpc
