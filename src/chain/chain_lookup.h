#pragma once
// Header hash -> height and txid -> height over a chain's block list, so that answering a
// peer costs the same on a long chain as on a short one. One lookup is shared by the copies
// of a chain (like its lists) and grows as the list grows; a copy whose blocks left the
// lookup's branch gets a lookup of its own. Safe to use from several threads at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "chain/salted_hash.h"
#include "records/records.h"

namespace orv::chain {

class ChainLookup {
 public:
  // False when `blocks` is not on this lookup's branch; otherwise records the blocks it has
  // not seen yet.
  bool follow(const std::vector<Block>& blocks);
  // Height of the block with this header hash among the first `count` blocks of the branch.
  std::optional<uint32_t> block_height(const Hash32& hash, size_t count) const;
  // Height of the first block above genesis, among the first `count`, holding the txid.
  std::optional<uint32_t> tx_height(const Hash32& txid, size_t count) const;
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::vector<Hash32> hashes_;  // header hash per height
  std::unordered_map<Hash32, uint32_t, SaltedHash32Hasher> heights_;
  std::unordered_map<Hash32, uint32_t, SaltedHash32Hasher> tx_heights_;
};

// Queries over a chain's blocks and its lookup slot (ChainState::lookup); the slot gets a
// lookup of its own when it is empty or serves another branch.
// Height of the block whose header hash is `hash`.
std::optional<uint32_t> find_block_height(std::shared_ptr<ChainLookup>& slot,
                                          const std::vector<Block>& blocks, const Hash32& hash);
// Height of the first block above genesis that holds a transaction with `txid`.
std::optional<uint32_t> find_confirmed_tx_height(std::shared_ptr<ChainLookup>& slot,
                                                 const std::vector<Block>& blocks,
                                                 const Hash32& txid);

}  // namespace orv::chain
