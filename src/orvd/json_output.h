#pragma once
// The one way a command prints a JSON report: pretty with two spaces, keys in byte order,
// a newline after it, flushed.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

#include "util/result.h"

namespace orv::orvd {

void print_json_document(const nlohmann::json& doc);

// An ORV amount of a report in the coin text form; "amount exceeds MAX_MONEY" beyond the
// money supply.
Result<std::string> report_orv_text(uint64_t atoms);
// The same in a listing, which never fails on one row: beyond the money supply the atoms.
std::string listed_orv_text(uint64_t atoms);

}  // namespace orv::orvd
