#pragma once
// Field tables of the official tip and tail records, for their readers and for writers of
// the same forms (tests, fuzzing). Pulls in the strict reader's record templates: .cpp files
// only.

#include <array>

#include "chain/records_json_fields.h"
#include "sync/official/official_files.h"
#include "util/json_record.h"

namespace orv {

template <>
struct JsonRecord<sync::OfficialTipSnapshot> {
  using R = sync::OfficialTipSnapshot;
  static constexpr std::string_view kName = "OfficialTipSnapshot";
  static constexpr std::array kFields = {
      json_field<&R::network>("network"), json_field<&R::height>("height"),
      json_field<&R::tip_hash>("tip_hash"), json_optional_field<&R::chain_sha256>("chain_sha256"),
      json_optional_field<&R::published_at_unix>("published_at_unix")};
};

template <>
struct JsonRecord<sync::OfficialTailSnapshot> {
  using R = sync::OfficialTailSnapshot;
  static constexpr std::string_view kName = "OfficialTailSnapshot";
  static constexpr std::array kFields = {
      json_field<&R::network>("network"), json_field<&R::start_height>("start_height"),
      json_field<&R::tip_height>("tip_height"), json_field<&R::tip_hash>("tip_hash"),
      json_field<&R::blocks>("blocks")};
};

}  // namespace orv
