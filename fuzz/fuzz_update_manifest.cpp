// The update manifest as the update server sends it, over arbitrary bytes: every input gives
// a manifest or an error under "parse update manifest JSON"; a manifest that reads is checked
// and its texts come out trimmed, its digest lower-cased.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/updater/update_rules.h"
#include "util/text.h"

namespace {

void require_trimmed(const std::string& text) {
  if (orv::trim_white_space(text) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace up = orv::desktop::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = up::parse_update_manifest(text);
  if (!manifest.ok()) {
    if (!manifest.error().full_text().starts_with("parse update manifest JSON: ")) std::abort();
    return 0;
  }
  for (const std::string* field : {&manifest->version, &manifest->url, &manifest->sha256, &manifest->channel,
                                   &manifest->network, &manifest->published_at, &manifest->signature}) {
    require_trimmed(*field);
  }
  for (char c : manifest->sha256) {
    if (c >= 'A' && c <= 'Z') std::abort();
  }
  auto origin = up::check_update_manifest(*manifest);
  if (origin.ok() && !origin->starts_with("https://")) std::abort();
  (void)up::compare_versions(manifest->version, "v1.8.6");
  (void)up::manifest_update_signature(*manifest);
  return 0;
}
