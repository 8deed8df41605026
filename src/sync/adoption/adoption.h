#pragma once
// What a run of blocks does to an in-memory chain: nothing, an extension of the local tip,
// or a switch to another branch with more work. These operations change only the chain
// value they are given; they never write to disk. Every candidate is validated in full
// before it replaces anything, and on any error the caller's chain is exactly as it was.
//
// Chain selection: more work wins; at equal work the longer chain; at equal work and height
// another tip only where the caller allows it. A switch that the storage engine would refuse
// to commit is never made here (equal work and height on "mainnet" is the verified
// re-anchor's alone), so that a chain that is adopted can also be saved.

#include <cstdint>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::sync {

// Validates `blocks` (genesis first) from genesis into a fresh chain with an empty mempool.
// Fails with "empty candidate chain", "genesis mismatch" or the first block's error.
Result<chain::ChainState> build_candidate_chain(std::vector<chain::Block> blocks,
                                                const config::Config& config);

// Replaces `chain` by `candidate` when the candidate wins the selection; the pending
// transactions of the abandoned branch and of the old mempool are re-admitted on the new one.
// Gives whether it switched.
Result<bool> switch_to_heavier_chain(chain::ChainState& chain, chain::ChainState candidate,
                                     const config::Config& config, bool allow_equal_work);

// Offers `blocks`, meant for heights `start`, `start` + 1, ..., to `chain`. Gives whether the
// chain changed. A run that starts above the tip plus one or that the chain already holds
// changes nothing and is no error.
Result<bool> adopt_chain_segment(chain::ChainState& chain, uint32_t start,
                                 std::vector<chain::Block> blocks, const config::Config& config,
                                 bool allow_equal_work);

// Whether a failed save is the storage engine refusing a chain that does not beat the
// committed one: the adoption then counts as "not adopted", not as a fault of the sender.
bool is_storage_refusal(const Error& error);

}  // namespace orv::sync
