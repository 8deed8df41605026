// The whole-chain reader ("chain.json", snapshot payloads) on arbitrary bytes: no crash, and
// whatever reads writes back to text that reads as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/persisted_chain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto chain = orv::storage::read_persisted_chain_state(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!chain.ok()) return 0;
  auto again = orv::storage::read_persisted_chain_state(
      orv::storage::serialize_persisted_chain_state(*chain));
  if (!again.ok() || !(*again == *chain)) std::abort();
  return 0;
}
