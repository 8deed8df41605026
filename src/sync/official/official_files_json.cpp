// The readers sit beside the field tables so that only this file pulls in the record templates.
#include "sync/official/official_files_json.h"

#include "storage/persisted_chain_json.h"

namespace orv::sync {
namespace {

// Pieces large enough that the reader's refills cost nothing beside the parse.
constexpr size_t kSourcePieceBytes = size_t{1} << 20;

// read_json_document over pieces.
template <typename T>
Result<T> read_json_source(JsonReader::Source source) {
  JsonReader r(std::move(source), kJsonNoDepthLimit, kSourcePieceBytes);
  T out{};
  ORV_TRY(JsonCodec<T>::read(r, out));
  ORV_TRY(r.finish());
  return out;
}

}  // namespace

Result<OfficialTipSnapshot> read_official_tip_snapshot(std::string_view bytes) {
  return read_json_document<OfficialTipSnapshot>(bytes);
}

Result<OfficialTailSnapshot> read_official_tail_snapshot(std::string_view bytes) {
  return read_json_document<OfficialTailSnapshot>(bytes);
}

Result<OfficialTailSnapshot> read_official_tail_stream(JsonReader::Source source) {
  return read_json_source<OfficialTailSnapshot>(std::move(source));
}

Result<storage::PersistedChainState> read_official_snapshot_stream(JsonReader::Source source) {
  return read_json_source<storage::PersistedChainState>(std::move(source));
}

}  // namespace orv::sync
