#pragma once
// The pool-share context of a chain tip: the pools registered there and the shares of the
// recent blocks (membership over the share window, share keys over the stale depth), served
// from a small process-wide cache because many admissions share one tip.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "chain/chain_state.h"
#include "records/records.h"
#include "config/config.h"
#include "protocols/pools/pool_context.h"
#include "util/result.h"

namespace orv::mempool {

using protocols::PoolShareContext;
using protocols::PoolShareIndex;
using protocols::index_pool_share;
using protocols::new_pool_share_index;

// Most tips the cache remembers.
inline constexpr size_t kShareContextCacheEntries = 8;

// The context for `blocks` (index = height) and the height of the next block. With pools or
// pooled mining switched off the index is empty and the cache is not used. A hit copies the
// cached index, so the caller may record shares in its own context freely.
Result<PoolShareContext> build_pool_share_context(const config::Config& config,
                                                  const std::vector<chain::Block>& blocks,
                                                  uint32_t next_height);
// The same for `chain`'s blocks, the registry read from the state the chain carries for its
// tip.
Result<PoolShareContext> build_pool_share_context(const config::Config& config,
                                                  const chain::ChainState& chain,
                                                  uint32_t next_height);

// Adds the shares waiting in `mempool` that build on `blocks`, belong to a registered pool
// (at or after its creation) and are not older than `stale_limit` blocks; the share with txid
// `leave_out` is passed over. `txids`, when given, holds the txid of every mempool entry, so
// that nothing is rehashed.
void index_mempool_pool_shares(PoolShareContext& context, uint32_t stale_limit,
                               const std::vector<chain::Block>& blocks,
                               const std::vector<chain::Transaction>& mempool,
                               uint32_t next_height, const std::optional<chain::Hash32>& leave_out,
                               std::span<const chain::Hash32> txids = {});

// Keeps the `count` newest cache entries.
void truncate_share_context_cache(size_t count);

// Observation of the cache, for tests and diagnostics.
struct ShareContextCacheCounters {
  uint64_t hits = 0;
  uint64_t misses = 0;
  size_t entries = 0;
};
ShareContextCacheCounters share_context_cache_counters();

}  // namespace orv::mempool
