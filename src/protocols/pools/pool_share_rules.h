#pragma once
// The share index of the recent blocks that the share rules (pool_validation.h) are judged
// against.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "config/config.h"
#include "protocols/pools/pool_context.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::protocols {

// The share index of the blocks below `next_height`: share keys of the last
// `share_stale_blocks` heights and memberships of the last `share_window_blocks` heights
// (never the genesis block), every transaction of a block. Shares of accepted blocks are taken
// as they are.
PoolShareIndex index_pool_share_window(const config::Config& config,
                                       std::span<const chain::Block> blocks,
                                       uint32_t next_height);

// The shares of a chain's recent blocks, carried from block to block so that the share index
// of the next block costs the shares of the window instead of every transaction in it. Held
// shared and never changed once handed out: a block without shares that prunes nothing
// leaves it as it is.
struct PoolShareHistory {
  // Every block of the chain from this height up to its tip is represented below; those
  // under it were pruned.
  uint32_t held_from = 0;
  std::map<uint32_t, std::vector<PoolShare>> shares;  // by height, in block order; no empties
};

// The history after the block at `height`, given the one after the blocks below it.
std::shared_ptr<const PoolShareHistory> carry_pool_share_history(
    std::shared_ptr<const PoolShareHistory> history, const chain::Block& block, uint32_t height,
    const config::Config& config);

// index_pool_share_window for the chain whose history of shares is `history`, when it holds
// what the window needs (else nothing, and the caller scans the blocks).
std::optional<PoolShareIndex> index_pool_share_window(const config::Config& config,
                                                      const PoolShareHistory& history,
                                                      uint32_t next_height);

}  // namespace orv::protocols
