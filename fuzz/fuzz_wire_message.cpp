// Peer message decoding on arbitrary bytes: no crash; the fast path and the strict reader
// agree on every input (accepted or refused, the same message, the same text); an accepted
// message encodes to text that decodes to it again. The input also goes through read_frame
// over a loopback pair, cut at its line feeds.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "p2p/transport/framing.h"
#include "p2p/wire/wire_decode_strict.h"
#include "p2p/wire/wire_message.h"

using namespace orv::p2p;

namespace {

void check_text(std::string_view text) {
  auto fast = read_wire_message(text);
  auto strict = read_wire_message_strict(text);
  if (fast.ok() != strict.ok()) std::abort();
  if (!fast.ok()) {
    if (fast.error().full_text() != strict.error().full_text()) std::abort();
    return;
  }
  if (!(*fast == *strict)) std::abort();
  auto again = read_wire_message(encode_wire_message(*fast));
  if (!again.ok() || !(*again == *fast)) std::abort();
}

void check_frames(std::string_view bytes) {
  static auto listener =
      orv::platform::TcpListener::bind(*orv::platform::SocketAddress::parse("127.0.0.1:0"));
  if (!listener.ok() || bytes.size() > 65536) return;
  auto a = orv::platform::TcpSocket::connect(*listener->local_address(), std::chrono::seconds(5));
  if (!a.ok()) return;
  auto b = listener->accept();
  if (!b.ok()) return;
  size_t sent = 0;
  while (sent < bytes.size()) {
    auto n = a->send(bytes.data() + sent, bytes.size() - sent);
    if (!n.ok()) return;
    sent += *n;
  }
  a->close();  // the reader sees the end after the bytes
  FrameReader reader = new_frame_reader(std::move(b).value());
  for (int i = 0; i < 64; ++i) {
    auto m = read_frame(reader, 4096);
    if (!m.ok()) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_text(text);
  check_frames(text);
  return 0;
}
