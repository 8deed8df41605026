#pragma once
// The process-wide cache of pool registries by chain tip: eight entries, the newest first,
// keyed by network, pool settings digest, tip hash and tip height. A call for a cached tip
// shares its registry; a call for a tip above a cached entry of the same chain copies that
// registry and applies the blocks after it; anything else replays from height 1. The cache
// mutex is the innermost lock of the process.

#include <cstdint>
#include <memory>
#include <vector>

#include "config/config.h"
#include "protocols/pools/pool_context.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::protocols {

inline constexpr size_t kPoolRegistryCacheEntries = 8;

// The registry after every given block (index = height). With pooled mining off a fresh
// empty registry, the cache untouched.
Result<std::shared_ptr<const PoolRegistry>> pool_registry_at_height(
    const config::Config& config, const std::vector<chain::Block>& blocks);

// Puts a registry known to be the one after `blocks` (the state a chain carries for its tip)
// into the cache as an entry of its own, as a replay would have.
void remember_pool_registry(const config::Config& config, const std::vector<chain::Block>& blocks,
                            std::shared_ptr<const PoolRegistry> registry);

// How the calls so far were served, for tests and diagnostics.
struct PoolRegistryCacheCounters {
  uint64_t exact_hits = 0;
  uint64_t extensions = 0;
  uint64_t blocks_applied = 0;  // by extensions
  uint64_t replays = 0;
  size_t entries = 0;
};
PoolRegistryCacheCounters pool_registry_cache_counters();

}  // namespace orv::protocols
