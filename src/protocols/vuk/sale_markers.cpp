/*
 * Decodes the sale-buy marker from output scripts and works out what the configured sale offers:
 * how many listings it has, how much VUK each one holds and what it costs. The decoders check a
 * marker's form only; they never compare it with the sale's settings. The capacity and price
 * functions cut the sale anew through vuk_sale_sizes at each call, so they share no state and need
 * no order of calls, and bad settings come back as an error from each of them.
 */
#include "protocols/vuk/sale_markers.h"

#include <algorithm>

#include "protocols/auth/parsed_address.h"
#include "records/address.h"
#include "records/markers.h"
#include "protocols/vuk/vuk_setting_units.h"
#include "records/vuk_units.h"

namespace orv::protocols {
namespace {

struct VukSaleSizes {
  u128 total = 0;
  u128 batch = 0;
  // Listings, with a shorter last one counted as a whole.
  uint32_t count = 0;
};

// The configured sale cut into listings; the unit texts are read as set at each call.
Result<VukSaleSizes> vuk_sale_sizes(const config::Config& config) {
  VukSaleSizes sizes;
  ORV_ASSIGN_OR_RETURN(sizes.total, vuk_setting_units(config.vuk_swap.sale_total_units));
  ORV_ASSIGN_OR_RETURN(sizes.batch, vuk_setting_units(config.vuk_swap.sale_batch_units));
  // Refused before the division below, which a zero batch would break.
  if (sizes.batch == 0) return Error("VUK sale batch size is zero");
  // The rounded-up quotient without the sum that could wrap for totals near 2^128.
  const u128 count = sizes.total / sizes.batch + (sizes.total % sizes.batch != 0 ? 1 : 0);
  // Listing ids are 32-bit, so a larger count would be cut short by the cast.
  if (count > 4294967295u) return Error("too many VUK sale batches");
  sizes.count = static_cast<uint32_t>(count);
  return sizes;
}

}  // namespace

std::optional<VukSaleBuyMarker> decode_vuk_sale_buy_marker(std::span<const uint8_t> script,
                                                           std::string_view address_prefix) {
  auto pieces = split_marker(script, "VUKSWAP1");
  // The exact count comes first: it makes the indexing up to p[7] valid and refuses markers with
  // extra fields.
  if (!pieces || pieces->size() != 8) return std::nullopt;
  const auto& p = *pieces;
  if (p[1] != "sale-buy" || p[2] != "v1") return std::nullopt;
  auto buyer = parse_address_with_prefix_remembered(p[3], address_prefix);
  if (!buyer.ok()) return std::nullopt;
  const auto listing = marker_u32(p[4]);
  const auto units = marker_u128(p[5]);
  const auto price = marker_u64(p[6]);
  const auto fee = marker_u64(p[7]);
  // This tests that each number was read, not its value, so it does not itself refuse a 0.
  if (!listing || !units || !price || !fee) return std::nullopt;
  VukSaleBuyMarker marker;
  // The address is written out again from its parsed form, so the marker carries one canonical
  // spelling whatever the script held.
  marker.buyer = address_to_string_remembered(buyer.value());
  marker.listing_id = *listing;
  marker.units = *units;
  marker.price_atoms = *price;
  marker.protocol_fee_atoms = *fee;
  return marker;
}

std::vector<VukSaleBuyMarker> collect_vuk_sale_buy_markers(std::span<const chain::TxOut> outputs,
                                                           std::string_view address_prefix) {
  std::vector<VukSaleBuyMarker> markers;
  for (size_t i = 0; i < outputs.size(); ++i) {
    auto marker = decode_vuk_sale_buy_marker(outputs[i].script_pubkey, address_prefix);
    if (!marker) continue;
    // The index counts all outputs, not just markers: if outputs 0 and 2 decode, the two markers
    // carry 0 and 2.
    marker->output_index = i;
    marker->output_value = outputs[i].value;
    markers.push_back(std::move(*marker));
  }
  return markers;
}

Result<uint32_t> vuk_sale_listing_count(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(const VukSaleSizes sizes, vuk_sale_sizes(config));
  return sizes.count;
}

Result<u128> vuk_sale_listing(const config::Config& config, uint32_t listing_id,
                              uint32_t height) {
  ORV_ASSIGN_OR_RETURN(const VukSaleSizes sizes, vuk_sale_sizes(config));
  if (listing_id >= sizes.count) return Error("invalid VUK sale listing id");
  // The final listings stay unsold on mainnet so that the bootstrap reserve of #16777 cannot
  // be bought out first: a rule of the chain, not a setting.
  if (config.network.name == "mainnet" && height >= kVukSaleReserveLockHeight &&
      listing_id >= sizes.count - std::min(sizes.count, kVukSaleReservedListings)) {
    return u128{0};
  }
  if (listing_id != 0 && sizes.batch > ~static_cast<u128>(0) / listing_id) {
    return Error("VUK sale batch overflow");
  }
  const u128 start = static_cast<u128>(listing_id) * sizes.batch;
  if (start >= sizes.total) return Error("invalid VUK sale listing id");
  // A total of 10 in batches of 4 makes three listings; listing 2 starts at 8 and holds min(4, 2)
  // = 2.
  return std::min(sizes.batch, sizes.total - start);
}

Result<uint64_t> vuk_sale_batch_price(const config::Config& config, uint32_t listing_id) {
  ORV_ASSIGN_OR_RETURN(const VukSaleSizes sizes, vuk_sale_sizes(config));
  if (listing_id >= sizes.count) return Error("invalid VUK sale listing id");
  // Worked out in 128 bits so that a price beyond 64 bits is reported instead of wrapping. A start
  // of 1000 and a step of 10 price listing 3 at 1030.
  const u128 price = static_cast<u128>(config.vuk_swap.sale_start_price_atoms_per_vuk) +
                     static_cast<u128>(listing_id) * config.vuk_swap.sale_step_price_atoms_per_vuk;
  if (price > UINT64_MAX) return Error("VUK sale price overflow");
  return static_cast<uint64_t>(price);
}

Result<uint64_t> vuk_sale_price(const config::Config& config, uint32_t listing_id, u128 units) {
  constexpr u128 kUnitsPerVuk = static_cast<u128>(1'000'000'000'000'000'000ull);
  if (units == 0) return Error("VUK sale amount must be non-zero");
  if (units % kUnitsPerVuk != 0) return Error("VUK public sale uses whole VUK units only");
  // This also refuses an unknown listing id. The amount is not compared with what the listing
  // holds, which vuk_sale_listing tells.
  ORV_ASSIGN_OR_RETURN(const uint64_t per_vuk, vuk_sale_batch_price(config, listing_id));
  const u128 whole = units / kUnitsPerVuk;
  // The zero test keeps the division valid; a price of 0 is refused below, where it makes the cost
  // 0.
  if (per_vuk != 0 && whole > ~static_cast<u128>(0) / per_vuk) {
    return Error("VUK sale price overflow");
  }
  const u128 cost = whole * per_vuk;
  if (cost == 0 || cost > UINT64_MAX) return Error("VUK sale price out of range");
  return static_cast<uint64_t>(cost);
}

}  // namespace orv::protocols
