/*
 * Makes text from a peer fit to show, and brings addresses to one form for comparison.
 */
#include "p2p/wire/peer_text.h"

#include "util/text.h"

namespace orv::p2p {

std::string sanitize_peer_text(std::string_view text, size_t cap) {
  // The cap counts input bytes; escapes and the dots can make the result longer.
  const bool cut = text.size() > cap;
  if (cut) text = text.substr(0, cap);
  std::string out;
  out.reserve(text.size() + (cut ? 3 : 0));
  for (unsigned char c : text) append_control_escaped(out, c);
  if (cut) out += "...";
  return out;
}

namespace {
constexpr std::string_view kTcpScheme = "tcp://";
}  // namespace

std::string strip_tcp_scheme(std::string_view address) {
  std::string_view rest = trim_white_space(address);
  while (rest.substr(0, kTcpScheme.size()) == kTcpScheme) rest.remove_prefix(kTcpScheme.size());
  return std::string(rest);
}

}  // namespace orv::p2p
