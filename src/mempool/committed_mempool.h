#pragma once
// What other processes commit to the mempool of the data directory a node runs on: an `orvd
// send` beside the node commits its transaction, and the node must carry that transaction on
// instead of writing its own mempool over it. The committed mempool is read (its state file,
// coins skipped) only when the committed state is one this process neither wrote nor read
// before; otherwise finding that out costs one read of the pointer file.

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "records/records.h"
#include "storage/opened_chain.h"
#include "util/result.h"

namespace orv::mempool {

struct CommittedMempool {
  storage::ZadCommitSummary identity;
  // Empty for a commit this process wrote with the node's saver: everything in it came from
  // a chain the node's live chain holds already.
  std::shared_ptr<const std::vector<chain::Transaction>> txs;
  std::shared_ptr<const std::vector<chain::Hash32>> txids;  // of `txs`, in order
};

// The committed identity and mempool of the configured data directory; nothing without an
// engine.
Result<std::optional<CommittedMempool>> read_committed_mempool(const config::Config& config);

// Offers `chain`, in order, the transactions of `txs` (with their `txids`) its mempool lacks,
// at most the mempool limit of them, as admission takes them at its tip: one that conflicts
// with its blocks or mempool, or no longer passes, is dropped as the rebuild drops it. Gives
// those admitted.
std::vector<chain::Transaction> admit_missing_transactions(chain::ChainState& chain,
                                                           std::span<const chain::Transaction> txs,
                                                           std::span<const chain::Hash32> txids,
                                                           const config::Config& config);

// With the node's live chain held under its lock: takes in what the committed mempool gained
// from another writer. Gives the transactions admitted (none when it could not be read).
std::vector<chain::Transaction> take_in_committed_mempool(const config::Config& config,
                                                          chain::ChainState& live);

// The save of a running node (a storage::ChainSaver): storage::save_chain of `chain` joined by
// what the committed mempool holds and it lacks, committed only over the commit that mempool
// was read from, so that a transaction another process committed meanwhile is never dropped.
// The joined chain is what gets published to the live chain.
Status save_chain_keeping_committed_mempool(const config::Config& config,
                                            const chain::ChainState& chain);

// Notes that this process committed `identity` from the node's live chain (or a copy of it),
// so that nothing of it needs to be read back.
void note_own_commit(const config::Config& config, const storage::ZadCommitSummary& identity);

// Forgets which commits were read or written (tests).
void forget_committed_mempools();

}  // namespace orv::mempool
