// The saved Zoviz codes file reader over arbitrary bytes: every input gives records or a
// located error, and records that were read survive a write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/wallet/blast_codes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto records = orv::desktop::parse_blast_code_records(text);
  if (records.ok()) {
    auto again = orv::desktop::parse_blast_code_records(orv::desktop::serialize_blast_code_records(*records));
    if (!again.ok() || !(*again == *records)) std::abort();
  } else if (records.error().full_text().find(" at line ") == std::string::npos) {
    std::abort();
  }
  return 0;
}
