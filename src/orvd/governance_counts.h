#pragma once
// The verified-governance figures of the node information report, read from the state at a
// chain's tip.

#include <cstdint>

#include "chain/chain_state.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::orvd {

struct GovernanceCounts {
  uint64_t verified_wallets = 0;
  uint64_t verified_pools = 0;
  uint64_t report_cases = 0;
  uint64_t moderators = 0;  // moderator-table entries that hold the moderator status
};

// The counts at `chain`'s tip, or an error when its governance state cannot be built; the
// report then shows them as unknown rather than as zero.
Result<GovernanceCounts> governance_counts(const config::Config& config,
                                           const chain::ChainState& chain);

}  // namespace orv::orvd
