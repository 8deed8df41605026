#pragma once
// What a pool-share check knows about one chain tip: the pools registered there and the
// shares seen recently (the share-window index). Pool-share validation reads and extends it;
// the mempool builds it (mempool/share_context.h).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "records/records.h"
#include "chain/salted_hash.h"
#include "config/config.h"
#include "protocols/pools/pool_share.h"
#include "util/result.h"

namespace orv::protocols {

// One registered pool. A pool is created once; its capacity only grows, its commission only
// falls, its name may change, and its manager, creation height and creating txid never change.
struct PoolEntry {
  chain::Hash32 pool_id{};  // the creating transaction's txid
  std::string name;
  std::string manager_address;  // as the creating marker wrote it, trimmed
  uint32_t capacity_slots = 0;
  uint16_t commission_bps = 0;
  uint32_t created_height = 0;
  chain::Hash32 create_txid{};
  uint64_t total_paid_atoms = 0;  // create price and every applied top-up, saturating
  friend bool operator==(const PoolEntry&, const PoolEntry&) = default;
};

// Pools by id at one tip; entries are never removed. A registry handed out shared is never
// changed: whoever applies an action to it takes its own copy first.
struct PoolRegistry {
  std::map<chain::Hash32, PoolEntry> pools;

  const PoolEntry* find(const chain::Hash32& pool_id) const {
    auto it = pools.find(pool_id);
    return it == pools.end() ? nullptr : &it->second;
  }
  size_t size() const { return pools.size(); }
  friend bool operator==(const PoolRegistry&, const PoolRegistry&) = default;
};

struct PoolShareIndex {
  // The first pool recorded for a miner stays.
  std::unordered_map<std::string, chain::Hash32, chain::SaltedStringHasher, std::equal_to<>>
      miner_pools;
  std::unordered_map<chain::Hash32, std::unordered_set<std::string, chain::SaltedStringHasher,
                                                      std::equal_to<>>,
                     chain::SaltedHash32Hasher>
      pool_miners;
  std::unordered_set<std::string, chain::SaltedStringHasher, std::equal_to<>> share_keys;
};

class PoolShareSignatures;

struct PoolShareContext {
  std::shared_ptr<const PoolRegistry> registry = std::make_shared<const PoolRegistry>();
  PoolShareIndex index;
  // A block rule's share signatures already under way (pools/pool_share_signatures.h); null
  // elsewhere, and the share rule then verifies each signature itself.
  PoolShareSignatures* share_signatures = nullptr;
};

PoolShareIndex new_pool_share_index();

// Maps the miner to the share's pool unless it is mapped already, and adds it to the pool's
// member set.
void index_pool_share(PoolShareIndex& index, const PoolShare& share);

// Identifies the chain a share index was built from: equal keys (with equal next heights)
// give equal indexes.
struct PoolParamsKey {
  std::string network;
  // SHA-256 over the pools settings, the network name, the address prefix and the
  // pooled-mining feature switch.
  chain::Hash32 settings_digest{};
  chain::Hash32 tip_hash{};  // 32 zero bytes for an empty chain
  uint32_t tip_height = 0;   // 0 for an empty chain
  friend bool operator==(const PoolParamsKey&, const PoolParamsKey&) = default;
};

Result<PoolParamsKey> build_pool_params_context(const config::Config& config,
                                                const std::vector<chain::Block>& blocks);

}  // namespace orv::protocols
