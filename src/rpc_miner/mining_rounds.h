#pragma once
// The miner's rounds: a status check once, then per round a batch of jobs, one thread per
// requested worker over the jobs' nonce lanes, a wait for a solution, the refresh interval or
// the jobs' expiry, the join of every thread, the report and at most one submission.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "rpc_miner/rpc_client.h"
#include "util/result.h"

namespace orv::rpc_miner {

enum class PayoutKind { kAddress, kPoolId };

struct MinerSettings {
  RpcEndpoint endpoint;
  std::string token;
  PayoutKind payout_kind = PayoutKind::kAddress;
  std::string payout;
  uint64_t workers = 1;
  uint64_t batch = 1;
  uint64_t refresh_secs = 20;
  bool once = false;
  std::optional<uint64_t> max_rounds;
};

// Where worker w of `workers` mines when the round has `templates` jobs.
struct NonceLane {
  size_t template_index = 0;
  uint64_t first_nonce = 0;
  // The number of workers that share the job.
  uint64_t nonce_step = 1;
};
NonceLane plan_nonce_lane(uint64_t worker, uint64_t workers, size_t templates);

// One request to the node: method, route with query, optional body -> the answer's value.
using RpcCall = std::function<Result<nlohmann::json>(std::string_view method,
                                                     std::string_view route,
                                                     const nlohmann::json* body)>;
// The call through rpc_request with the settings' endpoint and token.
RpcCall rpc_call_of(const MinerSettings& settings);

// How the rounds wait before asking again for work that came unusable; empty: sleep.
using RoundPause = std::function<void(std::chrono::seconds)>;

// Reports go to `out`, warnings to `err`. Ends normally after the once flag's round or the
// last allowed round.
Status run_mining_rounds(const MinerSettings& settings, const RpcCall& call, std::ostream& out,
                         std::ostream& err, const RoundPause& pause = {});

}  // namespace orv::rpc_miner
