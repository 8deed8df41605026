#include "p2p/peer_text.h"

#include <fmt/format.h>

#include "util/text.h"

namespace orv::p2p {

std::string sanitize_peer_text(std::string_view text, size_t cap) {
  // The cap counts input bytes before escaping, so the result can be longer: a newline becomes two
  // characters, and a cut adds three dots.
  const bool cut = text.size() > cap;
  if (cut) text = text.substr(0, cap);
  std::string out;
  out.reserve(text.size() + (cut ? 3 : 0));
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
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
