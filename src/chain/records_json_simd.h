#pragma once
// Reading a chain record from a value inside a simdjson DOM document, for decoders that parse
// a larger document themselves (a peer message: check its "type" member first, then hand
// each member's element here). This header pulls in simdjson: include it only where needed.
// Decoders built on simdjson On-Demand can pass the member's raw_json() text to
// record_from_json_text instead.

#include <simdjson.h>

#include "records/records.h"
#include "util/result.h"

namespace orv::chain {

// Same rules and texts as the readers of chain/records_json.h. Instantiated for the nine
// records.
template <typename Record>
Result<Record> record_from_simdjson(simdjson::dom::element value);

// The description of a value used inside "invalid type" and "invalid value" texts:
// null, boolean `true`, integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe_json_value(simdjson::dom::element value);

}  // namespace orv::chain
