#pragma once
// The storage engine's window onto mempool re-admission. Block connection and the live-chain
// registry must re-admit transactions after the tip moves, but admission belongs to the
// mempool subsystem above storage; the daemon puts that subsystem's rebuild in the process
// environment (util/environment.h) at start-up.

#include <functional>
#include <span>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "records/records.h"
#include "util/environment.h"
#include "util/result.h"

namespace orv::storage {

// Empties `chain`'s mempool and re-admits `transactions` against its tip, dropping those that
// fail admission. Must not throw.
using MempoolRebuildFn = orv::MempoolRebuildFn;

// Runs the environment's rebuild (the consensus-only default when it has none).
Status rebuild_mempool(chain::ChainState& chain, std::vector<chain::Transaction> transactions,
                       const config::Config& config);

// The default, for processes without a mempool subsystem. The new mempool keeps, in the given
// order, each transaction that is not coinbase shaped, whose txid it does not hold yet and
// whose inputs pass `verify_transaction_inputs` at the next block's height against the
// chain's UTXO set with the transactions kept before it applied; all others are dropped.
// No relay-fee, size or protocol policy is applied. Never fails.
Status rebuild_mempool_consensus_only(chain::ChainState& chain,
                                      std::vector<chain::Transaction> transactions,
                                      const config::Config& config);

// The transactions to re-admit when a chain (old blocks and mempool) is replaced by another,
// each txid once: the non-coinbase transactions of the old blocks above the last block both
// chains share that the new blocks above it do not contain (in chain order), then the old
// mempool, then the new one. Parents come before the transactions that spend them.
std::vector<chain::Transaction> collect_disconnected_transactions(
    std::span<const chain::Block> old_blocks, std::span<const chain::Transaction> old_mempool,
    std::span<const chain::Block> new_blocks, std::span<const chain::Transaction> new_mempool);

}  // namespace orv::storage
