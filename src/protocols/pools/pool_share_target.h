#pragma once
// The pool share target as configured (`pools.share_target_bits`).

#include <cstdint>
#include <string_view>

#include "util/result.h"

namespace orv::protocols {

// A 32-bit compact target, read exactly like the other numeric texts of the configuration.
Result<uint32_t> parse_share_target_bits(std::string_view text);

}  // namespace orv::protocols
