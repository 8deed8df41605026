#pragma once
// The VUK public-sale purchase marker.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "config/config.h"
#include "util/result.h"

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

// Every output in order that decodes, with its index and value filled in.
std::vector<VukSaleBuyMarker> collect_vuk_sale_buy_markers(std::span<const chain::TxOut> outputs,
                                                           std::string_view address_prefix);

// On mainnet from this height the final listings of the sale have no capacity.
inline constexpr uint32_t kVukSaleReserveLockHeight = 16666;
inline constexpr uint32_t kVukSaleReservedListings = 42;

// How many listings the configured sale has (its total over its batch size, rounded up).
Result<uint32_t> vuk_sale_listing_count(const config::Config& config);
// The VUK a listing holds at `height`: a batch, the last listing what is left of the total.
Result<u128> vuk_sale_listing(const config::Config& config, uint32_t listing_id, uint32_t height);
// Atoms per whole VUK of a sale listing: the start price plus one step per listing before it.
Result<uint64_t> vuk_sale_batch_price(const config::Config& config, uint32_t listing_id);
// The price in atoms of `units` (whole VUK only) from a listing.
Result<uint64_t> vuk_sale_price(const config::Config& config, uint32_t listing_id, u128 units);

}  // namespace orv::protocols
