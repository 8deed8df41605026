#pragma once
// The route table: picks the route of an authenticated request, checks its method before the
// server's mode, and gives an answer, or a failure whose message the HTTP exchange turns into
// 405 ("method_not_allowed:" and the expected method) or 500.

#include <cstdint>
#include <string>
#include <string_view>

#include "rpc/rpc_request.h"
#include "rpc/rpc_routes_params.h"
#include "util/result.h"

namespace orv::rpc {

struct RpcServerState;

Result<RpcAnswer> route_rpc_request(RpcServerState& state, const RpcRequest& request);

// The path (not decoded, every trailing "/" removed) and the parameters of a target.
struct RpcTarget {
  std::string path;
  RpcQueryParams params;
};
RpcTarget split_rpc_target(std::string_view target);

// Fails with "method_not_allowed:" and `expected` unless `method` is exactly `expected`.
Status require_http_method(std::string_view method, std::string_view expected);
// "+" to a blank, "%" and two hexadecimal digits to their byte, any other "%" kept; the
// bytes then read as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string decode_query_component(std::string_view text);
// The parameter as an unsigned decimal, `fallback` when absent, empty or not a number, then
// forced into 1..max(`max`, 1).
uint64_t query_param_clamped(const RpcQueryParams& params, const std::string& name,
                             uint64_t fallback, uint64_t max);
// "wait_ms" as an unsigned decimal (0 when absent or not a number), at most 30000.
uint64_t query_wait_ms(const RpcQueryParams& params);
// "true" in any letter case, or exactly "1".
bool is_truthy_flag(std::string_view text);

}  // namespace orv::rpc
