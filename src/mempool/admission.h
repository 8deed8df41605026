#pragma once
// Whether one transaction may join a chain's mempool, and appending it when it may. The
// mempool is a plain list in admission order: no fee ordering, no replacement, no orphans; a
// full mempool refuses newcomers and only stale pool shares are ever dropped to make room.

#include <cstdint>
#include <vector>

#include "records/records.h"
#include "config/config.h"
#include "mempool/share_context.h"
#include "chain/chain_state.h"
#include "util/result.h"

namespace orv::mempool {

// min(max(mempool.max_transactions, 1), 20000).
uint64_t mempool_limit(const config::Config& config);
// min(max(mempool.max_transactions, 1), max(max_share_txs_per_block, 1) ×
// max(share_stale_blocks, 1), 20000); an overflowing product counts as the largest value.
uint64_t share_limit(const config::Config& config);

// The chain's mempool index, rebuilt first when it no longer describes the mempool list.
const chain::MempoolIndex& ensure_mempool_index(chain::ChainState& chain);

// Offers one transaction to `chain`'s mempool: prepares the share context and share count
// for the chain's tip and runs accept_to_mempool. Gives the txid.
Result<chain::Hash32> admit_transaction_to_mempool(chain::ChainState& chain,
                                                   chain::Transaction tx,
                                                   const config::Config& config);

// The admission rule itself, for callers that keep the share context and share count across
// several calls (the rebuild). Beside the chain rules it holds every transaction to the relay
// policy (mempool/relay_policy.h), right after the duplicate test. On error the chain is unchanged, except that a prune made to
// find room stays made (and `context` and `share_count` then describe the pruned mempool).
Result<chain::Hash32> accept_to_mempool(chain::ChainState& chain, chain::Transaction tx,
                                        const config::Config& config, PoolShareContext& context,
                                        uint64_t& share_count);

// The prune test of a full mempool: ordinary transactions stay; a share stays only while it
// decodes, is not stale at `next_height` and builds on a block of `blocks`.
bool is_pool_share_current(uint32_t next_height, const config::Config& config,
                           const std::vector<chain::Block>& blocks, const chain::Transaction& tx);

// The standardness rule for public-sale purchases: one per transaction, on an output of
// exactly the sale's marker value, at most 50,000 VUK and a miner fee of at most
// 500,000,000 atoms.
Status check_vuk_sale_mempool_policy(const std::vector<chain::TxOut>& outputs,
                                     const config::Config& config);

}  // namespace orv::mempool
