#pragma once
// RIDIZA1 markers: infuse VUK into ORV, melt ORV back into VUK.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocols/vuk/collected_marker.h"
#include "records/records.h"

#include "util/text.h"

namespace orv::protocols {

// "RIDIZA1|infuse-vuk|v1|source|units"
struct InfuseMarker {
  std::string source;  // canonical address text
  u128 units = 0;
  friend bool operator==(const InfuseMarker&, const InfuseMarker&) = default;
};

// "RIDIZA1|melt-orv|v1|source|atoms|minimum units"
struct MeltMarker {
  std::string source;  // canonical address text
  uint64_t atoms = 0;
  u128 minimum_units = 0;
  friend bool operator==(const MeltMarker&, const MeltMarker&) = default;
};

using InfusionMarker = std::variant<InfuseMarker, MeltMarker>;

std::optional<InfusionMarker> decode_infusion_marker(std::span<const uint8_t> script,
                                                     std::string_view address_prefix);

using CollectedInfusionMarker = CollectedMarker<InfusionMarker>;

// Every output that decodes, in output order.
std::vector<CollectedInfusionMarker> collect_infusion_markers(
    std::span<const chain::TxOut> outputs, std::string_view address_prefix);

}  // namespace orv::protocols
