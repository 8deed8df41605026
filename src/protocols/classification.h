#pragma once
// The marker class of a transaction: the first member of the transaction ordering key.

#include <cstdint>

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

}  // namespace orv::protocols
