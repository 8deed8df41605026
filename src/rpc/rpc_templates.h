#pragma once
// GET /rpc/v1/mining/template and /rpc/v1/mining/template-batch: mining jobs on the embedded
// node's tip, each cached for a later submit-block.

#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rpc/rpc_routes_params.h"
#include "util/result.h"

namespace orv::rpc {

struct RpcServerState;

// `count` jobs (already clamped by the router) paying exactly one of the parameters "address"
// and "pool_id" (trimmed; empty counts as absent), built on one copy of the live chain taken
// under its lock; with `include_block` each carries its candidate block. Fails with
// "provide exactly one of address or pool_id", "chain mutex poisoned" or the job builder's
// message.
Result<std::vector<nlohmann::json>> build_template_jobs(RpcServerState& state,
                                                        const RpcQueryParams& params,
                                                        uint64_t count, bool include_block);

}  // namespace orv::rpc
