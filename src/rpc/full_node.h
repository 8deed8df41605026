#pragma once
// What a full node runs with, in whichever program hosts it: the process environment (every
// service a higher layer provides to a lower one, built in one place so that a seam nobody
// fills cannot pass unnoticed) and the node runner's servers. `orvd node` and the desktop
// program's embedded node both take them from here, so the two judge blocks alike.

#include <string_view>
#include <vector>

#include "p2p/node/node_runner.h"
#include "util/environment.h"

namespace orv::rpc {

// Seams a full node keeps at their built-in default on purpose: the POSIX files, the system
// clock, the per-user seal key location and the shipped checkpoint are the process's own.
inline constexpr std::string_view kDefaultSeamsOfTheNode[] = {
    "file_ops", "wall_clock", "wallet_seal_key_path", "fork_safety_checkpoint_hash"};

// The protocols' block, admission and template rules, the mempool's re-admission, the official
// tip fetch for the tip probes and the parking of chain diffusion under the catch-up writer.
Environment full_node_environment();

// The seams of `env` a full node must fill but that hold their default, in declaration order.
std::vector<std::string_view> unfilled_node_seams(const Environment& env);

// The runner's servers: the sessions' chain adoption, the embedded RPC server and the
// automatic catch-up; the stop token is a fresh one for the caller to keep.
p2p::RunnerSeams full_node_runner_seams();

}  // namespace orv::rpc
