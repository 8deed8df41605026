// The compact scan of blocks and transactions against the general readers on arbitrary text:
// whatever the scan takes, the document's reader and the strict reader take as the same
// record, so that taking the scan first changes no reading and no error.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "chain/records_json.h"
#include "chain/records_json_scan.h"
#include "chain/records_json_simd.h"
#include "util/json_dom.h"

namespace {

using namespace orv::chain;

template <typename R>
void check(std::string_view text) {
  R scanned;
  if (!scan_compact_record(text, scanned)) return;
  const bool dom_same =
      orv::with_json_dom(text, [&](simdjson::error_code code, simdjson::dom::element root) {
        if (code != simdjson::SUCCESS) return false;
        auto r = record_from_simdjson<R>(root);
        return r.ok() && *r == scanned;
      });
  if (!dom_same) std::abort();
  auto strict = record_from_json_text_streamed<R>(text);
  if (!strict.ok() || !(*strict == scanned)) std::abort();
  // And the writers give the text back, less any space around it.
  R again;
  if (!scan_compact_record(to_json_string(scanned), again) || !(again == scanned)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check<Block>(text);
  check<Transaction>(text);
  return 0;
}
