/*
 * Serves registry lookups from one shared list and works out only what the list cannot supply. A
 * lookup builds its key from the config and blocks, then under the mutex tries an equal key, then
 * the highest entry on the same chain, then a full replay; the last two store their result.
 * Registries are handed out as shared pointers to const, so an entry can drop out while a caller
 * still reads it. The lock stays held while blocks are applied, so a second caller for the same
 * tip waits and then finds the entry.
 */
#include "protocols/pools/pool_registry_cache.h"

#include <deque>
#include <mutex>
#include <optional>

#include "protocols/pools/pool_registry.h"
#include "records/hashing.h"

namespace orv::protocols {
namespace {

struct CacheEntry {
  PoolParamsKey key;
  std::shared_ptr<const PoolRegistry> registry;
};

// std::mutex does not poison: a holder that failed leaves the list as it was.
struct RegistryCache {
  std::mutex mutex;
  std::deque<CacheEntry> entries;  // newest first
  PoolRegistryCacheCounters counters;
};

RegistryCache& cache() {
  static RegistryCache instance;
  return instance;
}

bool same_settings(const PoolParamsKey& a, const PoolParamsKey& b) {
  return a.network == b.network && a.settings_digest == b.settings_digest;
}

// The entry of the same settings at the greatest height below the key's that lies on `blocks`.
const CacheEntry* nearest_ancestor(const RegistryCache& c, const PoolParamsKey& key,
                                   const std::vector<chain::Block>& blocks) {
  const CacheEntry* best = nullptr;
  for (const CacheEntry& entry : c.entries) {
    if (!same_settings(entry.key, key) || entry.key.tip_height >= key.tip_height) continue;
    if (best != nullptr && entry.key.tip_height <= best->key.tip_height) continue;
    // Height alone does not prove ancestry, since a cached tip may lie on another branch. The
    // block these blocks hold at that height must hash to the cached tip, and the cheaper tests
    // come first to spare that hashing.
    if (chain::block_header_hash(blocks[entry.key.tip_height].header) == entry.key.tip_hash) {
      best = &entry;
    }
  }
  return best;
}

void insert_locked(RegistryCache& c, PoolParamsKey key,
                   std::shared_ptr<const PoolRegistry> registry) {
  // Erasing an equal key first keeps the keys unique, so the size limit counts distinct tips.
  std::erase_if(c.entries, [&](const CacheEntry& e) { return e.key == key; });
  c.entries.push_front(CacheEntry{std::move(key), std::move(registry)});
  if (c.entries.size() > kPoolRegistryCacheEntries) c.entries.resize(kPoolRegistryCacheEntries);
}

}  // namespace

Result<std::shared_ptr<const PoolRegistry>> pool_registry_at_height(
    const config::Config& config, const std::vector<chain::Block>& blocks) {
  if (!pooled_mining_enabled(config)) return std::make_shared<const PoolRegistry>();
  ORV_ASSIGN_OR_RETURN(PoolParamsKey key, build_pool_params_context(config, blocks));

  RegistryCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  // An exact hit leaves the order as it is: an entry leaves after eight newer insertions
  // however often it is hit.
  for (const CacheEntry& entry : c.entries) {
    if (entry.key == key) {
      ++c.counters.exact_hits;
      return entry.registry;
    }
  }
  std::shared_ptr<const PoolRegistry> registry;
  if (const CacheEntry* ancestor = nearest_ancestor(c, key, blocks)) {
    // The cached registry is shared, so the blocks go into a copy. With an entry at height 100 and
    // 104 blocks given, heights 101 to 103 are applied. An error returns before the insertion, and
    // the part-changed copy is dropped.
    auto extended = std::make_shared<PoolRegistry>(*ancestor->registry);
    for (size_t h = size_t{ancestor->key.tip_height} + 1; h < blocks.size(); ++h) {
      ORV_TRY(apply_pool_actions(config, *extended, blocks[h].transactions,
                                 static_cast<uint32_t>(h)));
      ++c.counters.blocks_applied;
    }
    ++c.counters.extensions;
    registry = std::move(extended);
  } else {
    ORV_ASSIGN_OR_RETURN(PoolRegistry replayed, replay_pool_registry(config, blocks));
    ++c.counters.replays;
    registry = std::make_shared<const PoolRegistry>(std::move(replayed));
  }
  insert_locked(c, std::move(key), registry);
  return registry;
}

void remember_pool_registry(const config::Config& config, const std::vector<chain::Block>& blocks,
                            std::shared_ptr<const PoolRegistry> registry) {
  if (!pooled_mining_enabled(config) || !registry) return;
  Result<PoolParamsKey> key = build_pool_params_context(config, blocks);
  // Remembering is optional, so a key that cannot be built is dropped without a report.
  if (!key.ok()) return;
  RegistryCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  for (const CacheEntry& entry : c.entries) {
    if (entry.key == *key) return;
  }
  insert_locked(c, std::move(key).value(), std::move(registry));
}

PoolRegistryCacheCounters pool_registry_cache_counters() {
  RegistryCache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  PoolRegistryCacheCounters counters = c.counters;
  counters.entries = c.entries.size();
  return counters;
}

}  // namespace orv::protocols
