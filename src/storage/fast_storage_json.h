#pragma once
// The JSON bytes of the commit records. Writers emit compact JSON member by member in the
// records' declared order (the state file's checksum covers exactly these bytes); readers
// accept the object form (any order, unknown members skipped, a repeated one refused) and
// the array form (values in declared order), and only white space after the value.

#include <functional>
#include <string>
#include <string_view>

#include "storage/fast_storage_records.h"
#include "util/json_writer.h"
#include "util/result.h"

namespace orv::storage {

// One JSON member whose value is the 64 lowercase hexadecimal digits of `hash`.
void write_json_hash_field(JsonWriter& writer, std::string_view name, const chain::Hash32& hash);

void write_json(JsonWriter& writer, const FastRecentBlock& value);
void write_json(JsonWriter& writer, const FastStoragePointer& value);
void write_json(JsonWriter& writer, const FastStorageState& value);
// The same bytes, with the elements of "utxos" written by `coins` instead of from value.utxos.
void write_json(JsonWriter& writer, const FastStorageState& value,
                const std::function<void(JsonWriter&)>& coins);

// The whole file contents, compact.
std::string serialize_fast_storage_pointer(const FastStoragePointer& pointer);
std::string serialize_fast_storage_state(const FastStorageState& state);

Result<FastStoragePointer> read_fast_storage_pointer(std::string_view bytes);
Result<FastStorageState> read_fast_storage_state(std::string_view bytes);

}  // namespace orv::storage
