// The status-file reader and the chunked chain scan on arbitrary bytes: no crash, and a
// status that reads must write back to text that reads as the same status.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/chain_status_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)orv::storage::scan_legacy_chain_text(text);
  (void)orv::storage::read_recent_block_list_json(text);
  auto status = orv::storage::read_chain_status_json(text);
  if (!status.ok()) return 0;
  for (auto layout : {orv::JsonLayout::kCompact, orv::JsonLayout::kPretty}) {
    auto again =
        orv::storage::read_chain_status_json(orv::storage::serialize_chain_status(*status, layout));
    if (!again.ok() || !(*again == *status)) std::abort();
  }
  return 0;
}
