#pragma once
// Reading a block or a transaction straight from the compact text our writers produce (the
// journal's lines, the records inside peer messages), without building a document first.
// Scripts are written as lists of small numbers and make up most of a block's text; a
// document spends a tape entry on each of them, which made the document most of a
// journal's decode.

#include <optional>
#include <string_view>
#include <type_traits>

#include "records/records.h"

namespace orv::chain {

// Reads `text` into `out` when it is the record's compact text: members in declaration order
// and no others, no space inside (around the whole text is allowed), integers without sign,
// fraction, exponent or leading zero and within their type, hashes as 64 hex digits without
// escapes. Any other text, valid or not, is refused (false; `out` is then unspecified) and left
// to the general readers, which read it or word its error. Whatever this takes, they read
// as the same record: it accepts a subset of what they accept, never more.
bool scan_compact_record(std::string_view text, Block& out);
bool scan_compact_record(std::string_view text, Transaction& out);

// The record `text` holds when the scan above takes it; nothing when it refuses the text, or
// for a record it does not read. For readers generic over the record type.
template <typename Record>
std::optional<Record> scanned_compact_record(std::string_view text) {
  if constexpr (std::is_same_v<Record, Block> || std::is_same_v<Record, Transaction>) {
    Record out;
    if (scan_compact_record(text, out)) return out;
  }
  return std::nullopt;
}

}  // namespace orv::chain
