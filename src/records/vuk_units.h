#pragma once
// Amounts of the second asset as written in configuration and commands: decimal counts of
// base units (10^18 to one VUK), which exceed 64 bits.

#include <string_view>

#include "util/result.h"
#include "util/text.h"

namespace orv::protocols {

// White space trimmed, an optional leading "+", decimal digits that fit 128 bits. Empty text
// or a leading "-" fails with "invalid VUK units"; otherwise the standard integer texts.
Result<u128> parse_vuk_units(std::string_view text);

}  // namespace orv::protocols
