// Record readers on arbitrary text: no crash, and whatever reads must write back to text that
// reads as the same record, through simdjson and through a value tree.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "chain/records_json.h"

namespace {

using namespace orv::chain;

template <typename R>
void check(std::string_view text) {
  auto r = record_from_json_text<R>(text);
  if (!r.ok()) return;
  for (orv::JsonLayout layout : {orv::JsonLayout::kCompact, orv::JsonLayout::kPretty}) {
    std::string written = to_json_string(*r, layout);
    auto again = record_from_json_text<R>(written);
    if (!again.ok() || !(*again == *r)) std::abort();
  }
  auto tree = record_from_json_value<R>(to_json_value(*r));
  if (!tree.ok() || !(*tree == *r)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check<Block>(text);
  check<BlockHeader>(text);
  check<Transaction>(text);
  check<TxIn>(text);
  check<TxOut>(text);
  check<OutPoint>(text);
  check<CoinRecord>(text);
  check<PersistedUtxo>(text);
  check<IndexedHeader>(text);
  // The value-tree reader on whatever nlohmann accepts.
  nlohmann::json v = nlohmann::json::parse(text, nullptr, false);
  if (!v.is_discarded()) {
    (void)record_from_json_value<Block>(v);
    (void)record_from_json_value<Transaction>(v);
    (void)record_from_json_value<PersistedUtxo>(v);
    (void)record_from_json_value<IndexedHeader>(v);
  }
  return 0;
}
