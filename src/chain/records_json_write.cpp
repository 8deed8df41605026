// Writers and value trees of the chain records.

#include <nlohmann/json.hpp>

#include "chain/records_json.h"
#include "chain/records_json_fields.h"

namespace orv::chain {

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

namespace {

template <typename Record>
nlohmann::json tree_of(const Record& v) {
  nlohmann::json out;
  JsonTreeWriter w(out);
  write_json_record(w, v);
  return out;
}

}  // namespace

nlohmann::json to_json_value(const BlockHeader& v) { return tree_of(v); }
nlohmann::json to_json_value(const Block& v) { return tree_of(v); }
nlohmann::json to_json_value(const Transaction& v) { return tree_of(v); }
nlohmann::json to_json_value(const TxIn& v) { return tree_of(v); }
nlohmann::json to_json_value(const TxOut& v) { return tree_of(v); }
nlohmann::json to_json_value(const OutPoint& v) { return tree_of(v); }
nlohmann::json to_json_value(const CoinRecord& v) { return tree_of(v); }
nlohmann::json to_json_value(const PersistedUtxo& v) { return tree_of(v); }
nlohmann::json to_json_value(const IndexedHeader& v) { return tree_of(v); }

}  // namespace orv::chain
