#pragma once
// The environment the daemon runs with: every service a higher layer provides to a lower one,
// built in one place so that a seam nobody fills cannot pass unnoticed.

#include <string_view>
#include <vector>

#include "util/environment.h"

namespace orv::orvd {

// Seams the daemon keeps at their built-in default on purpose: the POSIX files, the system
// clock, the per-user seal key location and the shipped checkpoint are the daemon's own.
inline constexpr std::string_view kDefaultSeamsOfTheDaemon[] = {
    "file_ops", "wall_clock", "wallet_seal_key_path", "fork_safety_checkpoint_hash"};

// The protocols' block, admission and template rules, the mempool's re-admission, the official tip fetch for the tip
// probes and the parking of chain diffusion under the catch-up writer.
Environment daemon_environment();

// The seams of `env` the daemon must fill but that hold their default, in declaration order.
std::vector<std::string_view> unfilled_daemon_seams(const Environment& env);

}  // namespace orv::orvd
