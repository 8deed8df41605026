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
#include "protocols/pools/pool_markers.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::protocols {

// `blocks` is the chain the transaction would extend (index = height), `height` the block
// that would hold it, `fee` its input-output delta (0 for a share). Every other transaction
// passes untouched. On error the context is as before, but for a registry copy it may hold.
Status validate_pool_transaction(PoolShareContext& context, const chain::Transaction& tx,
                                 std::span<const chain::Block> blocks,
                                 const chain::UtxoView& utxos, uint32_t height, uint64_t fee,
                                 const config::Config& config);
// The same with the transaction's pool actions read already (none for a share).
Status validate_pool_transaction(PoolShareContext& context, const chain::Transaction& tx,
                                 const PoolTransactionMarkers& actions,
                                 std::span<const chain::Block> blocks,
                                 const chain::UtxoView& utxos, uint32_t height, uint64_t fee,
                                 const config::Config& config);

// The share rules, for a share-shaped transaction once pooled mining is known to be on. On
// success the share is recorded in `context`; on failure `context` is unchanged.
Status validate_pool_share_rules(PoolShareContext& context, const chain::Transaction& tx,
                                 std::span<const chain::Block> blocks,
                                 const chain::UtxoView& utxos, uint32_t height,
                                 const config::Config& config);

}  // namespace orv::protocols
