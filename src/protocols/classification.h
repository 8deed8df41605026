#pragma once
// The marker class of a transaction: the first member of the transaction ordering key.

#include <cstdint>
#include <span>

#include "config/config.h"
#include "records/records.h"

namespace orv::protocols {

using MarkerClass = uint8_t;

inline constexpr MarkerClass kMarkerClassPoolShare = 0;
inline constexpr MarkerClass kMarkerClassVukSaleBuy = 1;
inline constexpr MarkerClass kMarkerClassInfusion = 2;
inline constexpr MarkerClass kMarkerClassOtherVuk = 3;
inline constexpr MarkerClass kMarkerClassZovizClaim = 4;
inline constexpr MarkerClass kMarkerClassLibrary = 5;
inline constexpr MarkerClass kMarkerClassNone = 16;

// The first matching class in the order of the constants above; never fails.
MarkerClass classify_marker_transaction(const config::Config& config, const chain::Transaction& tx);

// True when an output script decodes as the marker of some protocol (pool actions, VUK
// transfers, conversions, infusions, sale purchases, ONS, Library, governance, Zoviz vaults):
// an output whose value its protocol fixes, however small.
bool is_protocol_marker_script(const config::Config& config, std::span<const uint8_t> script);

}  // namespace orv::protocols
