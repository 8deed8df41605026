#pragma once
// One JSON text as a value tree, read with the strict reader so that every caller words its
// errors the same way and nesting stays within the caller's depth limit.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orv {

// One JSON text as a value tree (objects with their keys in ascending byte order; of a
// repeated key the last value stays), with the reader's error texts.
Result<nlohmann::json> read_json_tree(std::string_view text, size_t max_depth);

// Compact JSON text; bytes that are not UTF-8 are shown as U+FFFD instead of failing.
std::string compact_json(const nlohmann::json& value);

}  // namespace orv
