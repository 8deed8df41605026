#pragma once
// The share index of the recent blocks that the share rules (pool_validation.h) are judged
// against.

#include <cstdint>
#include <span>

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


}  // namespace orv::protocols
