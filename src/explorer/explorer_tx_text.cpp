/*
 * Small helpers that the explorer views share for writing amounts, addresses and confirmation
 * counts and for checking request text; they hold no state, and out-of-range sums are capped, not
 * wrapped.
 */
#include "explorer/explorer_tx_text.h"

#include <limits>

#include "records/address.h"
#include "records/amount.h"
#include "util/text.h"

namespace orv::explorer {

std::string orv_amount_text(uint64_t atoms) {
  return atoms <= chain::kMaxMoney ? chain::format_orv_amount(atoms) : std::to_string(atoms);
}

uint32_t confirmations_at(size_t block_count, uint32_t height) {
  const uint32_t tip = block_count == 0 ? 0 : static_cast<uint32_t>(block_count - 1);
  const uint32_t behind = tip >= height ? tip - height : 0;
  // Adding one to the largest value would wrap to 0. With 10 blocks, height 7 is 2 behind tip 9
  // and has 3 confirmations.
  return behind == std::numeric_limits<uint32_t>::max() ? behind : behind + 1;
}

std::string address_text(const config::Config& config, const chain::Hash20& key_hash) {
  return chain::address_to_string(chain::Address{config.network.address_prefix, key_hash});
}

bool is_hash_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
  auto value = parse_u64(text, 10);
  if (!value.ok()) return std::nullopt;
  return *value;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Compares with the room left above b, because a + b could already have wrapped before a test.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace orv::explorer
