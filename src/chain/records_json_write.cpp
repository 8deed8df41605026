// Writers and value trees of the chain records.

#include <nlohmann/json.hpp>

#include "chain/records_json.h"
#include "util/text.h"

namespace orv::chain {
namespace {

void write_hash(JsonWriter& w, const Hash32& h) {
  char text[66];
  static constexpr char kDigits[] = "0123456789abcdef";
  text[0] = '"';
  for (size_t i = 0; i < 32; ++i) {
    text[1 + 2 * i] = kDigits[h[i] >> 4];
    text[2 + 2 * i] = kDigits[h[i] & 0x0F];
  }
  text[65] = '"';
  w.value_raw(std::string_view(text, sizeof text));
}

void write_bytes(JsonWriter& w, const Bytes& b) { w.value_byte_array(b.data(), b.size()); }

template <typename T>
void write_list(JsonWriter& w, const std::vector<T>& list) {
  w.begin_array();
  for (const T& item : list) write_json(w, item);
  w.end_array();
}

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

void write_json(JsonWriter& w, const BlockHeader& v) {
  w.begin_object();
  w.key("version");
  w.value_uint(v.version);
  w.key("prev_block_hash");
  write_hash(w, v.prev_block_hash);
  w.key("merkle_root");
  write_hash(w, v.merkle_root);
  w.key("time");
  w.value_uint(v.time);
  w.key("bits");
  w.value_uint(v.bits);
  w.key("nonce");
  w.value_uint(v.nonce);
  w.end_object();
}

void write_json(JsonWriter& w, const Block& v) {
  w.begin_object();
  w.key("header");
  write_json(w, v.header);
  w.key("transactions");
  write_list(w, v.transactions);
  w.end_object();
}

void write_json(JsonWriter& w, const Transaction& v) {
  w.begin_object();
  w.key("version");
  w.value_uint(v.version);
  w.key("inputs");
  write_list(w, v.inputs);
  w.key("outputs");
  write_list(w, v.outputs);
  w.key("locktime");
  w.value_uint(v.locktime);
  w.end_object();
}

void write_json(JsonWriter& w, const TxIn& v) {
  w.begin_object();
  w.key("previous_output");
  write_json(w, v.previous_output);
  w.key("signature_script");
  write_bytes(w, v.signature_script);
  w.key("sequence");
  w.value_uint(v.sequence);
  w.end_object();
}

void write_json(JsonWriter& w, const TxOut& v) {
  w.begin_object();
  w.key("value");
  w.value_uint(v.value);
  w.key("script_pubkey");
  write_bytes(w, v.script_pubkey);
  w.end_object();
}

void write_json(JsonWriter& w, const OutPoint& v) {
  w.begin_object();
  w.key("txid");
  write_hash(w, v.txid);
  w.key("vout");
  w.value_uint(v.vout);
  w.end_object();
}

void write_json(JsonWriter& w, const CoinRecord& v) {
  w.begin_object();
  w.key("tx_out");
  write_json(w, v.tx_out);
  w.key("height");
  w.value_uint(v.height);
  w.key("is_coinbase");
  w.value_bool(v.is_coinbase);
  w.end_object();
}

void write_json(JsonWriter& w, const PersistedUtxo& v) {
  w.begin_object();
  w.key("outpoint");
  write_json(w, v.outpoint);
  w.key("coin");
  write_json(w, v.coin);
  w.end_object();
}

void write_json(JsonWriter& w, const IndexedHeader& v) {
  w.begin_object();
  w.key("height");
  w.value_uint(v.height);
  w.key("hash");
  w.value_string(v.hash);
  w.key("header");
  write_json(w, v.header);
  w.end_object();
}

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
