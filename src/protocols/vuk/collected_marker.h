#pragma once
// A decoded VUK-side marker with the place and value of its output in its transaction.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "records/records.h"

namespace orv::protocols {

template <typename Marker>
struct CollectedMarker {
  Marker marker;
  uint64_t output_index = 0;  // counting every output
  uint64_t output_value = 0;  // atoms
  friend bool operator==(const CollectedMarker&, const CollectedMarker&) = default;
};

// Every output that `decode` (script, address prefix -> optional marker) reads, in order.
template <typename Marker, typename Decode>
std::vector<CollectedMarker<Marker>> collect_markers(std::span<const chain::TxOut> outputs,
                                                     std::string_view address_prefix,
                                                     Decode decode) {
  std::vector<CollectedMarker<Marker>> markers;
  for (size_t i = 0; i < outputs.size(); ++i) {
    std::optional<Marker> marker = decode(outputs[i].script_pubkey, address_prefix);
    if (marker) markers.push_back({std::move(*marker), i, outputs[i].value});
  }
  return markers;
}

}  // namespace orv::protocols
