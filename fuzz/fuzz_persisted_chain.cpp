// The whole-chain reader ("chain.json", snapshot payloads) on arbitrary bytes: no crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/persisted_chain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto chain = orv::storage::read_persisted_chain_state(
      std::string_view(reinterpret_cast<const char*>(data), size));
  (void)chain;
  return 0;
}
