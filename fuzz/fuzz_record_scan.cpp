// The compact scan of blocks and transactions against the general readers on arbitrary text:
// whatever the scan takes, the document's reader and the strict reader take as the same
// record, so that taking the scan first changes no reading and no error. A text opening with a
// script list is also read by both readings of such lists, which must agree.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "chain/byte_list_scan.h"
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

// A text opening with '[': the script list it starts, read element by element and in
// windows, must be taken or refused alike, with the same bytes and end.
void check_byte_list(std::string_view text) {
  if (text.empty() || text.front() != '[') return;
  const char* p = text.data() + 1;
  const char* end = text.data() + text.size();
  const char* close = static_cast<const char*>(std::memchr(p, ']', static_cast<size_t>(end - p)));
  if (close == nullptr) return;
  Bytes one;
  Bytes wide;
  const char* p_one = p;
  const char* p_wide = p;
  const bool by_one = scan_byte_list_by_element(p_one, close, one);
  const bool in_windows = scan_byte_list(p_wide, close, end, wide);
  if (by_one != in_windows) std::abort();
  if (by_one && (one != wide || p_one != p_wide)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check<Block>(text);
  check<Transaction>(text);
  check_byte_list(text);
  return 0;
}
