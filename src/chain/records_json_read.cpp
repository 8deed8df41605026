// Readers of the chain records (being written).

#include <istream>

#include <nlohmann/json.hpp>

#include "chain/records_json.h"

namespace orv::chain {

template <typename Record>
Result<Record> record_from_json_text(std::string_view) {
  return Error("not implemented");
}
template <typename Record>
Result<Record> record_from_json_stream(std::istream&) {
  return Error("not implemented");
}
template <typename Record>
Result<Record> record_from_json_value(const nlohmann::json&) {
  return Error("not implemented");
}

#define ORV_INSTANTIATE_READERS(R)                                        \
  template Result<R> record_from_json_text<R>(std::string_view);         \
  template Result<R> record_from_json_stream<R>(std::istream&);          \
  template Result<R> record_from_json_value<R>(const nlohmann::json&);
ORV_INSTANTIATE_READERS(BlockHeader)
ORV_INSTANTIATE_READERS(Block)
ORV_INSTANTIATE_READERS(Transaction)
ORV_INSTANTIATE_READERS(TxIn)
ORV_INSTANTIATE_READERS(TxOut)
ORV_INSTANTIATE_READERS(OutPoint)
ORV_INSTANTIATE_READERS(CoinRecord)
ORV_INSTANTIATE_READERS(PersistedUtxo)
ORV_INSTANTIATE_READERS(IndexedHeader)

}  // namespace orv::chain
