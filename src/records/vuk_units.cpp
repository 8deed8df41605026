/*
 * Screens the trimmed text, then leaves the digits to parse_u128.
 */
#include "records/vuk_units.h"

namespace orv::protocols {

Result<u128> parse_vuk_units(std::string_view text) {
  std::string_view body = trim_white_space(text);
  // Emptiness is tested first because front() needs a character.
  if (body.empty() || body.front() == '-') return Error("invalid VUK units");
  return parse_u128(body, 10);
}

}  // namespace orv::protocols
