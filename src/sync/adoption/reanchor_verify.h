#pragma once
// The only way onto another mainnet branch of exactly equal work: the candidate is replayed
// from genesis, committed with the storage engine's equal-work exception, and then brought
// into this process's live chain.

#include "chain/chain_state.h"
#include "config/config.h"
#include "util/result.h"

namespace orv::sync {

// Validates `candidate` in full (every block, the checkpoint, its UTXO set against the
// replay), commits it under the storage mutex, then offers it to the live chain of the data
// directory (taken when its work is greater, or equal and its height not lower). Mainnet
// only; needs an existing storage engine. A failure before the commit changes nothing; a
// failure while publishing leaves the commit in place and the live chain as it was.
Status verify_equal_work_reanchor(const config::Config& config, const chain::ChainState& candidate);

}  // namespace orv::sync
