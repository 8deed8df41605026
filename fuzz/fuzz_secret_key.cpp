// parse_secret_key_hex on arbitrary text (a wallet file's secret field): no crash, and an
// accepted secret is exactly the trimmed input's 32 bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/text.h"
#include "wallet/signing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = orv::wallet::parse_secret_key_hex(text);
  if (!key.ok()) return 0;
  auto decoded = orv::hex_decode(orv::trim_white_space(text));
  if (!decoded.ok() || decoded->size() != 32) std::abort();
  if (!std::equal(decoded->begin(), decoded->end(), key->bytes().begin())) std::abort();
  return 0;
}
