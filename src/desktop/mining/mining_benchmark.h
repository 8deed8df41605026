#pragma once
// The mining benchmark: one CPU thread hashes real block candidates for a chosen number of
// seconds without submitting anything, and reports hashes per second once.

#include <cstdint>
#include <functional>
#include <string>

#include "chain/chain_state.h"
#include "config/config.h"
#include "desktop/base/channel.h"
#include "desktop/base/gui_types.h"
#include "desktop/mining/mining_types.h"
#include "util/result.h"

namespace orv::desktop {

// Seconds since the measurement began, read once per 65,536 hashes.
using BenchmarkClock = std::function<double()>;

// Hashes candidates for `payout` (an address of the configuration's prefix) at the chain's
// tip until `seconds` (at least 1) whole seconds have passed; the rate is hashes over the
// elapsed time floored at 1 ms.
Result<BenchmarkResult> measure_mining_benchmark(const config::Config& config, const chain::ChainState& chain,
                                                 const std::string& payout, uint64_t seconds,
                                                 const BenchmarkClock& elapsed);

// The worker: loads the configuration and the chain, measures, and sends one outcome (a
// failure as "Benchmark failed: " and the error with its causes).
void run_mining_benchmark(Sender<WorkerOutcome<BenchmarkResult>> sender, std::string config_path,
                          std::string installed_daemon_data_dir, std::string payout, uint64_t seconds);

}  // namespace orv::desktop
