/*
 * Parses integers and hexadecimal, validates, repairs and trims UTF-8, and renders characters for
 * error texts. The integer readers share one template, and the signed reader handles the minus
 * sign itself before calling it. Validation and lossy conversion share one strict sequence check,
 * while trimming uses a separate decoder from either end. The trimming functions return views into
 * the caller's text, which must outlive them. Nothing here keeps state between calls.
 */
#include "util/text.h"

#include <cstring>

#include <fmt/format.h>

#include <limits>

namespace orv {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes the code point starting at text[i]; returns its byte length, 0 when invalid.
size_t decode_utf8_at(std::string_view text, size_t i, char32_t& out) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) { out = c0; return 1; }
  size_t len = (c0 & 0xE0) == 0xC0 ? 2 : (c0 & 0xF0) == 0xE0 ? 3 : (c0 & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  // The shift leaves the payload bits of the lead byte: for E2 80 A8 the mask is 0x0F and gives 2,
  // and two rounds of six more bits make U+2028.
  char32_t cp = c0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  out = cp;
  return len;
}

namespace {

// Byte length of the white-space code point ending at text[end-1], 0 when none.
size_t white_space_len_before(std::string_view text, size_t end) {
  // Tries the shortest length first: a continuation byte cannot start a sequence, so decoding
  // fails until `len` reaches back to the lead byte. Three bytes are enough because the highest
  // white-space code point, U+3000, takes three.
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    char32_t cp = 0;
    if (decode_utf8_at(text, end - len, cp) == len) return is_unicode_white_space(cp) ? len : 0;
  }
  return 0;
}

// Reads left to right and returns the first failure, so "300x" as uint8_t reports overflow, not a
// bad digit. A lone "+" is an invalid digit, not an empty string, and leading zeros are accepted.
template <typename T>
Result<T> parse_unsigned(std::string_view text, unsigned radix) {
  if (text.empty()) return Error(std::string(kIntEmpty));
  if (text[0] == '+') {
    text.remove_prefix(1);
    if (text.empty()) return Error(std::string(kIntInvalidDigit));
  }
  T value = 0;
  for (char ch : text) {
    unsigned d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (ch >= 'a' && ch <= 'z') d = ch - 'a' + 10;
    else if (ch >= 'A' && ch <= 'Z') d = ch - 'A' + 10;
    else return Error(std::string(kIntInvalidDigit));
    // Letters up to 'z' get this far, so the radix decides: 'a' is 10, valid in radix 16 and
    // refused in radix 10. For uint8_t, "256" passes the multiplication with 250 and overflows on
    // adding 6.
    if (d >= radix) return Error(std::string(kIntInvalidDigit));
    // Checked without a division per digit, which every amount of a block paid for.
    if (__builtin_mul_overflow(value, static_cast<T>(radix), &value) ||
        __builtin_add_overflow(value, static_cast<T>(d), &value))
      return Error(std::string(kIntPosOverflow));
  }
  return value;
}

}  // namespace

namespace {

// At bytes[i] (i < n, bytes[i] >= 0x80): the length of the well-formed sequence there, or 0
// with `*bad` set to the length of its longest well-formed beginning (at least 1), which a
// lossy reader replaces with one U+FFFD.
size_t utf8_sequence_at(const unsigned char* bytes, size_t n, size_t i, size_t* bad) {
  const unsigned char b = bytes[i];
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only start overlong forms of ASCII, so they end in the last branch, together
  // with stray continuation bytes and F5 to FF.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  for (size_t k = 1; k < len; ++k) {
    // A sequence cut short by the end of the text fails here as well. The bytes before `k` did
    // fit, so `k` is the length to replace: E2 82 41 gives 2, and ED A0 80 gives 1.
    const bool fits = i + k < n && (k == 1 ? bytes[i + k] >= lo && bytes[i + k] <= hi
                                           : (bytes[i + k] & 0xC0) == 0x80);
    if (!fits) {
      *bad = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

std::optional<size_t> invalid_utf8_offset(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Text is mostly ASCII: step over it eight bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, bytes + i, 8);
      // The mask tests the top bit of all eight bytes at once, in either byte order. On a hit `i`
      // stays put, and the code below walks single bytes up to the non-ASCII one.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 0;
    const size_t len = utf8_sequence_at(bytes, n, i, &bad);
    if (len == 0) return i;
    i += len;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !invalid_utf8_offset(text); }

std::string to_utf8_lossy(std::string_view bytes_in) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(bytes_in.data());
  const size_t n = bytes_in.size();
  std::string out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    if (bytes[i] < 0x80) {
      out += static_cast<char>(bytes[i++]);
      continue;
    }
    size_t bad = 0;
    const size_t len = utf8_sequence_at(bytes, n, i, &bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // `bad` is at least 1, so the loop advances even on garbage; the bytes FF FF become two
      // U+FFFD.
      i += bad;
    } else {
      out.append(bytes_in.substr(i, len));
      i += len;
    }
  }
  return out;
}

// The range picks the shortest form, and each continuation byte carries six bits: U+20AC becomes
// E2 82 AC. Callers pass code points up to U+10FFFF; the range is not checked.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim_white_space_start(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    size_t len = decode_utf8_at(text, i, cp);
    if (len == 0 || !is_unicode_white_space(cp)) break;
    i += len;
  }
  return text.substr(i);
}

std::string_view trim_white_space_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    size_t len = white_space_len_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(0, end);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

Result<uint8_t> parse_u8(std::string_view text, unsigned radix) {
  return parse_unsigned<uint8_t>(text, radix);
}
Result<uint16_t> parse_u16(std::string_view text, unsigned radix) {
  return parse_unsigned<uint16_t>(text, radix);
}
Result<uint32_t> parse_u32(std::string_view text, unsigned radix) {
  return parse_unsigned<uint32_t>(text, radix);
}
Result<uint64_t> parse_u64(std::string_view text, unsigned radix) {
  return parse_unsigned<uint64_t>(text, radix);
}
Result<u128> parse_u128(std::string_view text, unsigned radix) {
  return parse_unsigned<u128>(text, radix);
}

Result<int64_t> parse_i64(std::string_view text, unsigned radix) {
  if (text.empty()) return Error(std::string(kIntEmpty));
  bool negative = text[0] == '-';
  if (!negative) {
    auto r = parse_unsigned<uint64_t>(text, radix);
    if (!r) return std::move(r).error();
    if (*r > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return Error(std::string(kIntPosOverflow));
    return static_cast<int64_t>(*r);
  }
  text.remove_prefix(1);
  // The unsigned reader would accept a '+' and would report an empty rest as an empty string, so
  // "-+5" and "-" are refused here as invalid digits.
  if (text.empty() || text[0] == '+') return Error(std::string(kIntInvalidDigit));
  auto r = parse_unsigned<uint64_t>(text, radix);
  if (!r) {
    if (r.error().message() == kIntPosOverflow) return Error(std::string(kIntNegOverflow));
    return std::move(r).error();
  }
  // The limit is 2^63, one more than the largest int64_t, because the negative range reaches one
  // further.
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
  if (*r > limit) return Error(std::string(kIntNegOverflow));
  // Unsigned subtraction wraps without overflow: 5 becomes 2^64 - 5, which converts to -5, and
  // 2^63 becomes the smallest int64_t.
  return static_cast<int64_t>(0 - *r);
}

std::string u128_to_string(u128 value) {
  if (value == 0) return "0";
  // The largest u128 has 39 digits. They come out last digit first, so the buffer fills from its
  // end.
  char buf[40];
  size_t pos = sizeof buf;
  while (value != 0) {
    buf[--pos] = static_cast<char>('0' + static_cast<unsigned>(value % 10));
    value /= 10;
  }
  return std::string(buf + pos, sizeof buf - pos);
}

char* hex_encode_to(const uint8_t* data, size_t size, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < size; ++i) {
    *out++ = kDigits[data[i] >> 4];
    *out++ = kDigits[data[i] & 0x0F];
  }
  return out;
}

std::string hex_encode(const uint8_t* data, size_t size) {
  std::string out(size * 2, '\0');
  hex_encode_to(data, size, out.data());
  return out;
}

void append_control_escaped(std::string& out, unsigned char c) {
  switch (c) {
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\u{{{:x}}}", c);
      } else {
        // Bytes from 0x80 up pass unchanged, so UTF-8 text fed byte by byte keeps its characters.
        out += static_cast<char>(c);
      }
  }
}

std::string quote_char(char32_t c) {
  switch (c) {
    case '\0': return "'\\0'";
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return fmt::format("'\\u{{{:x}}}'", static_cast<uint32_t>(c));
  std::string out = "'";
  append_utf8(out, c);
  out += '\'';
  return out;
}

std::string hex_invalid_character_text(unsigned char c, size_t position) {
  // The decoder works on bytes, so a byte above 0x7F is shown as the code point of that value.
  return fmt::format("Invalid character {} at position {}", quote_char(c), position);
}

Result<std::vector<uint8_t>> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return Error(std::string(kHexOddLength));
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit_value(static_cast<unsigned char>(text[i]));
    // The high digit is checked before the low one, so the error names the leftmost bad character:
    // "zz" fails at position 0.
    if (hi < 0) return Error(hex_invalid_character_text(static_cast<unsigned char>(text[i]), i));
    int lo = hex_digit_value(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0)
      return Error(hex_invalid_character_text(static_cast<unsigned char>(text[i + 1]), i + 1));
    out[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace orv
