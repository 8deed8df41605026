#pragma once
// The records the second-asset windows (Infuse/Melt, Convert, Buy VUK) hand to their workers
// and get back. The workers own their copies; the answers come back on one channel per kind.

#include <cstdint>
#include <string>
#include <vector>

#include "desktop/base/gui_types.h"
#include "desktop/wallet/wallet_types.h"
#include "util/text.h"

namespace orv::desktop {

// One public-sale listing, its texts ready for display.
struct VukSaleListingRow {
  uint32_t listing_id = 0;
  u128 remaining = 0;       // base units still for sale
  std::string price_text;   // ORV per VUK
  std::string total_text;   // the listing's size at the next height
  std::string sold_text;
  std::string remaining_text;
  friend bool operator==(const VukSaleListingRow&, const VukSaleListingRow&) = default;
};

// The listing loader's answer. The loader and the buy worker answer on receivers of their own,
// so that a refresh during a purchase never loses the purchase's result.
struct SaleListings {
  std::vector<VukSaleListingRow> rows;
  std::string total_text;  // the configured sale's size, "85,000,000" with the defaults
};

// The inputs of one preview, trimmed; `key` names them (see infusion_preview_key).
struct InfusionPreviewRequest {
  NodeConfigSource source;
  std::string amount, fee, min_payout;
  std::string key;
  bool melt = false;
};
// Preview answer: the request key it was started with and the lines or a failure.
struct InfusionPreview {
  std::string request_key;
  WorkerOutcome<std::vector<std::string>> lines;
};

// The Infuse/Melt window's submit, trimmed; amount and fee are never empty.
struct InfuseMeltRequest {
  NodeConfigSource source;
  std::string amount, fee, min_payout;
  bool melt = false;
};

// The Convert window's submit: address, amount and fee trimmed, the fee asset upper-cased.
struct ConversionRequest {
  NodeConfigSource source;
  std::string matrix_address, amount, fee, fee_asset;
};

// The Buy VUK button's request, texts trimmed.
struct VukSaleBuyRequest {
  NodeConfigSource source;
  std::string listing_id, amount, fee;
};

}  // namespace orv::desktop
