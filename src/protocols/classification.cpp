/*
 * Sorts a transaction into a marker class by trying one test after another and returning at the
 * first match, and separately tells whether a single script is a marker of some protocol. The two
 * cover different sets: pool, ONS and governance markers are recognised as scripts but have no
 * class of their own.
 */
#include "protocols/classification.h"

#include "chain/transaction_rules.h"
#include "protocols/governance/governance_markers.h"
#include "protocols/library/library_markers.h"
#include "protocols/ons/ons.h"
#include "protocols/pools/pool_markers.h"
#include "protocols/vuk/infusion_markers.h"
#include "protocols/vuk/sale_markers.h"
#include "protocols/vuk/vuk_markers.h"
#include "protocols/zoviz/zoviz.h"

namespace orv::protocols {
namespace {

// Stops at the first output the callable accepts; a transaction without outputs gives false.
template <typename Decode>
bool any_output(const chain::Transaction& tx, Decode decode) {
  for (const chain::TxOut& output : tx.outputs) {
    if (decode(output.script_pubkey)) return true;
  }
  return false;
}

}  // namespace

// The order of the tests decides when several markers are present: an infusion beside a library
// marker gives class 2, not 5, if nothing earlier matches. Moving a test changes the ordering key.
MarkerClass classify_marker_transaction(const config::Config& config,
                                        const chain::Transaction& tx) {
  const std::string& prefix = config.network.address_prefix;
  if (chain::is_pool_share_transaction(tx)) return kMarkerClassPoolShare;
  if (any_output(tx, [&](const chain::Bytes& s) {
        return decode_vuk_sale_buy_marker(s, prefix).has_value();
      })) {
    return kMarkerClassVukSaleBuy;
  }
  if (any_output(tx, [&](const chain::Bytes& s) {
        return decode_infusion_marker(s, prefix).has_value();
      })) {
    return kMarkerClassInfusion;
  }
  // Sale buys and infusions are taken above, so this catches transfers and conversions.
  if (has_vuk_marker(tx.outputs, prefix)) return kMarkerClassOtherVuk;
  // Unlike the marker tests around it, this one reads the inputs.
  if (has_blast_claim_marker(tx.inputs, prefix)) return kMarkerClassZovizClaim;
  if (any_output(tx, [&](const chain::Bytes& s) {
        return decode_library_marker(s, config).has_value();
      })) {
    return kMarkerClassLibrary;
  }
  return kMarkerClassNone;
}

// Sees one output script without its transaction, so the claim marker that
// classify_marker_transaction finds in the inputs has no part here.
bool is_protocol_marker_script(const config::Config& config, std::span<const uint8_t> script) {
  const std::string& prefix = config.network.address_prefix;
  return decode_vuk_transfer_marker(script, prefix) || decode_vuk_conversion_marker(script, prefix) ||
         decode_infusion_marker(script, prefix) || decode_vuk_sale_buy_marker(script, prefix) ||
         decode_blast_vault_marker(script, prefix) || decode_pool_top_up_marker(script, prefix) ||
         decode_pool_commission_marker(script, prefix) || decode_pool_create_marker(script, config) ||
         decode_pool_rename_marker(script, config) || decode_ons_marker(script, config) ||
         decode_library_marker(script, config) || decode_governance_marker(script, config);
}

}  // namespace orv::protocols
