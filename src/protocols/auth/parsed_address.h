#pragma once
// chain::parse_address and parse_address_with_prefix with the same answers, remembering the
// addresses the calling thread parsed lately: a block's markers name the same few addresses
// over and over, and each parse hashes its checksum. The same for printing an address, whose
// checksum is hashed again each time.

#include <string>
#include <string_view>

#include "records/address.h"
#include "util/result.h"

namespace orv::protocols {

Result<chain::Address> parse_address_remembered(std::string_view text);
Result<chain::Address> parse_address_with_prefix_remembered(std::string_view text,
                                                            std::string_view prefix);

// chain::format_address and chain::address_to_string with the same text.
void format_address_remembered(const chain::Address& address, std::string& out);
std::string address_to_string_remembered(const chain::Address& address);

}  // namespace orv::protocols
