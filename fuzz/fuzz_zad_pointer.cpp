// The commit pointer reader on arbitrary bytes: no crash, and a pointer that reads must write
// back to bytes that read as the same pointer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/fast_storage_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto pointer = orv::storage::read_fast_storage_pointer(text);
  if (!pointer.ok()) return 0;
  auto again = orv::storage::read_fast_storage_pointer(
      orv::storage::serialize_fast_storage_pointer(*pointer));
  if (!again.ok() || !(*again == *pointer)) std::abort();
  return 0;
}
