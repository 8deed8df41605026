// The desktop program's settings file and Ethereum wallet book readers over arbitrary bytes:
// every input gives a record or a located error, and settings that were read survive a write
// and a second read unchanged, as does a wallet book.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/data/gui_prefs.h"
#include "desktop/external/ethereum_wallet_book.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const orv::desktop::GuiPrefs defaults = orv::desktop::default_gui_settings({});
  auto prefs = orv::desktop::parse_gui_prefs(text, defaults);
  if (prefs.ok()) {
    auto again = orv::desktop::parse_gui_prefs(orv::desktop::serialize_gui_prefs(*prefs), defaults);
    if (!again.ok() || !(*again == *prefs)) std::abort();
  } else if (prefs.error().full_text().find(" at line ") == std::string::npos) {
    std::abort();
  }
  auto book = orv::desktop::parse_ethereum_wallet_book(text);
  if (!book.ok()) {
    if (book.error().full_text().find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  // The key is written as it is stored; a plain one is written as read here (no seal key).
  for (auto& entry : book->wallets) {
    if (entry.stored_key.empty()) entry.stored_key = entry.private_key_hex;
  }
  auto again = orv::desktop::parse_ethereum_wallet_book(orv::desktop::serialize_ethereum_wallet_book(*book));
  if (!again.ok() || again->wallets.size() != book->wallets.size() || again->rpc_url != book->rpc_url ||
      again->chain_id != book->chain_id || again->selected_index != book->selected_index) {
    std::abort();
  }
  for (size_t i = 0; i < book->wallets.size(); ++i) {
    const auto& a = book->wallets[i];
    const auto& b = again->wallets[i];
    if (a.address != b.address || a.label != b.label || a.created_unix != b.created_unix ||
        a.stored_key != (b.stored_key.empty() ? b.private_key_hex : b.stored_key)) {
      std::abort();
    }
  }
  return 0;
}
