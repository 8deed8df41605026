#pragma once
// The strict decoder of the peer messages: the authority on what is refused and how the
// refusal reads. Internal to src/p2p; callers use read_wire_message.

#include <string_view>

#include "p2p/wire_message.h"

namespace orv::p2p {

Result<WireMessage> read_wire_message_strict(std::string_view text);

}  // namespace orv::p2p
