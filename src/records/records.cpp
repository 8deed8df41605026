#include "records/records.h"

#include "util/text.h"

namespace orv::chain {

Result<Hash32> parse_hash32_hex(std::string_view text) {
  std::string_view t = trim_white_space(text);
  if (t.size() != 64) {
    // Any other length fails; the decoder supplies the odd-length and bad-character texts,
    // which take precedence over the length.
    auto decoded = hex_decode(t);
    if (!decoded.ok()) return std::move(decoded).error();
    return Error("expected 32-byte hash");
  }
  Hash32 out;
  for (size_t i = 0; i < 64; i += 2) {
    int hi = hex_digit_value(static_cast<unsigned char>(t[i]));
    if (hi < 0) return Error(hex_invalid_character_text(static_cast<unsigned char>(t[i]), i));
    int lo = hex_digit_value(static_cast<unsigned char>(t[i + 1]));
    if (lo < 0)
      return Error(hex_invalid_character_text(static_cast<unsigned char>(t[i + 1]), i + 1));
    out[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return out;
}

std::string hash32_to_hex(const Hash32& hash) { return hex_encode(hash.data(), hash.size()); }

}  // namespace orv::chain
