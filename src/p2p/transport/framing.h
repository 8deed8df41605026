#pragma once
// One peer message per line on a TCP connection: the writer encodes straight into a 64 KiB
// send buffer; the reader assembles a line of bounded length from receives of at most
// 8 KiB and decodes it. Both run within the socket's timeout for their direction (30 s when
// none is set), capped by the calling thread's operation context, and put the socket's
// timeout back before they return.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/wire/wire_message.h"
#include "platform/tcp.h"
#include "util/result.h"

namespace orv::p2p {

inline constexpr size_t kFrameReaderBufferBytes = 8192;

inline constexpr std::string_view kPeerClosed = "peer closed";
inline constexpr std::string_view kMessageTooLarge = "message too large";
inline constexpr std::string_view kIncompleteFrameAtDeadline = "incomplete frame at deadline";

// The receiving side of one connection. Bytes after the last frame returned stay here for
// the next read_frame. Owns its socket handle (often a duplicate of the writer's).
class FrameReader {
 public:
  explicit FrameReader(platform::TcpSocket socket)
      : socket_(std::move(socket)), buffer_(kFrameReaderBufferBytes) {}

  platform::TcpSocket& socket() { return socket_; }
  // Received bytes not yet taken into a frame.
  size_t unread() const { return filled_ - position_; }

 private:
  friend Result<WireMessage> read_frame(FrameReader& reader, uint64_t limit);

  // The line being assembled. A receive that starts with no unread bytes lands straight at
  // its end, and room is kept after it for the decoder's padding, so that even a large line
  // is copied nowhere on its way to the decoder.
  struct Line {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    size_t capacity = 0;
    // The end of the line, with room for `n` more bytes and the padding.
    char* end_with_room(size_t n);
  };

  platform::TcpSocket socket_;
  std::vector<char> buffer_;
  size_t position_ = 0;
  size_t filled_ = 0;
  Line line_;
};

FrameReader new_frame_reader(platform::TcpSocket socket);

// Writes the message and its line feed. Fails with the context's errors, a send error or
// "peer write returned zero"; the socket is shut down only when part of the message left.
Status serialize_wire_message(platform::TcpSocket& socket, const WireMessage& message);

// Reads the next line of at most `limit` bytes (line feed included) and decodes it. An
// expired deadline before any byte of a frame arrived leaves the reader and socket usable;
// every other failure shuts the socket down. A line completed by the receive that crossed the
// deadline is still returned.
Result<WireMessage> read_frame(FrameReader& reader, uint64_t limit);

}  // namespace orv::p2p
