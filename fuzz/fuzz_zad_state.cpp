// The state-file reader on arbitrary bytes: no crash, and a state that reads must write back
// to bytes that read as the same state.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/fast_storage_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = orv::storage::read_fast_storage_state(text);
  if (!state.ok()) return 0;
  auto again =
      orv::storage::read_fast_storage_state(orv::storage::serialize_fast_storage_state(*state));
  if (!again.ok() || !(*again == *state)) std::abort();
  return 0;
}
