// The files the wallet snapshot reader takes from a data directory, over arbitrary bytes: the
// wallet file (object or array form, any network, keys whose addresses do not parse) gives a
// view or a located error and never a script that no key or payout address accounts for; a
// status file gives a height or nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/data/node_config.h"
#include "desktop/data/snapshot_parts.h"
#include "support/chain_builder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const orv::config::Config config = orv::test::regtest_test_config();
  auto view = orv::desktop::wallet_view_from_text(text, config, "");
  if (view.ok()) {
    if (view->scripts.size() > view->addresses.size()) std::abort();
    if (view->key_count != view->addresses.size()) std::abort();
  }
  (void)orv::desktop::storage_height_from_text(text);
  return 0;
}
