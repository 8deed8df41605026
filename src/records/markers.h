#pragma once
// The frame shared by every marker: "TAG|field|field..." as UTF-8 text in a script, and the
// field readers the protocol decoders have in common. Decoders report nothing: a script that
// does not decode is simply no action of that protocol.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/text.h"

namespace orv::protocols {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool is_valid_utf8(std::span<const uint8_t> bytes);

// The pieces of a marker script: it must begin with `tag` and "|" and be valid UTF-8 as a
// whole; it is then split at every "|" without trimming (pieces[0] == tag). Nothing when the
// script is not framed as a marker of this tag. The views point into `script`.
std::optional<std::vector<std::string_view>> split_marker(std::span<const uint8_t> script,
                                                          std::string_view tag);

// Decimal fields are read raw: an optional "+" and ASCII digits that fit the width.
std::optional<uint32_t> marker_u32(std::string_view field);
std::optional<uint64_t> marker_u64(std::string_view field);
std::optional<u128> marker_u128(std::string_view field);

// ASCII letters upper-cased; every other byte kept.
std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);

// True when any character is outside 0-9, a-f, A-F (false for an empty text).
bool has_non_hex_char(std::string_view text);

// A plain text field: trimmed, then at most `maximum_bytes` bytes, only printable ASCII
// (0x20 to 0x7E) and no "|", checked in that order; `label` names the field in the errors.
// An empty text is accepted.
Result<std::string> parse_marker_text_field(std::string_view text, uint64_t maximum_bytes,
                                            std::string_view label);

// A 64-digit id: trimmed, lower-cased, exactly 64 hexadecimal digits; else
// "invalid Library <label> id".
Result<std::string> parse_hex64_id(std::string_view text, std::string_view label);

// The text of a script, for scripts already known to be valid UTF-8.
inline std::string_view script_text(std::span<const uint8_t> script) {
  return {reinterpret_cast<const char*>(script.data()), script.size()};
}

}  // namespace orv::protocols
