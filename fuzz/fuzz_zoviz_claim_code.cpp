// The claim code text a user pastes ("VOZEDAVA1|txid|vout|code") over arbitrary bytes: the
// reader never throws, a code it accepts formats back to itself, and no refusal repeats the
// private code.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocols/zoviz/zoviz.h"
#include "records/records.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = protocols::parse_blast_claim_code(text);
  if (!parsed.ok()) {
    // A last field that is a valid code must not come back in the refusal (no fixed text
    // holds twelve code characters in a row, so a match can only be the code).
    const std::string_view trimmed = trim_white_space(text);
    const size_t bar = trimmed.rfind('|');
    if (bar != std::string_view::npos) {
      const std::string_view last = trim_white_space(trimmed.substr(bar + 1));
      if (protocols::blast_code_hash(last).ok()) {
        check(parsed.error().full_text().find(last) == std::string::npos);
      }
    }
    return 0;
  }
  check(protocols::blast_code_hash(parsed->code).ok());
  auto again = protocols::format_blast_claim_code(parsed->txid, parsed->code);
  check(again.ok());
  auto back = protocols::parse_blast_claim_code(*again);
  check(back.ok() && back->txid == parsed->txid && back->vout == 0 && back->code == parsed->code);
  return 0;
}
