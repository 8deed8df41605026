#pragma once
// ORV amounts as coin text, and the wall-clock seconds used for time stamps.

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orv::chain {

inline constexpr uint64_t kAtomsPerCoin = 100'000'000;
// Fixed limit of the amount reader, independent of the configured `max_money_atoms`.
inline constexpr uint64_t kMaxMoney = 2'100'000'000'000'000;

// Coin text ("1.5", "+2", "5.") to atoms; white space trimmed; at most 8 fraction digits.
Result<uint64_t> parse_amount(std::string_view text);
// Atoms as coin text without sign, grouping or trailing fraction zeros ("0", "1.5").
std::string format_orv_amount(uint64_t atoms);
// Appends `format_orv_amount` text to `out` unchanged.
void write_orv_amount(std::string& out, uint64_t atoms);

// Whole seconds since the Unix epoch from the process wall clock; 0 before 1970.
uint64_t unix_time_now_secs();

}  // namespace orv::chain
