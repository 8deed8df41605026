#include "p2p/transport/framing.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "p2p/transport/deadline_io.h"
#include "p2p/wire/wire_decode_strict.h"

namespace orv::p2p {

using std::chrono::milliseconds;

FrameReader new_frame_reader(platform::TcpSocket socket) { return FrameReader(std::move(socket)); }

char* FrameReader::Line::end_with_room(size_t n, size_t most) {
  const size_t needed = size + n + kWireTextPadding;
  if (needed <= capacity) return data() + size;
  const size_t grown = std::max(needed, std::min(capacity * 2, most));
  if (large.data() == nullptr && grown <= kKeptFrameLineBytes + kWireTextPadding) {
    char* larger = static_cast<char*>(std::realloc(small.get(), grown));
    if (larger == nullptr) throw std::bad_alloc();
    (void)small.release();
    small.reset(larger);
  } else {
    constexpr size_t kReserved = kFrameDecodeBudgetBytes + kFrameReaderBufferBytes + kWireTextPadding;
    Result<platform::LargeBuffer> moved =
        platform::LargeBuffer::reserve(std::max(grown, std::min(kReserved, std::max(most, needed))));
    if (!moved.ok()) throw std::bad_alloc();
    if (size > 0) std::memcpy(moved->data(), data(), size);
    large = std::move(moved).value();
    small.reset();
  }
  capacity = large.data() != nullptr ? large.size() : grown;
  return data() + size;
}

void FrameReader::Line::release() {
  small.reset();
  large = platform::LargeBuffer();
  size = 0;
  capacity = 0;
}

Status FrameDecodeBudget::acquire(uint64_t bytes) {
  if (bytes > capacity_) return Error(std::string(kMessageTooLarge), ErrorKind::kInvalidData);
  std::unique_lock lock(mutex_);
  ++waiting_;
  while (capacity_ - in_use_ < bytes) {
    Status cancelled = check_operation_cancelled();
    if (!cancelled.ok()) {
      --waiting_;
      return cancelled;
    }
    // Decoding is work on the processor alone, so room comes soon; the slices only let a
    // cancellation through.
    room_.wait_for(lock, kSocketWaitSlice);
  }
  --waiting_;
  in_use_ += bytes;
  return {};
}

void FrameDecodeBudget::release(uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    in_use_ -= bytes;
  }
  room_.notify_all();
}

uint64_t FrameDecodeBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

size_t FrameDecodeBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

FrameDecodeBudget& process_frame_decode_budget() {
  static FrameDecodeBudget* budget = new FrameDecodeBudget(kFrameDecodeBudgetBytes);  // threads may outlive main
  return *budget;
}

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
  WireDeadlineScope frame_deadline(saved_timeout);
  MonotonicInstant deadline = frame_deadline.deadline();
  auto progressed = [&](size_t frame_bytes) { deadline = frame_deadline.progressed(frame_bytes); };

  auto read_line = [&]() -> Result<WireMessage> {
    FrameReader::Line& line = reader.line_;
    line.size = 0;
    // The most a line of `limit` bytes needs, so that doubling never runs past it.
    const size_t most = static_cast<size_t>(std::min<uint64_t>(limit, SIZE_MAX / 2)) +
                        kFrameReaderBufferBytes + kWireTextPadding;
    size_t partial = 0;
    std::optional<milliseconds> slice_set;
    // How many of `available` bytes at `start` belong to the line, and whether they end it.
    auto measure = [&](const char* start, size_t available) -> Result<std::pair<size_t, bool>> {
      const char* feed = static_cast<const char*>(std::memchr(start, '\n', available));
      const size_t n = feed ? static_cast<size_t>(feed - start) + 1 : available;
      const uint64_t room = partial > limit ? 0 : limit - partial;
      if (n > room) return Error(std::string(kMessageTooLarge), ErrorKind::kInvalidData);
      return std::pair<size_t, bool>{n, feed != nullptr};
    };
    for (;;) {
      Result<std::chrono::nanoseconds> left = operation_time_remaining(deadline);
      if (!left.ok()) {
        if (partial > 0 && left.error().kind() != ErrorKind::kInterrupted)
          return Error(std::string(kIncompleteFrameAtDeadline), ErrorKind::kInvalidData);
        return std::move(left).error();
      }
      // The slice is 200 ms until the last one, so the timeout rarely changes between receives.
      const milliseconds slice = socket_wait_slice(*left);
      if (slice != slice_set) {
        ORV_TRY(socket.set_receive_timeout(slice));
        slice_set = slice;
      }
      bool complete = false;
      if (reader.unread() > 0) {
        const char* start = reader.buffer_.data() + reader.position_;
        ORV_ASSIGN_OR_RETURN(auto taken, measure(start, reader.unread()));
        std::memcpy(line.end_with_room(taken.first, most), start, taken.first);
        line.size += taken.first;
        reader.position_ += taken.first;
        complete = taken.second;
        progressed(line.size);
      } else {
        char* end = line.end_with_room(kFrameReaderBufferBytes, most);
        Result<size_t> got = socket.receive(end, kFrameReaderBufferBytes);
        if (!got.ok()) {
          if (keeps_connection(got.error())) continue;
          return std::move(got).error();
        }
        if (*got == 0) return Error(std::string(kPeerClosed), ErrorKind::kUnexpectedEof);
        ORV_ASSIGN_OR_RETURN(auto taken, measure(end, *got));
        line.size += taken.first;
        // What follows the line feed waits in the reader for the next frame.
        reader.position_ = 0;
        reader.filled_ = *got - taken.first;
        std::memcpy(reader.buffer_.data(), end + taken.first, reader.filled_);
        complete = taken.second;
        progressed(line.size);
      }
      if (!complete) {
        partial = line.size;
        continue;
      }
      // A complete line is delivered even when the deadline passed while it was being taken:
      // dropping it would leave the stream open with a message silently missing (a thread
      // held off the processor past its deadline would lose acknowledgements and blocks).
      // Only a cancellation still ends the read.
      ORV_TRY(check_operation_cancelled());
      std::memset(line.data() + line.size, 0, kWireTextPadding);
      ORV_TRY(reader.budget_->acquire(line.size));
      Result<WireMessage> message = read_wire_message_in_place(std::string_view(line.data(), line.size));
      reader.budget_->release(line.size);
      if (!message.ok()) return Error(std::move(message).error().full_text(), ErrorKind::kInvalidData);
      return message;
    }
  };

  Result<WireMessage> result = read_line();
  // A large frame's buffer is not kept for the next one: a connection that sent one would
  // otherwise hold its size for as long as it stays open.
  if (reader.line_.capacity > kKeptFrameLineBytes + kWireTextPadding) reader.line_.release();
  (void)socket.set_receive_timeout(saved_timeout);
  if (!result.ok() && !keeps_connection(result.error())) (void)socket.shutdown_both();
  return result;
}

}  // namespace orv::p2p
