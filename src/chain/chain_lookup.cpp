/*
 * Answers height queries by header hash or txid from tables that grow to match the caller's block
 * list when a query is made. A query locks the slot's lookup, lets it follow the list, then reads
 * the tables bounded by the list's length, since a lookup shared with a longer copy may hold
 * heights beyond it. On another branch the slot is given a fresh lookup and the old one stays
 * unchanged for its other holders.
 */
#include "chain/chain_lookup.h"

#include <algorithm>

#include "records/hashing.h"

namespace orv::chain {

bool ChainLookup::follow(const std::vector<Block>& blocks) {
  const size_t known = hashes_.size();
  const size_t shared = std::min(known, blocks.size());
  // Blocks link by hash: the last shared height agreeing means the whole prefix agrees.
  if (shared > 0 && block_header_hash(blocks[shared - 1].header) != hashes_[shared - 1]) {
    return false;
  }
  for (size_t height = known; height < blocks.size(); ++height) {
    const Hash32 hash = block_header_hash(blocks[height].header);
    hashes_.push_back(hash);
    heights_.emplace(hash, static_cast<uint32_t>(height));
    if (height == 0) continue;  // genesis transactions never count as confirmed
    for (const Transaction& tx : blocks[height].transactions) {
      // An existing entry is kept, so a txid met again higher up still answers with its first
      // height.
      tx_heights_.emplace(compute_txid(tx), static_cast<uint32_t>(height));
    }
  }
  return true;
}

std::optional<uint32_t> ChainLookup::block_height(const Hash32& hash, size_t count) const {
  auto it = heights_.find(hash);
  if (it == heights_.end() || it->second >= count) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> ChainLookup::tx_height(const Hash32& txid, size_t count) const {
  auto it = tx_heights_.find(txid);
  // The table holds a txid's lowest height, so one at or past `count` means no earlier block above
  // genesis has it.
  if (it == tx_heights_.end() || it->second >= count) return std::nullopt;
  return it->second;
}

namespace {

template <typename Query>
std::optional<uint32_t> with_lookup(std::shared_ptr<ChainLookup>& slot,
                                    const std::vector<Block>& blocks, Query query) {
  // A second pass is enough: it meets an empty lookup, which can follow whatever list it is given.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!slot) slot = std::make_shared<ChainLookup>();
    // Keeps the lookup and its locked mutex alive past the reset below; declared before the lock,
    // it is released after it.
    std::shared_ptr<ChainLookup> lookup = slot;
    std::lock_guard<std::mutex> lock(lookup->mutex());
    if (lookup->follow(blocks)) return query(*lookup, blocks.size());
    slot.reset();  // another branch: start one of our own
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> find_block_height(std::shared_ptr<ChainLookup>& slot,
                                          const std::vector<Block>& blocks, const Hash32& hash) {
  return with_lookup(slot, blocks, [&](const ChainLookup& l, size_t n) { return l.block_height(hash, n); });
}

std::optional<uint32_t> find_confirmed_tx_height(std::shared_ptr<ChainLookup>& slot,
                                                 const std::vector<Block>& blocks,
                                                 const Hash32& txid) {
  return with_lookup(slot, blocks, [&](const ChainLookup& l, size_t n) { return l.tx_height(txid, n); });
}

}  // namespace orv::chain
