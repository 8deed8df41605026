#include "storage/persisted_chain.h"

#include "chain/records_json_fields.h"
#include "storage/record_reader_simd.h"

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

namespace orv::storage {
namespace {

using namespace json_read;

Status read_record(Element v, PersistedChainState& r) {
  static constexpr std::array<std::string_view, 4> kFields = {"network", "blocks", "utxos",
                                                              "mempool"};
  return json_read::read_record(v, "PersistedChainState", kFields, [&](size_t i, Element e) {
    switch (i) {
      case 0: return read_string(e, r.network);
      case 1: return read_chain_list(e, r.blocks);
      case 2: return read_chain_list(e, r.utxos);
      default: return read_chain_list(e, r.mempool);
    }
  });
}

}  // namespace

Result<PersistedChainState> read_persisted_chain_state(std::string_view bytes) {
  // The fast parser would skip a byte-order mark; a chain file never starts with one, and the
  // strict reader refuses it at line 1 column 1.
  if (!bytes.starts_with("\xEF\xBB\xBF")) {
    simdjson::padded_string padded(bytes);
    simdjson::dom::parser parser;
    Element root;
    if (parser.parse(padded).get(root) == simdjson::SUCCESS) {
      PersistedChainState out;
      if (read_record(root, out).ok()) return out;
    }
  }
  // Refused or beyond the fast parser's depth: the strict reader gives the value or the
  // exact text with its position.
  return read_json_document<PersistedChainState>(bytes);
}

}  // namespace orv::storage
