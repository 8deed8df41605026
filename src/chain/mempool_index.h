#pragma once
// What admission needs to know about a mempool without rehashing it: each entry's txid, the
// set of txids and the set of outpoints the entries spend. It travels with the mempool list
// it describes (copy-on-write, like the list) and is rebuilt from the list whenever it no
// longer describes it. The sets use the per-process salted hashers, so nobody can grind
// txids into one bucket.

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "records/records.h"
#include "chain/salted_hash.h"

namespace orv::chain {

struct MempoolIndex {
  // The list this index was built for; an index whose list is gone describes nothing.
  std::weak_ptr<const std::vector<Transaction>> source;
  std::vector<Hash32> txids;  // txids[i] is the txid of entry i
  std::unordered_set<Hash32, SaltedHash32Hasher> txid_set;
  // Non-null previous outputs of every entry.
  std::unordered_set<OutPoint, SaltedOutPointHasher> spent;
  uint64_t share_count = 0;  // entries that are pool share transactions

  // Records `tx` (with its txid) as the next entry.
  void add(const Transaction& tx, const Hash32& txid);
};

// Hashes every entry of `mempool`.
MempoolIndex build_mempool_index(const std::shared_ptr<const std::vector<Transaction>>& mempool);

// True when `index` was built for this very list and has seen all of its entries.
bool mempool_index_describes(const MempoolIndex& index,
                             const std::shared_ptr<const std::vector<Transaction>>& mempool);

}  // namespace orv::chain
