#pragma once
// chain::parse_address and parse_address_with_prefix with the same answers, remembering the
// addresses the calling thread parsed lately: a block's markers name the same few addresses
// over and over, and each parse hashes its checksum.

#include <string_view>

#include "records/address.h"
#include "util/result.h"

namespace orv::protocols {

Result<chain::Address> parse_address_remembered(std::string_view text);
Result<chain::Address> parse_address_with_prefix_remembered(std::string_view text,
                                                            std::string_view prefix);

}  // namespace orv::protocols
