// The readers of the official tip record, tail files and full snapshots on arbitrary bytes: no
// crash; whatever reads writes back to text that reads as the same record; and the readers a
// download is parsed with, which take the file in pieces, give what the whole text gives.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/persisted_chain_json.h"
#include "sync/official/official_files.h"
#include "sync/official/official_files_json.h"

namespace {

template <typename Record, typename Read>
void round_trip(std::string_view text, Read read) {
  orv::Result<Record> record = read(text);
  if (!record.ok()) return;
  std::string written;
  orv::JsonWriter w(written);
  orv::write_json_record(w, *record);
  orv::Result<Record> again = read(written);
  if (!again.ok() || !(*again == *record)) std::abort();
}

// `text` in pieces of at most `piece` bytes.
orv::JsonReader::Source pieces_of(std::string_view text, size_t piece) {
  return [text, piece, at = size_t{0}](char* out, size_t capacity) mutable -> orv::Result<size_t> {
    const size_t take = std::min({piece, capacity, text.size() - at});
    std::copy_n(text.data() + at, take, out);
    at += take;
    return take;
  };
}

template <typename Record>
void same_as_whole(const orv::Result<Record>& whole, const orv::Result<Record>& streamed) {
  if (whole.ok() != streamed.ok()) std::abort();
  if (whole.ok() ? !(*whole == *streamed)
                 : whole.error().full_text() != streamed.error().full_text()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<orv::sync::OfficialTipSnapshot>(text, orv::sync::read_official_tip_snapshot);
  round_trip<orv::sync::OfficialTailSnapshot>(text, [](std::string_view t) {
    return orv::sync::read_official_tail_snapshot(t);
  });
  // Small pieces put every token across a boundary somewhere.
  const size_t piece = size == 0 ? 1 : 1 + data[0] % 16;
  same_as_whole(orv::sync::read_official_tail_snapshot(text),
                orv::sync::read_official_tail_stream(pieces_of(text, piece)));
  same_as_whole(orv::read_json_document<orv::storage::PersistedChainState>(text),
                orv::sync::read_official_snapshot_stream(pieces_of(text, piece)));
  return 0;
}
