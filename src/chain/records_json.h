#pragma once
// The JSON form of the chain records. Writers append straight to the caller's buffer, members
// in declaration order; readers accept the object form (keys in any order, unknown keys
// skipped) and the array form (field values in declaration order) and report the first
// violation only. For a value already positioned inside a simdjson document see
// chain/records_json_simd.h.

#include <iosfwd>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "records/records.h"
#include "util/json_writer.h"
#include "util/result.h"

namespace orv::chain {

// Writes the record as one JSON value at the writer's current position (after a key, as an
// array element, or as the whole document). Used to nest records in larger documents.
void write_json(JsonWriter& writer, const BlockHeader& value);
void write_json(JsonWriter& writer, const Block& value);
void write_json(JsonWriter& writer, const Transaction& value);
void write_json(JsonWriter& writer, const TxIn& value);
void write_json(JsonWriter& writer, const TxOut& value);
void write_json(JsonWriter& writer, const OutPoint& value);
void write_json(JsonWriter& writer, const CoinRecord& value);
void write_json(JsonWriter& writer, const PersistedUtxo& value);
void write_json(JsonWriter& writer, const IndexedHeader& value);

// Appends the record as a whole JSON document to `out`.
template <typename Record>
void append_json(std::string& out, const Record& value, JsonLayout layout = JsonLayout::kCompact) {
  JsonWriter writer(out, layout);
  write_json(writer, value);
}
template <typename Record>
std::string to_json_string(const Record& value, JsonLayout layout = JsonLayout::kCompact) {
  std::string out;
  append_json(out, value, layout);
  return out;
}

// The length in bytes of the compact form that append_json writes, computed without writing
// it: what a record costs in a peer message or a state file.
size_t compact_json_size(const BlockHeader& value);
size_t compact_json_size(const Transaction& value);
size_t compact_json_size(const Block& value);

// The record as a value tree, whose objects keep their keys in ascending byte order.
nlohmann::json to_json_value(const BlockHeader& value);
nlohmann::json to_json_value(const Block& value);
nlohmann::json to_json_value(const Transaction& value);
nlohmann::json to_json_value(const TxIn& value);
nlohmann::json to_json_value(const TxOut& value);
nlohmann::json to_json_value(const OutPoint& value);
nlohmann::json to_json_value(const CoinRecord& value);
nlohmann::json to_json_value(const PersistedUtxo& value);
nlohmann::json to_json_value(const IndexedHeader& value);

// Readers, instantiated for the nine records. `text` holds exactly one JSON value (white
// space around it allowed). Errors carry the strict reader's texts with their position;
// unknown members nest without limit (beyond kMaxJsonDepth the strict reader reads them).
inline constexpr size_t kMaxJsonDepth = 1024;

template <typename Record>
Result<Record> record_from_json_text(std::string_view text);
// The same reading by the strict reader alone, which builds no document: its memory follows
// the record, where a document of a long list of small numbers takes about twelve bytes per
// byte of text. For large texts from outside, whose size a sender chooses.
template <typename Record>
Result<Record> record_from_json_text_streamed(std::string_view text);
// Reads the rest of an open stream as one JSON document.
template <typename Record>
Result<Record> record_from_json_stream(std::istream& in);
// From an already parsed value (repeated keys were already collapsed by its parser).
template <typename Record>
Result<Record> record_from_json_value(const nlohmann::json& value);

}  // namespace orv::chain
