/*
 * Converts between address text and an Address. Parsing cuts the text at the separator, decodes
 * the digits into one buffer and compares its tail with a checksum recomputed from prefix and
 * payload; formatting appends the same parts in the same order. Formatting checks nothing, so only
 * a non-empty prefix of a to z gives text that parses back.
 */
#include "records/address.h"

#include <cstring>

#include "util/text.h"

namespace orv::chain {
namespace {

// Two digits per byte: (20 payload bytes + 4 checksum bytes) * 2 = 48.
constexpr size_t kAddressDataDigits = 48;


}  // namespace

AddressChecksum address_checksum(std::string_view prefix, const Hash20& payload) {
  std::vector<uint8_t> preimage(prefix.begin(), prefix.end());
  preimage.insert(preimage.end(), payload.begin(), payload.end());
  Hash32 digest = double_sha256(preimage);
  AddressChecksum out;
  std::memcpy(out.data(), digest.data(), out.size());
  return out;
}

Result<Address> parse_address(std::string_view text) {
  std::string_view t = trim_white_space(text);
  // The first '1' has to be the separator: the prefix holds letters only, while the digits after
  // it may contain more ones.
  size_t sep = t.find('1');
  if (sep == std::string_view::npos) return Error("address missing separator");
  std::string_view prefix = t.substr(0, sep);
  std::string_view data = t.substr(sep + 1);
  if (prefix.empty() || data.size() != kAddressDataDigits) return Error("invalid address format");
  for (char c : prefix) {
    if (c < 'a' || c > 'z') return Error("invalid address format");
  }
  uint8_t bytes[kAddressDataDigits / 2];
  for (size_t i = 0; i < kAddressDataDigits; ++i) {
    int v = hex_digit_value(static_cast<unsigned char>(data[i]));
    if (v < 0) return Error(hex_invalid_character_text(static_cast<unsigned char>(data[i]), i));
    if (i % 2 == 0) {
      // The high digit assigns the whole byte and so initializes it; the low digit is merged in
      // after. "a7" gives 0xA0, then 0xA7.
      bytes[i / 2] = static_cast<uint8_t>(v << 4);
    } else {
      bytes[i / 2] |= static_cast<uint8_t>(v);
    }
  }
  Address address;
  address.hrp = std::string(prefix);
  std::memcpy(address.payload.data(), bytes, address.payload.size());
  AddressChecksum expected = address_checksum(prefix, address.payload);
  if (std::memcmp(expected.data(), bytes + 20, expected.size()) != 0)
    return Error("invalid address checksum");
  return address;
}

Result<Address> parse_address_with_prefix(std::string_view text, std::string_view prefix) {
  ORV_ASSIGN_OR_RETURN(Address address, parse_address(text));
  if (address.hrp != prefix) return Error("address prefix mismatch");
  return address;
}

void format_address(const Address& address, std::string& out) {
  out += address.hrp;
  out += '1';
  out += hex_encode(address.payload.data(), address.payload.size());
  AddressChecksum checksum = address_checksum(address.hrp, address.payload);
  out += hex_encode(checksum.data(), checksum.size());
}

std::string address_to_string(const Address& address) {
  std::string out;
  format_address(address, out);
  return out;
}

}  // namespace orv::chain
