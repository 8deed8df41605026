// The signature results file and its salt file as read from disk, on arbitrary bytes: no
// crash; a file that decodes writes back byte for byte, and so does a salt. The first byte
// picks the bound, so that both sides of it are reached.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "storage/signature_cache_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto salt = orv::storage::decode_signature_cache_salt(bytes)) {
    if (orv::storage::encode_signature_cache_salt(*salt) != bytes) std::abort();
  }
  // The seeds are made under a salt of 0x5a bytes.
  orv::chain::SignatureCacheSalt salt{};
  salt.fill(0x5a);
  const size_t bound = size == 0 ? 0 : data[0] % 8;
  for (size_t max_entries : {bound, orv::chain::kMaxSignatureCacheEntries}) {
    auto entries = orv::storage::decode_signature_cache(bytes, salt, max_entries);
    if (!entries) continue;
    if (entries->size() > max_entries) std::abort();
    if (orv::storage::encode_signature_cache(salt, *entries) != bytes) std::abort();
  }
  return 0;
}
