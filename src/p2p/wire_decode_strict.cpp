/*
 * Refuses every text with one fixed error, without reading it.
 */
#include "p2p/wire_decode_strict.h"

namespace orv::p2p {

Result<WireMessage> read_wire_message_strict(std::string_view) {
  return Error("invalid peer message");
}

}  // namespace orv::p2p
