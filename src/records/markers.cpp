/*
 * Splits marker scripts into fields and reads the kinds of field that decoders share. A script
 * passes through split_marker first, and the resulting views go to the number, text and id
 * readers. The views own nothing and are valid only as long as the script's bytes, whereas the
 * text and id readers return strings of their own.
 */
#include "records/markers.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "util/text.h"

namespace orv::protocols {

bool is_valid_utf8(std::span<const uint8_t> bytes) {
  // The qualification matters: unqualified, the name would find this function instead of the text
  // helper.
  return orv::is_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::string_view>> split_marker(std::span<const uint8_t> script,
                                                          std::string_view tag) {
  // Room for the tag and one bar is required up front; the reads of script[0] and
  // script[tag.size()] below rely on it.
  if (script.size() < tag.size() + 1) return std::nullopt;
  // Most scripts are no marker at all, and differ from the tag at once.
  if (!tag.empty() && script[0] != static_cast<uint8_t>(tag[0])) return std::nullopt;
  if (std::memcmp(script.data(), tag.data(), tag.size()) != 0 || script[tag.size()] != '|') {
    return std::nullopt;
  }
  // Scans the whole script, so it comes after the cheap tests. Cutting at '|' cannot split a
  // character, as multi-byte UTF-8 uses only bytes from 0x80 up.
  if (!is_valid_utf8(script)) return std::nullopt;
  const std::string_view text = script_text(script);
  // One allocation per marker: the fields are counted before they are cut.
  std::vector<std::string_view> pieces;
  // Bars plus one: "TAG|a||b" has three bars and gives "TAG", "a", "" and "b".
  pieces.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '|')) + 1);
  size_t start = 0;
  while (true) {
    const size_t bar = text.find('|', start);
    if (bar == std::string_view::npos) {
      // After a trailing bar `start` equals the text's size, which substr allows; the last piece
      // is then empty.
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
  return pieces;
}

// Like the two wider readers below, drops the parser's error text and reports only that there is
// no value.
std::optional<uint32_t> marker_u32(std::string_view field) {
  auto r = parse_u32(field);
  if (!r.ok()) return std::nullopt;
  return r.value();
}

std::optional<uint64_t> marker_u64(std::string_view field) {
  auto r = parse_u64(field);
  if (!r.ok()) return std::nullopt;
  return r.value();
}

std::optional<u128> marker_u128(std::string_view field) {
  auto r = parse_u128(field);
  if (!r.ok()) return std::nullopt;
  return r.value();
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  // Explicit ranges keep the result independent of the locale and leave the bytes of multi-byte
  // characters alone.
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has_non_hex_char(std::string_view text) {
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return true;
  }
  return false;
}

Result<std::string> parse_marker_text_field(std::string_view text, uint64_t maximum_bytes,
                                            std::string_view label) {
  const std::string_view trimmed = trim_white_space(text);
  // Measured after trimming, so surrounding white space does not count towards the limit; exactly
  // `maximum_bytes` is accepted.
  if (trimmed.size() > maximum_bytes) {
    return Error(fmt::format("{} too long; max {} bytes", label, maximum_bytes));
  }
  for (char c : trimmed) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) {
      return Error(fmt::format("{} must be printable ASCII in v1", label));
    }
  }
  if (trimmed.find('|') != std::string_view::npos) {
    return Error(fmt::format("{} cannot contain pipe characters", label));
  }
  return std::string(trimmed);
}

Result<std::string> parse_hex64_id(std::string_view text, std::string_view label) {
  // Lower-casing gives one spelling per id, so ids written in different case compare equal as
  // strings.
  std::string id = ascii_lower(trim_white_space(text));
  if (id.size() != 64 || has_non_hex_char(id)) {
    return Error("invalid Library " + std::string(label) + " id");
  }
  return id;
}

}  // namespace orv::protocols
