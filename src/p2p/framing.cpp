/*
 * Carries wire messages over a TCP socket as lines ended by a line feed, with one deadline for a
 * whole message. When reading, the socket's receive timeout is the budget of the frame: read_frame
 * turns it into a deadline, waits in slices and puts the saved timeout back before it returns.
 * Bytes that arrive after a line feed stay in the FrameReader, so the next frame has to be read
 * through the same reader.
 */
#include "p2p/framing.h"

#include <algorithm>
#include <cstring>

#include "p2p/deadline_io.h"

namespace orv::p2p {

using std::chrono::milliseconds;

FrameReader new_frame_reader(platform::TcpSocket socket) { return FrameReader(std::move(socket)); }

Status serialize_wire_message(platform::TcpSocket& socket, const WireMessage& message) {
  return send_within_socket_deadline(socket, [&](MessageWriteBuffer& buffer) -> Status {
    ORV_TRY(encode_wire_message_to(message, [&](std::string_view piece) { return buffer.write(piece); }));
    return buffer.write("\n");
  });
}

namespace {

bool keeps_connection(const Error& e) {
  return e.kind() == ErrorKind::kTimedOut || e.kind() == ErrorKind::kWouldBlock;
}

}  // namespace

Result<WireMessage> read_frame(FrameReader& reader, uint64_t limit) {
  platform::TcpSocket& socket = reader.socket_;
  ORV_ASSIGN_OR_RETURN(std::optional<milliseconds> saved_timeout, socket.receive_timeout());
  OperationContext request;
  request.deadline = socket_budget_deadline(saved_timeout);
  OperationScope scope(request);
  const MonotonicInstant deadline = *request.deadline;

  auto read_line = [&]() -> Result<WireMessage> {
    std::string& frame = reader.frame_;
    frame.clear();
    size_t partial = 0;
    for (;;) {
      Result<std::chrono::nanoseconds> left = operation_time_remaining(deadline);
      if (!left.ok()) {
        // The bytes taken so far have left the buffer, so a later call would start in the middle
        // of a message. Reporting invalid data instead of a timeout makes read_frame shut the
        // connection down.
        if (partial > 0 && left.error().kind() != ErrorKind::kInterrupted)
          return Error(std::string(kIncompleteFrameAtDeadline), ErrorKind::kInvalidData);
        return std::move(left).error();
      }
      ORV_TRY(socket.set_receive_timeout(socket_wait_slice(*left)));
      if (reader.unread() == 0) {
        Result<size_t> got = socket.receive(reader.buffer_.data(), reader.buffer_.size());
        size_t n = 0;
        if (got.ok()) {
          n = *got;
        } else if (keeps_connection(got.error())) {
          // A slice that ends without data is no failure yet; the top of the loop decides by the
          // deadline.
          continue;
        } else {
          return std::move(got).error();
        }
        reader.position_ = 0;
        reader.filled_ = n;
      }
      if (reader.unread() == 0) return Error(std::string(kPeerClosed), ErrorKind::kUnexpectedEof);
      const uint8_t* start = reader.buffer_.data() + reader.position_;
      const uint8_t* feed = static_cast<const uint8_t*>(std::memchr(start, '\n', reader.unread()));
      size_t n = feed ? static_cast<size_t>(feed - start) + 1 : reader.unread();
      // The limit counts the line feed. With limit 100 and 90 bytes held, room is 10: a final
      // piece of 10 bytes passes and one of 11 fails. The test before the subtraction keeps the
      // unsigned value from wrapping.
      uint64_t room = partial > limit ? 0 : limit - partial;
      if (n > room) return Error(std::string(kMessageTooLarge), ErrorKind::kInvalidData);
      frame.append(reinterpret_cast<const char*>(start), n);
      reader.position_ += n;
      if (!feed) {
        partial = frame.size();
        continue;
      }
      // The line is complete, but it only counts when it arrived in time.
      ORV_TRY(operation_time_remaining(deadline));
      Result<WireMessage> message = read_wire_message(frame);
      if (!message.ok()) return Error(std::move(message).error().full_text(), ErrorKind::kInvalidData);
      return message;
    }
  };

  Result<WireMessage> result = read_line();
  (void)socket.set_receive_timeout(saved_timeout);
  // After a quiet timeout the stream still stands between two frames and can be read again; after
  // other errors its position can't be relied on.
  if (!result.ok() && !keeps_connection(result.error())) (void)socket.shutdown_both();
  return result;
}

}  // namespace orv::p2p
