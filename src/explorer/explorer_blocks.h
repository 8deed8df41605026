#pragma once
// The short description of one block that the block list and the summary show.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "records/records.h"

namespace orv::explorer {

nlohmann::json block_summary_json(std::string_view address_prefix, const chain::Block& block,
                                  uint32_t height);

// The pool id after "POOLBLOCK1|" in the first input script of the first transaction: the
// bytes after the tag must be UTF-8 and begin with exactly 64 hexadecimal digits.
std::optional<chain::Hash32> coinbase_pool_block_id(std::span<const chain::Transaction> txs);

}  // namespace orv::explorer
