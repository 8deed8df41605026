#pragma once
// The strict decoder of the peer messages: the authority on what is refused and how the
// refusal reads; and the in-place entry of the fast decoder for the frame reader. Internal
// to src/p2p; other callers use read_wire_message.

#include <cstddef>
#include <string_view>

#include "p2p/wire/wire_message.h"

namespace orv::p2p {

// Readers of the chain records a message carries, each given one record's exact text (a
// list's elements one at a time); their errors must read as the strict record readers' do.
struct WireRecordReaders {
  Result<chain::Block> (*block)(std::string_view raw) = nullptr;
  Result<chain::Transaction> (*transaction)(std::string_view raw) = nullptr;
  Result<chain::IndexedHeader> (*header)(std::string_view raw) = nullptr;

  template <typename R>
  Result<R> read(std::string_view raw) const {
    if constexpr (std::is_same_v<R, chain::Block>) return block(raw);
    else if constexpr (std::is_same_v<R, chain::Transaction>) return transaction(raw);
    else return header(raw);
  }
};
extern const WireRecordReaders kStrictWireRecordReaders;

// The message walk both decoders share: the message object is read by the strict pull
// reader, and only the chain records go to `records`. When `text` is one of the frame
// reader's padded lines, every record's text is followed by at least kWireTextPadding
// readable bytes.
Result<WireMessage> read_wire_message_with(std::string_view text, const WireRecordReaders& records);

Result<WireMessage> read_wire_message_strict(std::string_view text);

// One field value that is not a chain record (a number, a text, a list of texts or of peers),
// read strictly from its exact text, which sat `depth` levels deep; the whole text must be
// the value. For numbers, texts, addr lists and peer lists.
template <typename T>
Status read_wire_field_strict(std::string_view raw, size_t depth, T& out);

// Readable bytes (of any value) that read_wire_message_in_place needs after the text.
inline constexpr size_t kWireTextPadding = 64;
// read_wire_message without copying the text first; `text` must be followed by at least
// kWireTextPadding readable bytes.
Result<WireMessage> read_wire_message_in_place(std::string_view text);

}  // namespace orv::p2p
