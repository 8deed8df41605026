/*
 * Turns one transaction output into the explorer's JSON row. The value, address and marker members
 * come from the output's own amount and script; the index is asked for one thing, the transaction
 * that spent the outpoint. Each marker decoder tries the same script independently, and one that
 * finds nothing leaves a null, so the row has the same keys for every output. A marker shown here
 * tells only what the script encodes, because no protocol state is consulted on whether the action
 * took effect.
 */
#include "explorer/explorer_outputs.h"

#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "chain/script.h"
#include "explorer/explorer_tx_text.h"
#include "protocols/ons/ons.h"
#include "protocols/pools/pool_markers.h"
#include "protocols/vuk/infusion_markers.h"
#include "protocols/vuk/vuk_amounts.h"
#include "util/text.h"

namespace orv::explorer {

using nlohmann::json;

namespace {

json ons_registration_json(const config::Config& config, const chain::Bytes& script) {
  auto marker = protocols::decode_ons_marker(script, config);
  if (!marker) return nullptr;
  return json{{"address", marker->owner}, {"name", marker->name}};
}

json infusion_json(const config::Config& config, const chain::Bytes& script) {
  auto marker = protocols::decode_infusion_marker(script, config.network.address_prefix);
  if (!marker) return nullptr;
  // The visitor is compiled once per alternative of the marker variant. The else branch takes
  // everything that is not an InfuseMarker, so a new alternative would land there and needs a
  // branch of its own.
  return std::visit(
      [](const auto& m) -> json {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, protocols::InfuseMarker>) {
          // Units are 128 bits wide, more than a JSON number of this library holds as an integer,
          // so they go out as decimal text. The atoms of a melt are written as a plain number.
          return json{{"amount_units", u128_to_string(m.units)},
                      {"amount_vuk", protocols::format_vuk_amount(m.units)},
                      {"from", m.source},
                      {"kind", "infuse_vuk_into_orv"}};
        } else {
          return json{{"from", m.source},
                      {"kind", "melt_orv_for_vuk"},
                      {"min_vuk", protocols::format_vuk_amount(m.minimum_units)},
                      {"min_vuk_units", u128_to_string(m.minimum_units)},
                      {"orv", orv_amount_text(m.atoms)},
                      {"orv_atoms", m.atoms}};
        }
      },
      *marker);
}

}  // namespace

json describe_transaction_outputs_json(const config::Config& config, const chain::Hash32& txid,
                                       const ExplorerIndex& index, uint64_t vout,
                                       const chain::TxOut& output) {
  const chain::Bytes& script = output.script_pubkey;
  json row{{"script_pubkey_hex", hex_encode(script)},
           {"value_atoms", output.value},
           {"value_orv", orv_amount_text(output.value)},
           {"vout", vout}};
  // Only a pay-to-public-key-hash script yields a key hash; any other output, marker scripts
  // included, gets a null address.
  auto key_hash = chain::p2pkh_key_hash(script);
  row["address"] = key_hash ? json(address_text(config, *key_hash)) : json(nullptr);
  // The record belongs to the index, and a null pointer means that the index knows no spend of
  // this outpoint.
  const OutputSpend* spend = index.spend(OutKey{txid, vout});
  row["spent_by"] = spend ? json{{"block_hash", chain::hash32_to_hex(spend->block_hash)},
                                 {"height", spend->height},
                                 {"txid", chain::hash32_to_hex(spend->txid)}}
                          : json(nullptr);
  row["ons_registration"] = ons_registration_json(config, script);
  const std::string_view prefix = config.network.address_prefix;
  // A creation row carries no pool id, whereas the three later pool actions each name the pool
  // they act on.
  if (auto create = protocols::decode_pool_create_marker(script, config)) {
    row["pool_create"] = json{{"capacity_slots", create->capacity_slots},
                              {"commission_bps", create->commission_bps},
                              {"manager_address", create->manager_address},
                              {"name", create->name}};
  } else {
    row["pool_create"] = nullptr;
  }
  if (auto top_up = protocols::decode_pool_top_up_marker(script, prefix)) {
    row["pool_top_up"] = json{{"extra_capacity_slots", top_up->added_slots},
                              {"manager_address", top_up->manager_address},
                              {"pool_id", chain::hash32_to_hex(top_up->pool_id)}};
  } else {
    row["pool_top_up"] = nullptr;
  }
  if (auto commission = protocols::decode_pool_commission_marker(script, prefix)) {
    row["pool_commission"] = json{{"manager_address", commission->manager_address},
                                  {"new_commission_bps", commission->commission_bps},
                                  {"pool_id", chain::hash32_to_hex(commission->pool_id)}};
  } else {
    row["pool_commission"] = nullptr;
  }
  if (auto rename = protocols::decode_pool_rename_marker(script, config)) {
    row["pool_rename"] = json{{"manager_address", rename->manager_address},
                              {"new_name", rename->name},
                              {"pool_id", chain::hash32_to_hex(rename->pool_id)}};
  } else {
    row["pool_rename"] = nullptr;
  }
  row["orv_vuk_infusion"] = infusion_json(config, script);
  return row;
}

}  // namespace orv::explorer
