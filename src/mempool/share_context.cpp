/*
 * Gives the pool registry and share index that hold at a chain tip, remembering recent indexes in
 * one process-wide deque. Both builders fetch the registry in their own way and meet in one
 * helper, which searches the cache under its mutex and scans the blocks only on a miss. The
 * mempool pass runs afterwards on the caller's own context, so waiting shares never reach a cached
 * entry. The registry is fetched anew for each call and is not part of the cache.
 */
#include "mempool/share_context.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "records/hashing.h"
#include "protocols/pools/pool_share.h"
#include "protocols/pools/pool_share_rules.h"
#include "protocols/protocol_tx_rules.h"

namespace orv::mempool {
namespace {

struct CacheEntry {
  protocols::PoolParamsKey key;
  uint32_t next_height = 0;
  PoolShareIndex index;
};

// std::mutex does not poison: a holder that failed leaves the cache usable for the next.
struct ShareContextCache {
  // Guards the entries and both counters, which are read and changed only while it is held.
  std::mutex mutex;
  std::deque<CacheEntry> entries;  // newest first
  uint64_t hits = 0;
  uint64_t misses = 0;
};

// The instance is made on first use, and the language makes that safe when several threads arrive
// at once.
ShareContextCache& cache() {
  static ShareContextCache instance;
  return instance;
}

// The caller must hold `c.mutex`. Newest entries sit in front, so shrinking from the back drops
// the oldest.
void truncate_locked(ShareContextCache& c, size_t count) {
  if (c.entries.size() > count) c.entries.resize(count);
}

Result<PoolShareContext> share_context_with(std::shared_ptr<const protocols::PoolRegistry> registry,
                                            const config::Config& config,
                                            const std::vector<chain::Block>& blocks,
                                            uint32_t next_height) {
  PoolShareContext context;
  context.registry = std::move(registry);
  if (!config.pools.enabled || !config.features.pooled_mining_enabled) return context;
  // Built before the lock is taken, so a failure here leaves the entries and the counters as they
  // were.
  ORV_ASSIGN_OR_RETURN(protocols::PoolParamsKey key,
                       protocols::build_pool_params_context(config, blocks));

  ShareContextCache& c = cache();
  // Held through the block scan of a miss as well: a second caller for the same tip waits and then
  // hits, instead of scanning again.
  std::lock_guard<std::mutex> lock(c.mutex);
  for (const CacheEntry& entry : c.entries) {
    // A hit does not move the entry forward, so entries leave by age of insertion, not by last
    // use.
    if (entry.next_height == next_height && entry.key == key) {
      ++c.hits;
      context.index = entry.index;
      return context;
    }
  }
  ++c.misses;
  context.index = protocols::index_pool_share_window(config, blocks, next_height);
  std::erase_if(c.entries, [&](const CacheEntry& e) {
    return e.next_height == next_height && e.key == key;
  });
  // The key is moved only here, because the search and the erase above still compare against it.
  c.entries.push_front(CacheEntry{std::move(key), next_height, context.index});
  truncate_locked(c, kShareContextCacheEntries);
  return context;
}

}  // namespace

Result<PoolShareContext> build_pool_share_context(const config::Config& config,
                                                  const std::vector<chain::Block>& blocks,
                                                  uint32_t next_height) {
  ORV_ASSIGN_OR_RETURN(std::shared_ptr<const protocols::PoolRegistry> registry,
                       protocols::installed_transaction_protocol_rules()->pool_registry_at_height(
                           config, blocks));
  return share_context_with(std::move(registry), config, blocks, next_height);
}

Result<PoolShareContext> build_pool_share_context(const config::Config& config,
                                                  const chain::ChainState& chain,
                                                  uint32_t next_height) {
  ORV_ASSIGN_OR_RETURN(std::shared_ptr<const protocols::PoolRegistry> registry,
                       protocols::installed_transaction_protocol_rules()->pool_registry_at_tip(
                           config, chain));
  return share_context_with(std::move(registry), config, *chain.blocks, next_height);
}

void index_mempool_pool_shares(PoolShareContext& context, uint32_t stale_limit,
                               const std::vector<chain::Block>& blocks,
                               const std::vector<chain::Transaction>& mempool,
                               uint32_t next_height, const std::optional<chain::Hash32>& leave_out,
                               std::span<const chain::Hash32> txids) {
  // `context.registry` must not be null.
  const protocols::PoolRegistry& registry = *context.registry;
  if (registry.pools.empty()) return;
  // A span of another length, such as the default empty one, is ignored and txids are computed
  // where needed.
  const bool have_txids = txids.size() == mempool.size();
  for (size_t i = 0; i < mempool.size(); ++i) {
    const chain::Transaction& tx = mempool[i];
    if (!chain::is_pool_share_transaction(tx)) continue;
    if (leave_out && (have_txids ? txids[i] : chain::compute_txid(tx)) == *leave_out) continue;
    std::optional<protocols::PoolShare> share = protocols::decode_pool_share_marker(tx);
    if (!share) continue;
    auto pool = registry.pools.find(share->pool_id);
    if (pool == registry.pools.end()) continue;
    if (share->parent_height < pool->second.created_height) continue;
    // This bound must come before the header lookup below, which uses the height as an index. The
    // hash comparison then drops shares built on another branch.
    if (share->parent_height >= blocks.size()) continue;
    if (chain::block_header_hash(blocks[share->parent_height].header) != share->parent_hash) {
      continue;
    }
    // Keeps the unsigned subtraction below from wrapping. With `next_height` 100 and a limit of 3,
    // parent 97 is kept and parent 96 is dropped.
    if (next_height <= share->parent_height) continue;
    if (next_height - share->parent_height > stale_limit) continue;
    context.index.share_keys.insert(protocols::pool_share_key(*share));
    index_pool_share(context.index, *share);
  }
}

// A count of 0 empties the cache. The hit and miss counters are not reset.
void truncate_share_context_cache(size_t count) {
  ShareContextCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  truncate_locked(c, count);
}

ShareContextCacheCounters share_context_cache_counters() {
  ShareContextCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  return ShareContextCacheCounters{c.hits, c.misses, c.entries.size()};
}

}  // namespace orv::mempool
