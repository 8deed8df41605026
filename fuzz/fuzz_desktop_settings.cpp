// The desktop program's settings file and Ethereum wallet book readers over arbitrary bytes:
// every input gives a record or a located error, and settings that were read survive a write
// and a second read unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/data/gui_prefs.h"
#include "desktop/external/external_types.h"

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
  if (!book.ok() && book.error().full_text().find(" at line ") == std::string::npos) std::abort();
  return 0;
}
