// parse_hash32_hex on arbitrary text: no crash, and a success prints back as the trimmed
// input in lower case.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "records/records.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = orv::chain::parse_hash32_hex(text);
  if (!r.ok()) return 0;
  std::string expected(orv::trim_white_space(text));
  for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (orv::chain::hash32_to_hex(*r) != expected) std::abort();
  return 0;
}
