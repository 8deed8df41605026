#pragma once
// A legacy "chain.json" written from a chain, for the loaders that read it.

#include <string>

#include "chain/chain_state.h"
#include "chain/records_json.h"
#include "storage/zad_files.h"
#include "util/json_writer.h"

namespace orv::storage::testing {

// `extra_member` (already a `"name":value` text) goes between blocks and utxos.
inline std::string legacy_chain_json(const chain::ChainState& chain,
                                     const std::string& extra_member = {}) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("network");
  w.value_string(chain.network);
  w.key("blocks");
  w.begin_array();
  for (const chain::Block& b : *chain.blocks) chain::write_json(w, b);
  w.end_array();
  if (!extra_member.empty()) out += "," + extra_member;
  w.key("utxos");
  w.begin_array();
  for (const chain::PersistedUtxo& u : sorted_persisted_utxos(*chain.utxos))
    chain::write_json(w, u);
  w.end_array();
  w.key("mempool");
  w.begin_array();
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace orv::storage::testing
