/*
 * Reads the tip's height and hash and the next height from the block list, treating a null list as
 * empty; a tip height of 0 means no blocks or genesis alone.
 */
#include "chain/chain_state.h"

#include "records/hashing.h"

namespace orv::chain {

uint32_t chain_tip_height(const ChainState& chain) {
  const size_t n = chain.blocks ? chain.blocks->size() : 0;
  return n == 0 ? 0 : static_cast<uint32_t>(n - 1);
}

uint32_t chain_next_height(const ChainState& chain) {
  const size_t n = chain.blocks ? chain.blocks->size() : 0;
  return n == 0 ? 1 : static_cast<uint32_t>(n);
}

Hash32 chain_tip_hash(const ChainState& chain) {
  if (!chain.blocks || chain.blocks->empty()) return Hash32{};
  return block_header_hash(chain.blocks->back().header);
}

}  // namespace orv::chain
