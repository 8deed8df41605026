#pragma once
// The Ethereum JSON-RPC 2.0 client: one request, sent to each endpoint in turn until one
// answers with a text result. Stateless; every call runs on the calling worker thread.

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/external/eth_biguint.h"
#include "desktop/external/json_runner.h"
#include "util/result.h"

namespace orv::desktop {

// The three public mainnet endpoints tried after the configured one.
const std::array<std::string_view, 3>& builtin_ethereum_rpc_endpoints();

// The configured URL (trimmed, when not empty) first, then each built-in endpoint not yet in
// the list: three or four entries.
std::vector<std::string> ethereum_rpc_endpoints(std::string_view configured_url);

// Sends {"id":1,"jsonrpc":"2.0","method":…,"params":…} to each endpoint in turn and returns
// the first text `result`. An endpoint fails on a runner error, an `error` member, or an
// answer without a text result; the next one is tried at once. A configured URL that is not
// https fails the call before any request ("Ethereum RPC URL must use https: <url>"). When
// every endpoint failed: "all Ethereum RPC endpoints failed: <last endpoint's text>".
Result<std::string> ethereum_rpc_call(std::string_view configured_url, std::string_view method,
                                      const nlohmann::json& params, const JsonRunnerLimits& limits = {});

// The same over an explicit endpoint list (each must be https).
Result<std::string> ethereum_rpc_call_endpoints(const std::vector<std::string>& endpoints,
                                                std::string_view method, const nlohmann::json& params,
                                                const JsonRunnerLimits& limits = {});

// One endpoint's answer to its text result, or the endpoint's failure text (without the URL
// in front): "Ethereum RPC <url> error: <error member>" or "Ethereum RPC answer without a
// text result".
Result<std::string> read_ethereum_rpc_answer(std::string_view url, const nlohmann::json& answer);

// A JSON-RPC quantity: trimmed, every leading "0x" removed, the rest hexadecimal of any
// length (either case); empty is zero.
Result<BigUint> parse_hex_quantity(std::string_view text);

// Asks eth_chainId and fails unless it equals `expected`: nothing is signed for a chain the
// endpoint is not on. "Ethereum RPC reports chain id <n>; the wallet book expects <m>".
Result<void> check_ethereum_chain_id(std::string_view configured_url, uint64_t expected,
                                     const JsonRunnerLimits& limits = {});

}  // namespace orv::desktop
