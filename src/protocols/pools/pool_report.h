#pragma once
// How one registered pool is shown to users: its members with the miners active in the
// recent share window, and the configured share target in its canonical text.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protocols/pools/pool_context.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::protocols {

// Shares of `pool_id` per miner address text in the blocks of heights max(payout − window, 1)
// up to payout − 1 that exist, coinbases left out. The blocks were validated when connected;
// their shares are counted as they are.
std::map<std::string, uint64_t> pool_window_share_counts(uint32_t window,
                                                         const std::vector<chain::Block>& blocks,
                                                         uint32_t payout_height,
                                                         const chain::Hash32& pool_id);

// The pool as a key-sorted object, its window the one below the next block.
nlohmann::json pool_info_json(uint32_t share_window_blocks, const std::vector<chain::Block>& blocks,
                              const PoolEntry& pool);

// "0x" and eight lowercase hexadecimal digits of the compact target the text names.
Result<std::string> format_share_target_bits(std::string_view text);

}  // namespace orv::protocols
