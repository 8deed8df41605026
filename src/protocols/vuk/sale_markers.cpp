#include "protocols/vuk/sale_markers.h"

#include "records/address.h"
#include "records/markers.h"

namespace orv::protocols {

std::optional<VukSaleBuyMarker> decode_vuk_sale_buy_marker(std::span<const uint8_t> script,
                                                           std::string_view address_prefix) {
  auto pieces = split_marker(script, "VUKSWAP1");
  if (!pieces || pieces->size() != 8) return std::nullopt;
  const auto& p = *pieces;
  if (p[1] != "sale-buy" || p[2] != "v1") return std::nullopt;
  auto buyer = chain::parse_address_with_prefix(p[3], address_prefix);
  if (!buyer.ok()) return std::nullopt;
  const auto listing = marker_u32(p[4]);
  const auto units = marker_u128(p[5]);
  const auto price = marker_u64(p[6]);
  const auto fee = marker_u64(p[7]);
  if (!listing || !units || !price || !fee) return std::nullopt;
  VukSaleBuyMarker marker;
  marker.buyer = chain::address_to_string(buyer.value());
  marker.listing_id = *listing;
  marker.units = *units;
  marker.price_atoms = *price;
  marker.protocol_fee_atoms = *fee;
  return marker;
}

}  // namespace orv::protocols
