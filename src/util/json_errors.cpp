/*
 * Words JSON errors in two steps: a describe function phrases the found value, and
 * json_invalid_type or json_invalid_value puts that phrase before what was expected.
 */
#include "util/json_errors.h"

#include <fmt/format.h>

#include "util/text.h"

namespace orv {

std::string describe_json_bool(bool v) { return v ? "boolean `true`" : "boolean `false`"; }

std::string describe_json_integer(int64_t v) { return fmt::format("integer `{}`", v); }

// Separate from the signed form so that values above INT64_MAX print unchanged.
std::string describe_json_unsigned(uint64_t v) { return fmt::format("integer `{}`", v); }

// An exponent, inf or nan already contains one of the searched letters and gets no ".0" added.
std::string describe_json_float(double v) {
  std::string digits = fmt::format("{}", v);
  // Keep a float recognisable as one: 1.0, not 1.
  if (digits.find_first_of(".eEin") == std::string::npos) digits += ".0";
  return fmt::format("floating point `{}`", digits);
}

std::string describe_json_string(std::string_view v) {
  std::string out = "string \"";
  for (unsigned char c : v) {
    // The backslash goes in front and the byte itself still passes through append_control_escaped
    // below, so a"b is described as string "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    append_control_escaped(out, c);
  }
  out += '"';
  return out;
}

std::string json_invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string json_invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string json_missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string json_duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string json_invalid_length(size_t found, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", found, expected);
}

}  // namespace orv
