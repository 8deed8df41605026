#pragma once
// Judging a mempool again after the chain under it changed: gathering what deserves
// re-admission after a switch, and re-admitting it in a fixed order within the limits.

#include <cstdint>
#include <span>
#include <vector>

#include "records/records.h"
#include "config/config.h"
#include "chain/chain_state.h"
#include "storage/mempool_rebuild.h"

namespace orv::mempool {

// Both mempools (old first, each txid once), then the non-coinbase transactions of the old
// chain's blocks above the fork that the new chain does not hold. When either block list is
// empty no height is shared: every old block above height 0 counts as abandoned, and an
// empty old list contributes only the mempools.
std::vector<chain::Transaction> collect_disconnected_transactions(
    std::span<const chain::Block> old_blocks, std::span<const chain::Transaction> old_mempool,
    std::span<const chain::Block> new_blocks, std::span<const chain::Transaction> new_mempool);

// Empties `chain`'s mempool and re-admits `transactions` (each txid once) through
// accept_to_mempool: shares first, by parent height then txid, in one pass; then ordinary
// transactions by marker class then txid, in at most 8 passes, each later pass retrying what
// failed before and the work ending after a pass that admits nothing. Errors are dropped
// with their transactions. Gives the number admitted.
uint64_t rebuild_mempool(chain::ChainState& chain, std::vector<chain::Transaction> transactions,
                         const config::Config& config);

// Re-admits `live`'s mempool on top of `chain`'s own: what a running node took in while
// `chain` was being fetched joins it before it replaces the live chain.
void merge_live_mempool(chain::ChainState& chain, const chain::ChainState& live,
                        const config::Config& config);

// rebuild_mempool in the form block connection and the live chain run, for the process
// environment's `mempool_rebuild`.
storage::MempoolRebuildFn mempool_rebuild_fn();

}  // namespace orv::mempool
