#pragma once
// The texts and small figures every explorer view writes the same way.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "records/hashing.h"

namespace orv::explorer {

// Coin text up to the most money there can be; above it the plain atom count, so that a value
// no chain should hold is still shown rather than refused.
std::string orv_amount_text(uint64_t atoms);

// Tip height (blocks - 1, 0 without blocks) minus `height` (0 when below) plus one, at most
// the largest 32-bit value.
uint32_t confirmations_at(size_t block_count, uint32_t height);

// The address of `key_hash` under the configured prefix.
std::string address_text(const config::Config& config, const chain::Hash20& key_hash);

// True for exactly 64 lowercase hexadecimal digits: the only texts a hash or txid is shown
// as, so the only ones a lookup can match.
bool is_hash_text(std::string_view text);

// An optional "+" and one or more decimal digits that fit 64 bits, nothing else.
std::optional<uint64_t> parse_decimal_u64(std::string_view text);

// `a + b`, at most the largest 64-bit value.
uint64_t saturating_add(uint64_t a, uint64_t b);

}  // namespace orv::explorer
