#pragma once
// Names of the name service: one label of a-z and 0-9 followed by ".orv".

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orv::protocols {

// The canonical "label.orv" form of `name`: white space and trailing dots stripped, ASCII
// letters lower-cased, one trailing ".orv" removed; the label must then be non-empty, at
// most `max_label_chars` bytes and only a-z and 0-9.
Result<std::string> normalize_ons_name(std::string_view name, size_t max_label_chars);

}  // namespace orv::protocols
