// The readers of the official tip record and tail files on arbitrary bytes: no crash, and
// whatever reads writes back to text that reads as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sync/official_files.h"
#include "sync/official_files_json.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<orv::sync::OfficialTipSnapshot>(text, orv::sync::read_official_tip_snapshot);
  round_trip<orv::sync::OfficialTailSnapshot>(text, orv::sync::read_official_tail_snapshot);
  return 0;
}
