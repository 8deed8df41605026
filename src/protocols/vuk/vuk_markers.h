#pragma once
// VUK1 transfer and token-conversion markers, and the test whether a transaction concerns
// VUK at all.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocols/vuk/collected_marker.h"
#include "records/records.h"
#include "util/result.h"
#include "util/text.h"

namespace orv::protocols {

// "VUK1|transfer|from|to|amount|fee|fee asset"
struct VukTransferMarker {
  u128 amount = 0;
  u128 fee = 0;
  std::string from;       // trimmed text as written
  std::string to;         // trimmed text as written
  std::string fee_asset;  // "ORV" or "VUK"
  friend bool operator==(const VukTransferMarker&, const VukTransferMarker&) = default;
};

// "VUK1|convert-token|from|matrixchain address|amount|fee|fee asset"
struct VukConversionMarker {
  u128 amount = 0;
  u128 fee = 0;
  std::string from;
  std::string matrixchain_address;  // trimmed
  std::string fee_asset;
  friend bool operator==(const VukConversionMarker&, const VukConversionMarker&) = default;
};

std::optional<VukTransferMarker> decode_vuk_transfer_marker(std::span<const uint8_t> script,
                                                            std::string_view address_prefix);
std::optional<VukConversionMarker> decode_vuk_conversion_marker(std::span<const uint8_t> script,
                                                                std::string_view address_prefix);

using CollectedVukTransfer = CollectedMarker<VukTransferMarker>;
using CollectedVukConversion = CollectedMarker<VukConversionMarker>;

// Every output that decodes, in output order.
std::vector<CollectedVukTransfer> collect_vuk_transfer_markers(
    const std::vector<chain::TxOut>& outputs, std::string_view address_prefix);
std::vector<CollectedVukConversion> collect_vuk_conversion_markers(
    const std::vector<chain::TxOut>& outputs, std::string_view address_prefix);

// The trimmed text: 16 to 128 ASCII letters and digits.
Result<std::string> validate_matrixchain_address(std::string_view text);

// True when any output is a sale buy, an infusion or melt, a transfer or a conversion.
bool has_vuk_marker(const std::vector<chain::TxOut>& outputs, std::string_view address_prefix);

}  // namespace orv::protocols
