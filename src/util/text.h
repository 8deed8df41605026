#pragma once
// Text helpers shared by every reader of outside input: integer and hexadecimal parsing
// with the system's standard error texts, Unicode white-space trimming and u128 decimals.

#include <array>
#include <cstdint>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orv {

using u128 = unsigned __int128;

// The standard texts of the integer and hexadecimal readers; callers pass them on unchanged.
inline constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
inline constexpr std::string_view kIntInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kIntPosOverflow = "number too large to fit in target type";
inline constexpr std::string_view kIntNegOverflow = "number too small to fit in target type";
inline constexpr std::string_view kHexOddLength = "Odd number of digits";

// The code point starting at text[i] (i < size) into `out`; its byte length, 0 when invalid.
size_t decode_utf8_at(std::string_view text, size_t i, char32_t& out);
// True for a code point with the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// Removes Unicode White_Space from both ends of UTF-8 text (invalid UTF-8 bytes are kept).
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// Integer readers: digits in the radix with one optional leading '+' ('-' too for signed
// types); no trimming, no other characters. Radix 2..36.
Result<uint8_t> parse_u8(std::string_view text, unsigned radix = 10);
Result<uint16_t> parse_u16(std::string_view text, unsigned radix = 10);
Result<uint32_t> parse_u32(std::string_view text, unsigned radix = 10);
Result<uint64_t> parse_u64(std::string_view text, unsigned radix = 10);
Result<u128> parse_u128(std::string_view text, unsigned radix = 10);
Result<int64_t> parse_i64(std::string_view text, unsigned radix = 10);

std::string u128_to_string(u128 value);

// Every stored hash and key passes through the digit test; a table keeps random digits from
// costing a mispredicted branch each, and inlining keeps it in the readers' loops.
inline constexpr std::array<int8_t, 256> kHexDigitValues = [] {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<int8_t>(c - 'A' + 10);
  return table;
}();

// Value of a hexadecimal digit (either case), -1 for any other byte.
inline int hex_digit_value(unsigned char c) { return kHexDigitValues[c]; }

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points
// beyond U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// Where the first ill-formed sequence starts, or nullopt for well-formed UTF-8.
std::optional<size_t> invalid_utf8_offset(std::string_view bytes);
// The bytes as UTF-8 text, each ill-formed sequence (its longest well-formed beginning, or
// one byte) replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of code point `c`.
void append_utf8(std::string& out, char32_t c);

// Lowercase hexadecimal of the bytes.
std::string hex_encode(const uint8_t* data, size_t size);
// The same into `out`, which has room for 2 * size characters; returns the end.
char* hex_encode_to(const uint8_t* data, size_t size, char* out);
inline std::string hex_encode(const std::vector<uint8_t>& bytes) {
  return hex_encode(bytes.data(), bytes.size());
}
template <size_t N>
std::string hex_encode(const uint8_t (&bytes)[N]) {
  return hex_encode(bytes, N);
}
// Decodes hexadecimal text (either case). Fails with "Odd number of digits" before looking
// at any character, then with "Invalid character 'c' at position N" for the first bad one.
Result<std::vector<uint8_t>> hex_decode(std::string_view text);
// The invalid-character text for byte `c` at zero-based `position`.
std::string hex_invalid_character_text(unsigned char c, size_t position);
// Appends byte `c` as the error texts show it inside a string: "\n", "\r" and "\t" for those,
// "\u{1b}" for any other control byte and DEL, the byte itself otherwise.
void append_control_escaped(std::string& out, unsigned char c);
// A character quoted the way the error texts show it: 'x', '\n', '\u{7f}'.
std::string quote_char(char32_t c);

}  // namespace orv
