// The pending block relay file reader over arbitrary bytes: every input gives a record or a
// located error, and what it reads survives a write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/relay/pending_block_relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = orv::p2p::read_pending_block_relay_json(text);
  if (record.ok()) {
    auto again = orv::p2p::read_pending_block_relay_json(orv::p2p::pending_block_relay_to_json(*record));
    if (!again.ok() || !(*again == *record)) std::abort();
  } else if (record.error().full_text().find(" at line ") == std::string::npos) {
    std::abort();
  }
  return 0;
}
