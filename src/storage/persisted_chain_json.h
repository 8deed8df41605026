#pragma once
// Field table of the persisted chain record, for its reader and for the writers that stream
// it (the legacy export copies the journal's lines as its blocks). Pulls in the strict
// reader's record templates: .cpp files only.

#include <array>

#include "chain/records_json_fields.h"
#include "storage/persisted_chain.h"

namespace orv {

template <>
struct JsonRecord<storage::PersistedChainState> {
  using R = storage::PersistedChainState;
  static constexpr std::string_view kName = "PersistedChainState";
  static constexpr bool kExtraElementsTrail = true;
  static constexpr std::array kFields = {
      json_field<&R::network>("network"), json_field<&R::blocks>("blocks"),
      json_field<&R::utxos>("utxos"), json_field<&R::mempool>("mempool")};
};

}  // namespace orv
