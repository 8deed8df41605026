#pragma once
// Every marker script is framed "TAG|...", and each decoder reads only scripts framed with its
// own tag, so the bytes before a script's first "|" name the one decoder family that can read
// it. Reading them first spares a transaction's outputs the decoders of every other protocol.

#include <cstdint>
#include <span>
#include <string_view>

namespace orv::protocols {

// The longest tag any protocol frames its markers with ("POOLCOMMISSION1").
inline constexpr size_t kLongestMarkerTag = 15;

// The bytes before the script's first "|", or empty when there is none within the length of
// the longest tag (no decoder reads such a script).
inline std::string_view marker_tag(std::span<const uint8_t> script) {
  // Over so few bytes a plain loop costs less than a call out.
  const size_t n = script.size() < kLongestMarkerTag + 1 ? script.size() : kLongestMarkerTag + 1;
  for (size_t i = 0; i < n; ++i) {
    if (script[i] == '|') return {reinterpret_cast<const char*>(script.data()), i};
  }
  return {};
}

}  // namespace orv::protocols
