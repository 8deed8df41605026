/*
 * Sorts the outputs of one transaction by the tag of their script, so that a script goes only to
 * the decoders of its own tag. What decodes lands in one of four lists, in output order. A script
 * with another tag, or one its decoder refuses, is passed over without an error, so a caller
 * cannot tell a malformed marker from none.
 */
#include "protocols/vuk/vuk_transaction_markers.h"

#include "protocols/block/marker_tag.h"

namespace orv::protocols {

VukTransactionMarkers collect_vuk_transaction_markers(const std::vector<chain::TxOut>& outputs,
                                                      std::string_view address_prefix) {
  VukTransactionMarkers m;
  for (size_t i = 0; i < outputs.size(); ++i) {
    const chain::Bytes& script = outputs[i].script_pubkey;
    const uint64_t value = outputs[i].value;
    const std::string_view tag = marker_tag(script);
    if (tag == "VUK1") {
      // The second field tells a transfer from a conversion, so one script is never both.
      if (auto transfer = decode_vuk_transfer_marker(script, address_prefix)) {
        m.transfers.push_back({std::move(*transfer), i, value});
      } else if (auto conversion = decode_vuk_conversion_marker(script, address_prefix)) {
        m.conversions.push_back({std::move(*conversion), i, value});
      }
    } else if (tag == "VUKSWAP1") {
      if (auto buy = decode_vuk_sale_buy_marker(script, address_prefix)) {
        // The decoder is given only the script, so the output's place and value are filled in
        // here.
        buy->output_index = i;
        buy->output_value = value;
        m.sale_buys.push_back(std::move(*buy));
      }
    } else if (tag == "RIDIZA1") {
      if (auto infusion = decode_infusion_marker(script, address_prefix)) {
        m.infusions.push_back({std::move(*infusion), i, value});
      }
    }
  }
  return m;
}

}  // namespace orv::protocols
