#pragma once
// The consensus check of one transaction under the pooled-mining rules: pool shares and the
// four pool actions. A sequence of transactions judged against one context gets the answers
// it would get if each were mined after the previous ones: an accepted action changes the
// context's registry (a private copy once it is shared), an accepted share its index.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "chain/transaction_rules.h"
#include "config/config.h"
#include "protocols/pools/pool_context.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::protocols {

// `blocks` is the chain the transaction would extend (index = height), `height` the block
// that would hold it, `fee` its input-output delta (0 for a share). Every other transaction
// passes untouched. On error the context is as before, but for a registry copy it may hold.
Status validate_pool_transaction(PoolShareContext& context, const chain::Transaction& tx,
                                 const std::vector<chain::Block>& blocks,
                                 const chain::UtxoView& utxos, uint32_t height, uint64_t fee,
                                 const config::Config& config);

// The share rules, for a share-shaped transaction.
Status validate_pool_share_rules(PoolShareContext& context, const chain::Transaction& tx,
                                 const std::vector<chain::Block>& blocks,
                                 const chain::UtxoView& utxos, uint32_t height,
                                 const config::Config& config);

// The block's share-shaped and pool action transactions (after the coinbase) judged in block
// order against `registry` (that of the blocks below) and the coins the block's earlier
// transactions left. A block without them passes.
Status validate_block_pool_transactions(std::span<const chain::Transaction> transactions,
                                        const std::shared_ptr<const PoolRegistry>& registry,
                                        const chain::UtxoSet& utxos, uint32_t height,
                                        const config::Config& config);

}  // namespace orv::protocols
