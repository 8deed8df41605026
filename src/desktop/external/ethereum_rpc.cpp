/*
 * Sends JSON-RPC requests to Ethereum endpoints and reads the text results, including hexadecimal
 * quantities. A call checks the user's own URL, puts it ahead of the public endpoints and tries
 * them one after another until one gives a text result. Transport errors, RPC errors and malformed
 * answers all move on to the next endpoint, and only the last failure is reported. The chain id
 * check is built on the same path and compares the answer with the expected network.
 */
#include "desktop/external/ethereum_rpc.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "util/json_tree_reader.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

bool is_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

const std::array<std::string_view, 3>& builtin_ethereum_rpc_endpoints() {
  static const std::array<std::string_view, 3> endpoints = {
      "https://ethereum-rpc.publicnode.com",
      "https://eth.llamarpc.com",
      "https://rpc.ankr.com/eth",
  };
  return endpoints;
}

// The order is the order of trying, so the user's endpoint comes first. A configured URL equal to
// a built-in one is not listed twice, which leaves three entries instead of four; the comparison
// is exact, so a trailing slash makes it a different endpoint.
std::vector<std::string> ethereum_rpc_endpoints(std::string_view configured_url) {
  std::vector<std::string> list;
  const std::string_view configured = trim_white_space(configured_url);
  if (!configured.empty()) list.emplace_back(configured);
  for (std::string_view builtin : builtin_ethereum_rpc_endpoints()) {
    if (std::find(list.begin(), list.end(), builtin) == list.end()) list.emplace_back(builtin);
  }
  return list;
}

Result<std::string> read_ethereum_rpc_answer(std::string_view url, const nlohmann::json& answer) {
  if (answer.is_object()) {
    // Looked at before the result, so an answer that carries both counts as a failure.
    if (auto error = answer.find("error"); error != answer.end()) {
      return Error(fmt::format("Ethereum RPC {} error: {}", url, compact_json(*error)));
    }
    // Every method the wallet sends answers a text; anything else is this endpoint's fault,
    // never a zero balance, price or nonce.
    if (auto result = answer.find("result"); result != answer.end() && result->is_string()) {
      return result->get<std::string>();
    }
  }
  return Error(fmt::format("Ethereum RPC {} answered without a text result", url));
}

Result<std::string> ethereum_rpc_call_endpoints(const std::vector<std::string>& endpoints,
                                                std::string_view method, const nlohmann::json& params,
                                                const JsonRunnerLimits& limits) {
  nlohmann::json request = nlohmann::json::object();
  request["id"] = 1;
  request["jsonrpc"] = "2.0";
  request["method"] = std::string(method);
  request["params"] = params;
  // Built once, so each endpoint receives the same request.
  const std::string body = compact_json(request);
  // Stays in the message only when the list is empty; otherwise each failed endpoint overwrites
  // it.
  std::string last_failure = "no endpoint";
  for (const std::string& url : endpoints) {
    // Checked per endpoint because callers may pass their own list here without going through
    // ethereum_rpc_call. Such an entry is skipped without sending anything, and the rest are still
    // tried.
    if (!is_https_url(url)) {
      last_failure = fmt::format("{}: Ethereum RPC URL must use https", url);
      continue;
    }
    Result<nlohmann::json> answer = run_powershell_json(https_json_post(url, body), {}, limits);
    if (!answer.ok()) {
      last_failure = fmt::format("{}: {}", url, answer.error().full_text());
      continue;
    }
    Result<std::string> result = read_ethereum_rpc_answer(url, *answer);
    // The first text result ends the search. Its content is not interpreted here, so a text that
    // is no valid number does not lead to another endpoint.
    if (result.ok()) return result;
    last_failure = fmt::format("{}: {}", url, result.error().full_text());
  }
  return Error(fmt::format("all Ethereum RPC endpoints failed: {}", last_failure));
}

Result<std::string> ethereum_rpc_call(std::string_view configured_url, std::string_view method,
                                      const nlohmann::json& params, const JsonRunnerLimits& limits) {
  const std::string_view configured = trim_white_space(configured_url);
  // The user's own endpoint is refused outright rather than passed over for the public ones,
  // so that its fault is seen and no request goes out in the clear.
  if (!configured.empty() && !is_https_url(configured)) {
    return Error(fmt::format("Ethereum RPC URL must use https: {}", configured));
  }
  return ethereum_rpc_call_endpoints(ethereum_rpc_endpoints(configured), method, params, limits);
}

// Each digit shifts the value by four bits: "0x1a" gives 1, then 1 * 16 + 10 = 26. Text with no
// digits, such as "0x", gives zero. An upper-case "0X" is not stripped, so its X is reported as an
// invalid digit.
Result<BigUint> parse_hex_quantity(std::string_view text) {
  text = trim_white_space(text);
  while (text.starts_with("0x")) text.remove_prefix(2);
  BigUint value = 0;
  for (char c : text) {
    const int digit = hex_digit_value(static_cast<unsigned char>(c));
    if (digit < 0) return Error(std::string(kIntInvalidDigit));
    value = (value << 4) | digit;
  }
  return value;
}

// A failed call or an unreadable number is returned as its own error, so success means that an
// endpoint really reported the expected id. Both ids appear in decimal in the mismatch message.
Result<void> check_ethereum_chain_id(std::string_view configured_url, uint64_t expected,
                                     const JsonRunnerLimits& limits) {
  ORV_ASSIGN_OR_RETURN(std::string reported_text,
                       ethereum_rpc_call(configured_url, "eth_chainId", nlohmann::json::array(), limits));
  ORV_ASSIGN_OR_RETURN(BigUint reported, parse_hex_quantity(reported_text));
  if (reported != expected) {
    return Error(fmt::format("Ethereum RPC reports chain id {}; the wallet book expects {}", reported.str(),
                             expected));
  }
  return {};
}

}  // namespace orv::desktop
