/*
 * Turns the query parameters of a template request into a mining job request and passes it to the
 * job builder with a private copy of the live chain. Parameter mistakes are answered before the
 * node's mutex is touched, so a bad request does not wait for it.
 */
#include "rpc/rpc_templates.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "mempool/committed_mempool.h"
#include "mining/mining_job.h"
#include "rpc/rpc_server.h"
#include "storage/live_registry.h"
#include "util/text.h"

namespace orv::rpc {
namespace {

// An absent parameter and a blank one both give nullopt, so the caller can test presence alone.
std::optional<std::string> trimmed_param(const RpcQueryParams& params, const char* name) {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  std::string_view value = trim_white_space(it->second);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace

Result<std::vector<nlohmann::json>> build_template_jobs(RpcServerState& state,
                                                        const RpcQueryParams& params,
                                                        uint64_t count, bool include_block) {
  mining::MiningJobRequest request;
  request.address = trimmed_param(params, "address");
  request.pool_id = trimmed_param(params, "pool_id");
  // Equal answers mean both or neither were given; address=abc beside a blank pool_id compares
  // true with false and passes.
  if (request.address.has_value() == request.pool_id.has_value()) {
    return Error("provide exactly one of address or pool_id");
  }
  request.count = count;
  request.include_block = include_block;
  if (!state.embedded_node) return Error("chain mutex poisoned");

  chain::ChainState chain;
  {
    // Held for the copy alone; the template is assembled without it.
    auto guard = state.embedded_node->mutex.lock();
    if (!guard.ok()) return Error("chain mutex poisoned");
    // What a command beside the node (a send) committed belongs in the block mined next.
    mempool::take_in_committed_mempool(state.config, state.embedded_node->chain);
    // Copied after the mempool step and still under the guard, so the copy includes what that step
    // took in.
    chain = state.embedded_node->chain;
  }
  return mining::build_mining_job(request, state.jobs, chain);
}

}  // namespace orv::rpc
