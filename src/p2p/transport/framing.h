#pragma once
// One peer message per line on a TCP connection: the writer encodes straight into a 64 KiB
// send buffer; the reader assembles a line of bounded length from receives of at most
// 8 KiB and decodes it. Both run within the socket's timeout for their direction (30 s when
// none is set), extended while the message's bytes keep passing (WireDeadlineScope), capped
// by the calling thread's operation context, and put the socket's timeout back before they
// return.

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/wire/wire_message.h"
#include "platform/large_buffer.h"
#include "platform/tcp.h"
#include "util/result.h"

namespace orv::p2p {

inline constexpr size_t kFrameReaderBufferBytes = 8192;
// A line buffer grown past this is freed once its frame is decoded.
inline constexpr size_t kKeptFrameLineBytes = size_t{1} << 20;
// The text bytes all frame readers of the process may be decoding at once.
inline constexpr uint64_t kFrameDecodeBudgetBytes = uint64_t{64} << 20;

inline constexpr std::string_view kPeerClosed = "peer closed";
inline constexpr std::string_view kIncompleteFrameAtDeadline = "incomplete frame at deadline";

// Bounds the bytes decoded at once across connections, since decoding costs a multiple of a
// frame's size: a frame waits until its bytes fit, and only a frame larger than the whole
// budget is refused ("message too large"). A wait ends early only by a cancellation.
class FrameDecodeBudget {
 public:
  explicit FrameDecodeBudget(uint64_t capacity) : capacity_(capacity) {}
  FrameDecodeBudget(const FrameDecodeBudget&) = delete;
  FrameDecodeBudget& operator=(const FrameDecodeBudget&) = delete;

  Status acquire(uint64_t bytes);
  void release(uint64_t bytes);
  uint64_t capacity() const { return capacity_; }
  uint64_t in_use() const;
  // Readers waiting for room now.
  size_t waiting() const;

 private:
  const uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  uint64_t in_use_ = 0;
  size_t waiting_ = 0;
};

// The budget every frame reader uses unless told otherwise.
FrameDecodeBudget& process_frame_decode_budget();

// The receiving side of one connection. Bytes after the last frame returned stay here for
// the next read_frame. Owns its socket handle (often a duplicate of the writer's).
class FrameReader {
 public:
  explicit FrameReader(platform::TcpSocket socket)
      : socket_(std::move(socket)), buffer_(kFrameReaderBufferBytes) {}

  platform::TcpSocket& socket() { return socket_; }
  // Received bytes not yet taken into a frame.
  size_t unread() const { return filled_ - position_; }
  // Bytes the line buffer holds on to between frames.
  size_t line_capacity() const { return line_.capacity; }
  // The budget is borrowed and must outlive the reader.
  void use_decode_budget(FrameDecodeBudget& budget) { budget_ = &budget; }

 private:
  friend Result<WireMessage> read_frame(FrameReader& reader, uint64_t limit);

  // The line being assembled. A receive that starts with no unread bytes lands straight at
  // its end, and room is kept after it for the decoder's padding, so that even a large line
  // is copied nowhere on its way to the decoder.
  struct FreeBytes {
    void operator()(char* p) const { std::free(p); }
  };
  struct Line {
    // Up to kKeptFrameLineBytes the line grows in the C library's memory; a longer one moves
    // once into a buffer reserved for the most the line may hold (at most the decode budget
    // at first), so that a frame of megabytes is not copied or moved at every doubling.
    std::unique_ptr<char, FreeBytes> small;
    platform::LargeBuffer large;
    size_t size = 0;
    size_t capacity = 0;
    char* data() const { return large.data() != nullptr ? large.data() : small.get(); }
    // The end of the line, with room for `n` more bytes and the padding; growth stops at
    // `most` bytes (padding included) unless more is needed.
    char* end_with_room(size_t n, size_t most);
    void release();
  };

  platform::TcpSocket socket_;
  std::vector<char> buffer_;
  size_t position_ = 0;
  size_t filled_ = 0;
  Line line_;
  FrameDecodeBudget* budget_ = &process_frame_decode_budget();
};

FrameReader new_frame_reader(platform::TcpSocket socket);

// Writes the message and its line feed. Fails with the context's errors, a send error or
// "peer write returned zero"; the socket is shut down only when part of the message left.
Status serialize_wire_message(platform::TcpSocket& socket, const WireMessage& message);

// Reads the next line of at most `limit` bytes (line feed included) and decodes it. The first
// byte must come within the socket's receive timeout (30 s when none is set); after it the
// frame's deadline grows as WireDeadlineScope describes; the thread's operation deadline
// bounds both. An expired deadline before any byte of a frame arrived leaves the
// reader and socket usable;
// every other failure shuts the socket down. A line completed by the receive that crossed the
// deadline is still returned. A line of a kind smaller than `limit` allows is refused as
// "message too large" before its fields are decoded; a line waits for its bytes to fit the
// reader's decode budget.
Result<WireMessage> read_frame(FrameReader& reader, uint64_t limit);

}  // namespace orv::p2p
