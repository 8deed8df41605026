#pragma once
// Addresses: prefix, "1", then 48 hexadecimal digits of the 20-byte public-key hash and a
// 4-byte checksum. The prefix is passed in by the caller (the network's address_prefix).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/amount.h"
#include "records/hashing.h"
#include "util/result.h"

namespace orv::chain {

struct Address {
  // Lowercase letters a-z, as written.
  std::string hrp;
  Hash20 payload{};
  friend bool operator==(const Address&, const Address&) = default;
};

using AddressChecksum = std::array<uint8_t, 4>;

// First 4 bytes of the double SHA-256 of the prefix bytes followed by the payload.
AddressChecksum address_checksum(std::string_view prefix, const Hash20& payload);

// Reads an address of any prefix (white space trimmed, hex digits in either case).
Result<Address> parse_address(std::string_view text);
// `parse_address`, then the prefix must equal `prefix`, else "address prefix mismatch".
Result<Address> parse_address_with_prefix(std::string_view text, std::string_view prefix);

// Appends the printed form (lowercase digits) to `out`.
void format_address(const Address& address, std::string& out);
std::string address_to_string(const Address& address);

}  // namespace orv::chain
