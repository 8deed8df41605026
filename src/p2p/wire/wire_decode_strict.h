#pragma once
// The strict decoder of the peer messages: the authority on what is refused and how the
// refusal reads; and the in-place entry of the fast decoder for the frame reader. Internal
// to src/p2p; other callers use read_wire_message.

#include <cstddef>
#include <string_view>

#include "p2p/wire/wire_message.h"

namespace orv::p2p {

Result<WireMessage> read_wire_message_strict(std::string_view text);

// Readable bytes (of any value) that read_wire_message_in_place needs after the text.
inline constexpr size_t kWireTextPadding = 64;
// read_wire_message without copying the text first; `text` must be followed by at least
// kWireTextPadding readable bytes.
Result<WireMessage> read_wire_message_in_place(std::string_view text);

}  // namespace orv::p2p
