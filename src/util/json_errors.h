#pragma once
// The texts JSON readers give when a value does not fit what was expected, shared by every
// reader of records and messages.

#include <cstdint>
#include <string>
#include <string_view>

namespace orv {

// Descriptions of a found value, used as the first placeholder below.
inline constexpr std::string_view kJsonNullDescription = "null";
inline constexpr std::string_view kJsonArrayDescription = "sequence";
inline constexpr std::string_view kJsonObjectDescription = "map";
std::string describe_json_bool(bool v);
std::string describe_json_integer(int64_t v);
std::string describe_json_unsigned(uint64_t v);
std::string describe_json_float(double v);
std::string describe_json_string(std::string_view v);

// "invalid type: {found}, expected {expected}"
std::string json_invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string json_invalid_value(std::string_view found, std::string_view expected);
// "missing field `{name}`"
std::string json_missing_field(std::string_view name);
// "duplicate field `{name}`"
std::string json_duplicate_field(std::string_view name);
// "invalid length {found}, expected {expected}"
std::string json_invalid_length(size_t found, std::string_view expected);

}  // namespace orv
