#pragma once
// The desktop program's text forms of hash rates, identifiers, amounts and the difficulty
// health; pure, callable from any thread.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "util/text.h"

namespace orv::desktop {

std::string format_hash_rate(double hashes_per_second);
// Texts of 19 bytes or more become their first 10 bytes, "..." and their last 8 (the cuts
// never split a UTF-8 character).
std::string shorten_middle(std::string_view text);
std::string shorten_middle_trimmed(std::string_view text);
std::string format_u128_grouped(u128 n);
std::string format_enj_amount(u128 units);
// "invalid amount" above the maximum money supply, never a plausible "0 ORV".
std::string format_orv_amount_with_ticker(uint64_t atoms);
std::string format_signed_orv_amount_with_ticker(__int128 delta);
std::string format_daa_telemetry(uint32_t target, uint32_t avg10, uint32_t avg20);
// "background-sync", "mining-wait" or nothing.
std::optional<std::string_view> status_group_key(std::string_view status);

// ASCII letters lowered, all other bytes kept.
std::string ascii_lower(std::string_view text);
// Whether any of the phrases occurs in the text.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases);

}  // namespace orv::desktop
