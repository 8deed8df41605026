#pragma once
// Small number routines of the wallet views: grouped integers, 18-decimal fixed point for the
// second asset's value in ENJ, the configured default fee as ORV text, and the Zoviz claim
// count check of the Send form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"
#include "util/text.h"

namespace orv::desktop {

// 1234567 -> "1,234,567".
std::string format_u64_grouped(uint64_t n);
// The first token of the text, trailing "/VUK" and "ENJ" removed, "," removed: digits with at
// most 18 decimals, times 10^18; none for anything else or past 128 bits.
std::optional<u128> parse_decimal18(std::string_view text);
// The ENJ value of an amount at a price (both 18-decimal texts), saturating at 128 bits;
// "0 ENJ" when either does not parse or is zero.
std::string multiply_decimal18(std::string_view amount, std::string_view price);
// The node configuration's minimum relay fee as ORV text; none when the configuration does
// not load or the fee is past the money supply.
std::optional<std::string> format_default_fee_text(std::string_view config_path);
// The fee a window starts with when its field is empty or "0": the configured one, or
// "0.00001" when the configuration does not load.
std::string default_fee_text(std::string_view config_path);
// Trimmed, the text is empty or exactly "0".
bool empty_or_zero(std::string_view text);
// The number of claims of a Zoviz v1 vault, or the form's error text.
Result<std::string> compute_blast_claim_count(std::string_view total, std::string_view per_claim);

}  // namespace orv::desktop
