#pragma once
// The route table: picks the route of an authenticated request, checks its method before the
// server's mode, and gives an answer, or a failure whose message the HTTP exchange turns into
// 405 ("method_not_allowed:" and the expected method) or 500.

#include "rpc/rpc_request.h"
#include "util/result.h"

namespace orv::rpc {

struct RpcServerState;

Result<RpcAnswer> route_rpc_request(RpcServerState& state, const RpcRequest& request);

}  // namespace orv::rpc
