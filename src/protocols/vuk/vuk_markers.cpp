/*
 * Turns marker outputs into typed VUK transfers and conversions, and tells whether a transaction
 * carries a VUK marker at all. A decoder splits the script by its tag, checks the piece count and
 * the action, reads the fields both actions share and then its own fourth field. A bad field makes
 * the whole output no marker, so a malformed one is passed over without an error. The collect
 * functions run a decoder over a transaction's outputs.
 */
#include "protocols/vuk/vuk_markers.h"

#include "protocols/auth/parsed_address.h"
#include "protocols/block/marker_tag.h"
#include "protocols/vuk/infusion_markers.h"
#include "protocols/vuk/sale_markers.h"
#include "records/address.h"
#include "records/markers.h"

namespace orv::protocols {
namespace {

constexpr std::string_view kVukTag = "VUK1";
constexpr std::string_view kSaleTag = "VUKSWAP1";
constexpr std::string_view kInfusionTag = "RIDIZA1";

// Fields 3..7 of both actions share their rules except field 4.
struct CommonFields {
  std::string from;
  u128 amount = 0;
  u128 fee = 0;
  std::string fee_asset;
};

// Expects the seven pieces vuk_pieces has checked, counted from 0: 2 is the sender, 4 the amount,
// 5 the fee, 6 the fee asset. Piece 3 is left to the caller, as its rules depend on the action.
std::optional<CommonFields> read_common(const std::vector<std::string_view>& p,
                                        std::string_view address_prefix) {
  CommonFields fields;
  const std::string_view from = trim_white_space(p[2]);
  if (!parse_address_with_prefix_remembered(from, address_prefix).ok()) return std::nullopt;
  fields.from = std::string(from);
  const auto amount = marker_u128(p[4]);
  const auto fee = marker_u128(p[5]);
  if (!amount || !fee) return std::nullopt;
  fields.amount = *amount;
  fields.fee = *fee;
  // Trimmed and upper-cased, so " vuk " becomes "VUK" and later code can compare the asset
  // exactly.
  fields.fee_asset = ascii_upper(trim_white_space(p[6]));
  if (fields.fee_asset != "ORV" && fields.fee_asset != "VUK") return std::nullopt;
  return fields;
}

std::optional<std::vector<std::string_view>> vuk_pieces(std::span<const uint8_t> script,
                                                        std::string_view action) {
  auto pieces = split_marker(script, kVukTag);
  // The action must match exactly; it is neither trimmed nor case-folded here.
  if (!pieces || pieces->size() != 7 || (*pieces)[1] != action) return std::nullopt;
  return pieces;
}

}  // namespace

std::optional<VukTransferMarker> decode_vuk_transfer_marker(std::span<const uint8_t> script,
                                                            std::string_view address_prefix) {
  auto pieces = vuk_pieces(script, "transfer");
  if (!pieces) return std::nullopt;
  auto common = read_common(*pieces, address_prefix);
  if (!common) return std::nullopt;
  const std::string_view to = trim_white_space((*pieces)[3]);
  if (!parse_address_with_prefix_remembered(to, address_prefix).ok()) return std::nullopt;
  return VukTransferMarker{common->amount, common->fee, std::move(common->from), std::string(to),
                           std::move(common->fee_asset)};
}

std::optional<VukConversionMarker> decode_vuk_conversion_marker(std::span<const uint8_t> script,
                                                                std::string_view address_prefix) {
  auto pieces = vuk_pieces(script, "convert-token");
  if (!pieces) return std::nullopt;
  auto common = read_common(*pieces, address_prefix);
  if (!common) return std::nullopt;
  // Checked by its own length and character rules, not against address_prefix.
  auto destination = validate_matrixchain_address((*pieces)[3]);
  if (!destination.ok()) return std::nullopt;
  return VukConversionMarker{common->amount, common->fee, std::move(common->from),
                             std::move(destination).value(), std::move(common->fee_asset)};
}

std::vector<CollectedVukTransfer> collect_vuk_transfer_markers(
    const std::vector<chain::TxOut>& outputs, std::string_view address_prefix) {
  return collect_markers<VukTransferMarker>(outputs, address_prefix, decode_vuk_transfer_marker);
}

std::vector<CollectedVukConversion> collect_vuk_conversion_markers(
    const std::vector<chain::TxOut>& outputs, std::string_view address_prefix) {
  return collect_markers<VukConversionMarker>(outputs, address_prefix, decode_vuk_conversion_marker);
}

Result<std::string> validate_matrixchain_address(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // Measured after trimming, so spaces around a 16-character address do not count, while 15 or 129
  // characters fail.
  if (trimmed.size() < 16 || trimmed.size() > 128) {
    return Error("invalid Matrixchain address length");
  }
  for (char c : trimmed) {
    // Plain ranges keep the test independent of the locale and turn away any byte outside ASCII.
    const bool allowed =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!allowed) return Error("Matrixchain address may contain only latin letters and digits");
  }
  return std::string(trimmed);
}

// The tag picks the decoder but is not enough by itself: the marker must decode in full. Two
// actions share kVukTag, so both decoders are tried for it; the first output that decodes ends the
// search.
bool has_vuk_marker(const std::vector<chain::TxOut>& outputs, std::string_view address_prefix) {
  for (const chain::TxOut& output : outputs) {
    const auto& script = output.script_pubkey;
    const std::string_view tag = marker_tag(script);
    if (tag == kSaleTag ? decode_vuk_sale_buy_marker(script, address_prefix).has_value()
        : tag == kInfusionTag
            ? decode_infusion_marker(script, address_prefix).has_value()
            : tag == kVukTag && (decode_vuk_transfer_marker(script, address_prefix) ||
                                 decode_vuk_conversion_marker(script, address_prefix))) {
      return true;
    }
  }
  return false;
}

}  // namespace orv::protocols
