#pragma once
// GET /rpc/v1/events/tip: answers once the tip hash differs from the one the client names,
// or when its wait is over.

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/result.h"

namespace orv::rpc {

struct RpcServerState;

// Polls the tip document every 250 ms until its "tip_hash" differs from `after` byte for byte
// (an empty `after` always differs) or `wait_ms` (at most 30000, the router's clamp) has
// passed: {"changed", "ok", "status"} with the document of the deciding poll. A failed poll
// is the request's failure.
Result<nlohmann::json> wait_for_tip_change(RpcServerState& state, std::string_view after,
                                           uint64_t wait_ms);

}  // namespace orv::rpc
