#pragma once
// Text a peer chose (reject reasons, agents, names in error texts) is shown or stored only
// through this: control characters escaped, length capped, so that a peer can neither forge
// lines of our output nor make it grow without bound.

#include <cstddef>
#include <string>
#include <string_view>

namespace orv::p2p {

inline constexpr size_t kPeerTextCap = 256;

// `text` with control characters (and DEL) written as \n, \t, \r or \u{..}, cut after `cap`
// bytes of input with "..." appended when it was longer.
std::string sanitize_peer_text(std::string_view text, size_t cap = kPeerTextCap);

// The normalised form of a peer address: white space trimmed, then every leading "tcp://".
std::string strip_tcp_scheme(std::string_view address);

}  // namespace orv::p2p
