#pragma once
// The VUK public-sale purchase marker.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/text.h"

namespace orv::protocols {

// "VUKSWAP1|sale-buy|v1|buyer|listing id|units|price atoms|protocol fee atoms"
struct VukSaleBuyMarker {
  std::string buyer;  // canonical address text
  uint32_t listing_id = 0;
  u128 units = 0;
  uint64_t price_atoms = 0;
  uint64_t protocol_fee_atoms = 0;
  // Where the marker stands in its transaction; the decoder of a lone script leaves them 0.
  uint64_t output_index = 0;
  uint64_t output_value = 0;
  friend bool operator==(const VukSaleBuyMarker&, const VukSaleBuyMarker&) = default;
};

std::optional<VukSaleBuyMarker> decode_vuk_sale_buy_marker(std::span<const uint8_t> script,
                                                           std::string_view address_prefix);

}  // namespace orv::protocols
