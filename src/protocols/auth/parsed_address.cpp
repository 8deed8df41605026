#include "protocols/auth/parsed_address.h"

#include <array>
#include <functional>
#include <string>

namespace orv::protocols {
namespace {

// Only texts that parsed are kept, each under its own full text, so a hit answers exactly as
// a parse would; a text that fails is parsed again for its error.
struct Remembered {
  std::string text;
  chain::Address address;
};
constexpr size_t kSlots = 64;

Remembered& slot_for(std::string_view text) {
  thread_local std::array<Remembered, kSlots> slots;
  return slots[std::hash<std::string_view>{}(text) % kSlots];
}

}  // namespace

Result<chain::Address> parse_address_remembered(std::string_view text) {
  Remembered& slot = slot_for(text);
  if (!slot.text.empty() && slot.text == text) return slot.address;
  Result<chain::Address> parsed = chain::parse_address(text);
  if (parsed.ok() && !text.empty()) slot = Remembered{std::string(text), *parsed};
  return parsed;
}

Result<chain::Address> parse_address_with_prefix_remembered(std::string_view text,
                                                            std::string_view prefix) {
  Result<chain::Address> parsed = parse_address_remembered(text);
  if (parsed.ok() && parsed->hrp == prefix) return parsed;
  return chain::parse_address_with_prefix(text, prefix);
}

}  // namespace orv::protocols
