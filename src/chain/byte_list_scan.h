#pragma once
// The elements of a script written as a list of numbers ("[118,169,20]"), read for the compact
// record scan (chain/records_json_scan.h). Scripts are most of a block's text, and reading
// their numbers was most of a journal's decode.

#include <cstddef>

#include "records/records.h"

namespace orv::chain {

// Reads the elements of a non-empty list into `out`: `p` is at the first element, `close` at
// the first ']' from `p` on, and `end` is where the text ends (`close` < `end`). Every element
// is one to three digits without a leading zero, at most 255, followed by ',' or, the last,
// by `close`. On success `p` is past `close`; on a refusal `p` and `out` are unspecified.
// 64 characters at a time where the processor has the instructions
// (wide_byte_list_scan_available()), element by element elsewhere.
bool scan_byte_list(const char*& p, const char* close, const char* end, Bytes& out);
bool wide_byte_list_scan_available();

// The element-by-element reading alone, for the tests that hold both readings to one answer.
bool scan_byte_list_by_element(const char*& p, const char* close, Bytes& out);

}  // namespace orv::chain
