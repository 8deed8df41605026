/*
 * Builds the ordered field tables of the recent-block, pointer and state records at compile time.
 * One helper puts the five shared fields in front of those a commit record has of its own. A
 * field's place in its table is also the case number in the switches of fast_storage_json.cpp and
 * the element position in a record's array form. Tables, switches and writers must therefore
 * change together.
 */
#pragma once
// Field tables of the commit records: the strict reader reads by them, and the fast readers
// of fast_storage_json.cpp take their member names from them.

#include <array>

#include "chain/records_json_fields.h"
#include "storage/fast_storage_records.h"
#include "util/json_record.h"

namespace orv {
namespace storage::fields_detail {

// The members both commit records (pointer and state file) start with, in file order.
inline constexpr size_t kCommitHeadFields = 5;

// The commit record's fields: the shared head, then `rest` in file order.
template <typename R, size_t N>
constexpr std::array<JsonField<R>, kCommitHeadFields + N> commit_record_fields(
    const std::array<JsonField<R>, N>& rest) {
  // Taken from `R` by member name, so a record that uses this helper must have all five members.
  const std::array<JsonField<R>, kCommitHeadFields> head = {
      json_field<&R::schema_version>("schema_version"), json_field<&R::magic>("magic"),
      json_field<&R::network>("network"), json_field<&R::generation>("generation"),
      json_field<&R::state_revision>("state_revision")};
  // The head fills places 0 to 4 and `rest[i]` goes to 5 + i, so the first field of `rest` is
  // number 5.
  std::array<JsonField<R>, kCommitHeadFields + N> out{};
  for (size_t i = 0; i < kCommitHeadFields; ++i) out[i] = head[i];
  for (size_t i = 0; i < N; ++i) out[kCommitHeadFields + i] = rest[i];
  return out;
}

}  // namespace storage::fields_detail

template <>
struct JsonRecord<storage::FastRecentBlock> {
  using R = storage::FastRecentBlock;
  static constexpr std::string_view kName = "FastRecentBlock";
  // read_recent_block takes places 0 to 3 by number and anything else as `tx_count`, so a field
  // appended here needs a case of its own there.
  static constexpr std::array kFields = {
      json_field<&R::height>("height"), json_field<&R::hash>("hash"),
      json_field<&R::version>("version"), json_field<&R::time>("time"),
      json_field<&R::tx_count>("tx_count")};
};

template <>
struct JsonRecord<storage::FastStoragePointer> {
  using R = storage::FastStoragePointer;
  static constexpr std::string_view kName = "FastStoragePointer";
  static constexpr bool kExtraElementsTrail = true;
  // Behind the head, `blocks_file` is field 5 and `committed_at_unix` field 15, the one
  // read_pointer leaves to its default case.
  static constexpr auto kFields = storage::fields_detail::commit_record_fields(std::array{
      json_field<&R::blocks_file>("blocks_file"),
      json_field<&R::state_file>("state_file"),
      json_field<&R::state_sha256>("state_sha256"),
      json_field<&R::journal_bytes>("journal_bytes"),
      json_field<&R::committed_height>("committed_height"),
      json_field<&R::tip_hash>("tip_hash"),
      json_field<&R::tip_header>("tip_header"),
      json_field<&R::tip_tx_count>("tip_tx_count"),
      json_field<&R::mempool_digest>("mempool_digest"),
      json_field<&R::total_work_hex>("total_work_hex"),
      json_field<&R::committed_at_unix>("committed_at_unix")});
};

template <>
struct JsonRecord<storage::FastStorageState> {
  using R = storage::FastStorageState;
  static constexpr std::string_view kName = "FastStorageState";
  static constexpr bool kExtraElementsTrail = true;
  // The order differs from the pointer's: `journal_bytes` is field 9 here and 8 there. `utxos`
  // comes out as field 12, which the streaming reader finds by name.
  static constexpr auto kFields = storage::fields_detail::commit_record_fields(std::array{
      json_field<&R::committed_height>("committed_height"),
      json_field<&R::tip_hash>("tip_hash"),
      json_field<&R::tip_header>("tip_header"),
      json_field<&R::tip_tx_count>("tip_tx_count"),
      json_field<&R::journal_bytes>("journal_bytes"),
      json_field<&R::mempool_digest>("mempool_digest"),
      json_field<&R::total_work_hex>("total_work_hex"),
      json_field<&R::utxos>("utxos"),
      json_field<&R::mempool>("mempool"),
      json_field<&R::recent_blocks>("recent_blocks")});
};

}  // namespace orv
