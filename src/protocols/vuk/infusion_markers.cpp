/*
 * Turns output scripts into typed infusion or melt markers; a script that does not fit the format
 * yields no marker instead of an error, so callers treat its output as carrying none.
 */
#include "protocols/vuk/infusion_markers.h"

#include "protocols/auth/parsed_address.h"
#include "records/address.h"
#include "records/markers.h"

namespace orv::protocols {

std::optional<InfusionMarker> decode_infusion_marker(std::span<const uint8_t> script,
                                                     std::string_view address_prefix) {
  auto pieces = split_marker(script, "RIDIZA1");
  if (!pieces || pieces->size() < 3 || (*pieces)[2] != "v1") return std::nullopt;
  const auto& p = *pieces;
  const std::string_view action = p[1];
  // The action fixes the exact number of pieces: five for an infusion, six for a melt, which adds
  // its minimum payout. Zero stands for an unknown action.
  const size_t expected = action == "infuse-vuk" ? 5 : action == "melt-orv" ? 6 : 0;
  if (expected == 0 || p.size() != expected) return std::nullopt;
  auto source = parse_address_with_prefix_remembered(p[3], address_prefix);
  if (!source.ok()) return std::nullopt;
  // The source is written back from its parsed form, so later steps work with one spelling of the
  // address, not the script's own text.
  std::string canonical = chain::address_to_string(source.value());
  if (expected == 5) {
    const auto units = marker_u128(p[4]);
    if (!units) return std::nullopt;
    return InfuseMarker{std::move(canonical), *units};
  }
  const auto atoms = marker_u64(p[4]);
  const auto minimum = marker_u128(p[5]);
  if (!atoms || !minimum) return std::nullopt;
  return MeltMarker{std::move(canonical), *atoms, *minimum};
}

std::vector<CollectedInfusionMarker> collect_infusion_markers(
    std::span<const chain::TxOut> outputs, std::string_view address_prefix) {
  return collect_markers<InfusionMarker>(outputs, address_prefix, decode_infusion_marker);
}

}  // namespace orv::protocols
