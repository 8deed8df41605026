// The outbox file reader over arbitrary bytes: every input gives a file or a located error,
// and what it reads survives a write and a second read unchanged, in both layouts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wallet/outbox.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = orv::wallet::read_pending_tx_file_json(text);
  if (file.ok()) {
    for (bool pretty : {true, false}) {
      auto again =
          orv::wallet::read_pending_tx_file_json(orv::wallet::pending_tx_file_to_json(*file, pretty));
      if (!again.ok() || !(*again == *file)) std::abort();
    }
  } else if (file.error().full_text().find(" at line ") == std::string::npos) {
    std::abort();
  }
  (void)orv::wallet::read_pending_tx_record_json(text);
  return 0;
}
