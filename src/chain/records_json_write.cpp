// Writers and value trees of the chain records.

#include <nlohmann/json.hpp>

#include "chain/records_json.h"
#include "chain/records_json_fields.h"
#include "util/text.h"

namespace orv::chain {
namespace {

nlohmann::json bytes_value(const Bytes& b) {
  nlohmann::json out = nlohmann::json::array();
  auto& arr = out.get_ref<nlohmann::json::array_t&>();
  arr.reserve(b.size());
  for (uint8_t v : b) arr.emplace_back(static_cast<uint64_t>(v));
  return out;
}

template <typename T>
nlohmann::json list_value(const std::vector<T>& list) {
  nlohmann::json out = nlohmann::json::array();
  auto& arr = out.get_ref<nlohmann::json::array_t&>();
  arr.reserve(list.size());
  for (const T& item : list) arr.push_back(to_json_value(item));
  return out;
}

}  // namespace

// The field tables that drive the readers write each record; records nested in a record are
// written by the same tables without coming back through these entry points.
void write_json(JsonWriter& w, const BlockHeader& v) { write_json_record(w, v); }
void write_json(JsonWriter& w, const Block& v) { write_json_record(w, v); }
void write_json(JsonWriter& w, const Transaction& v) { write_json_record(w, v); }
void write_json(JsonWriter& w, const TxIn& v) { write_json_record(w, v); }
void write_json(JsonWriter& w, const TxOut& v) { write_json_record(w, v); }
void write_json(JsonWriter& w, const OutPoint& v) { write_json_record(w, v); }
void write_json(JsonWriter& w, const CoinRecord& v) { write_json_record(w, v); }
void write_json(JsonWriter& w, const PersistedUtxo& v) { write_json_record(w, v); }
void write_json(JsonWriter& w, const IndexedHeader& v) { write_json_record(w, v); }

// nlohmann::json objects are std::map-backed, so members come out in ascending key order.
nlohmann::json to_json_value(const BlockHeader& v) {
  return nlohmann::json{{"version", v.version},
                        {"prev_block_hash", hash32_to_hex(v.prev_block_hash)},
                        {"merkle_root", hash32_to_hex(v.merkle_root)},
                        {"time", v.time},
                        {"bits", v.bits},
                        {"nonce", v.nonce}};
}

nlohmann::json to_json_value(const Block& v) {
  return nlohmann::json{{"header", to_json_value(v.header)},
                        {"transactions", list_value(v.transactions)}};
}

nlohmann::json to_json_value(const Transaction& v) {
  return nlohmann::json{{"version", v.version},
                        {"inputs", list_value(v.inputs)},
                        {"outputs", list_value(v.outputs)},
                        {"locktime", v.locktime}};
}

nlohmann::json to_json_value(const TxIn& v) {
  return nlohmann::json{{"previous_output", to_json_value(v.previous_output)},
                        {"signature_script", bytes_value(v.signature_script)},
                        {"sequence", v.sequence}};
}

nlohmann::json to_json_value(const TxOut& v) {
  return nlohmann::json{{"value", v.value}, {"script_pubkey", bytes_value(v.script_pubkey)}};
}

nlohmann::json to_json_value(const OutPoint& v) {
  return nlohmann::json{{"txid", hash32_to_hex(v.txid)}, {"vout", v.vout}};
}

nlohmann::json to_json_value(const CoinRecord& v) {
  return nlohmann::json{
      {"tx_out", to_json_value(v.tx_out)}, {"height", v.height}, {"is_coinbase", v.is_coinbase}};
}

nlohmann::json to_json_value(const PersistedUtxo& v) {
  return nlohmann::json{{"outpoint", to_json_value(v.outpoint)}, {"coin", to_json_value(v.coin)}};
}

nlohmann::json to_json_value(const IndexedHeader& v) {
  return nlohmann::json{{"height", v.height}, {"hash", v.hash}, {"header", to_json_value(v.header)}};
}

}  // namespace orv::chain
