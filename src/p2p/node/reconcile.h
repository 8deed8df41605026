#pragma once
// Keeping the running node's chain in memory in step with the chain committed in its data
// directory, which another process (an `orvd send`, a miner) or another writer of this
// process may have changed: every loop pass compares the two identities and, when they
// differ, merges the committed mempool into the live one and adopts committed blocks that
// carry more work. What comes in is handed back for relay.

#include <optional>
#include <span>
#include <vector>

#include "chain/chain_state.h"
#include "chain/difficulty.h"
#include "config/config.h"
#include "records/records.h"
#include "storage/live_registry.h"
#include "storage/open_engine.h"
#include "util/result.h"

namespace orv::p2p {

inline constexpr size_t kAdoptedRelayLimit = 64;

struct ReconcileOutcome {
  std::vector<chain::Transaction> relay;
  // The live mempool now differs from the committed one: the coalesced save should run.
  bool mark_dirty = false;
  // A committed identity the live chain is known to hold in full after this pass (equal to
  // it, or merged from it under the chain lock); nothing when that is not known. The
  // coalesced save commits only over this identity, so it never drops what another writer
  // committed and reported meanwhile.
  std::optional<storage::ZadCommitSummary> synced_identity;
};

// The total work of `blocks`, remembered per tip: a chain seen before costs one lookup and
// a chain that extends one seen before costs the work of its new blocks. Thread-safe.
Result<chain::BigUint> cached_chain_work(std::span<const chain::Block> blocks);

// The identity of `chain` as the engine would write it (generation and revision 0, the
// current time); nothing for a chain without blocks.
Result<std::optional<storage::ZadCommitSummary>> chain_identity(const config::Config& config,
                                                                chain::ChainState& chain);
// The same for the chain registered for the configured data directory, under its lock;
// nothing when none is registered.
Result<std::optional<storage::ZadCommitSummary>> live_chain_identity(const config::Config& config);

// One pass. Never fails: problems are printed ("HF123 committed-state reconcile skipped: …",
// "HF132 committed-state reconcile skipped: …") and nothing changes.
ReconcileOutcome reconcile_committed_state(const config::Config& config, storage::LiveChainEntry& live);

// With `live` held under its lock: merges `loaded`'s mempool, then adopts `loaded` when it
// has more work (or equal work and at least the height). Gives the transactions to relay.
Result<std::vector<chain::Transaction>> reconcile_loaded_chain(chain::ChainState& live,
                                                               const chain::ChainState& loaded,
                                                               const config::Config& config);

// Admits, in order, the transactions of `loaded_mempool` that `live` lacks (at most the
// mempool limit of them); gives those admitted.
std::vector<chain::Transaction> merge_loaded_mempool(chain::ChainState& live,
                                                     std::span<const chain::Transaction> loaded_mempool,
                                                     const config::Config& config);

// SHA-256d over the sorted txids of the chain's mempool, from its index (no rehashing).
chain::Hash32 mempool_digest_of(chain::ChainState& chain);

}  // namespace orv::p2p
