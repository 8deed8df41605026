#pragma once
// The one way a command prints a JSON report: pretty with two spaces, keys in byte order,
// a newline after it, flushed.

#include <nlohmann/json_fwd.hpp>

namespace orv::orvd {

void print_json_document(const nlohmann::json& doc);

}  // namespace orv::orvd
