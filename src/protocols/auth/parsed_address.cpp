#include "protocols/auth/parsed_address.h"

#include <array>
#include <cstdint>
#include <cstring>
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

// A printed address under the whole address it prints.
struct Printed {
  chain::Address address;
  std::string text;
};

Printed& printed_slot_for(const chain::Address& address) {
  thread_local std::array<Printed, kSlots> slots;
  // The payload is a hash already: its first bytes spread the slots.
  uint64_t spread = 0;
  std::memcpy(&spread, address.payload.data(), sizeof spread);
  return slots[(spread ^ std::hash<std::string_view>{}(address.hrp)) % kSlots];
}

}  // namespace

void format_address_remembered(const chain::Address& address, std::string& out) {
  Printed& slot = printed_slot_for(address);
  if (slot.text.empty() || !(slot.address == address)) {
    std::string text;
    chain::format_address(address, text);
    slot = Printed{address, std::move(text)};
  }
  out += slot.text;
}

std::string address_to_string_remembered(const chain::Address& address) {
  std::string text;
  format_address_remembered(address, text);
  return text;
}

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
