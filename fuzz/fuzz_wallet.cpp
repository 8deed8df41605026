// The wallet file reader over arbitrary bytes: it must answer every input with a record or a
// located error, and what it reads must survive a write and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wallet/wallet_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto wallet = orv::wallet::read_wallet_file_json(text);
  if (wallet.ok()) {
    auto again = orv::wallet::read_wallet_file_json(orv::wallet::wallet_file_to_json(*wallet));
    if (!again.ok() || !(*again == *wallet)) std::abort();
  } else if (wallet.error().full_text().find(" at line ") == std::string::npos) {
    std::abort();
  }
  (void)orv::wallet::read_wallet_key_json(text);
  return 0;
}
