#pragma once
// Connecting one block to an in-memory chain, and the accept-then-commit operation every newly
// mined or received block goes through.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "records/hashing.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::storage {

// Validates `block` as the next block of `chain` (consensus checks, then the protocol block
// rules, the fork-safety checkpoint and the UTXO connect) and on success appends it, installs
// the new UTXO set and cleans the mempool. On error `chain` is left exactly as it was. Gives
// the block's header hash. Costs the block's size when no other copy shares the block list or
// the UTXO set, and a copy of the shared one otherwise.
Result<chain::Hash32> connect_block_to_chain(chain::ChainState& chain, chain::Block block,
                                             const config::Config& config);

// Makes a chain durable and shares it with the process (the storage engine's save_chain).
using ChainSaver = std::function<Status(const config::Config& config, const chain::ChainState& chain)>;
// Writes ahead the journal lines of a run adopted onto a chain, before the run's save
// (the storage engine's write_journal_ahead).
using JournalAheadWriter = std::function<void(
    const config::Config& config, const chain::ChainState& base, std::span<const chain::Block> run)>;

// `save`, noting in `failed` whether it ran and failed: a block whose save failed passed every
// rule and was only not stored. `failed` must outlive the saver.
ChainSaver noting_commit_failure(ChainSaver save, bool& failed);
// What a sender of such a block is told: "block {hash} is valid but was not committed; retry: "
// and the save's error.
std::string uncommitted_block_reason(std::string_view hash_hex, const Error& error);

// Connects `block` to `chain`, saves `chain` with `save`, and takes the block out again when
// the save fails. On any error `chain` keeps its old tip, coins and mempool. Collections that
// another copy of the chain shares are replaced, never changed, so readers of a snapshot see
// neither the block nor its removal; unshared ones change in place, at the cost of the block.
Result<chain::Hash32> accept_block_and_save(const config::Config& config, chain::ChainState& chain,
                                            chain::Block block, const ChainSaver& save);

// Removes the transactions whose txid is in `txids`; the others keep their order.
void drop_block_transactions_from_mempool(std::vector<chain::Transaction>& mempool,
                                          const chain::TxidSet& txids);

// Re-admits the chain's mempool against its tip through the installed mempool rebuild; the
// rebuild's outcome does not matter to the connected block.
void rebuild_mempool_after_block(chain::ChainState& chain, const config::Config& config);

}  // namespace orv::storage
