#include "storage/persisted_chain.h"

#include "storage/record_reader_simd.h"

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
  // The parser would skip a byte-order mark; a chain file never starts with one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return Error("expected value");
  simdjson::padded_string padded(bytes);
  simdjson::dom::parser parser;
  Element root;
  if (auto code = parser.parse(padded).get(root); code != simdjson::SUCCESS)
    return Error(fmt::format("invalid JSON: {}", simdjson::error_message(code)));
  PersistedChainState out;
  ORV_TRY(read_record(root, out));
  return out;
}

}  // namespace orv::storage
