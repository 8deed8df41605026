/*
 * Sends a message in bounded pieces under a deadline that moves later as bytes leave.
 * send_within_socket_deadline() installs the deadline scope and runs the producer, whose text
 * collects in the buffer and goes out through deadline_socket_write(). Each successful send
 * reports the running total to the scope, which returns the new deadline for the writer. The scope
 * changes the thread's operation context, so it must end on the thread that created it.
 */
#include "p2p/transport/deadline_io.h"

#include <algorithm>

namespace orv::p2p {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

milliseconds socket_wait_slice(nanoseconds remaining) {
  nanoseconds slice = std::min<nanoseconds>(remaining, kSocketWaitSlice);
  // Time already spent gives 0. The rounding up below turns 0.3 ms into 1 ms, where plain division
  // would give 0.
  if (slice < nanoseconds::zero()) slice = nanoseconds::zero();
  return milliseconds((slice.count() + 999'999) / 1'000'000);
}

MonotonicInstant socket_budget_deadline(std::optional<milliseconds> timeout) {
  MonotonicInstant deadline =
      std::chrono::steady_clock::now() +
      (timeout ? nanoseconds(*timeout) : nanoseconds(kDefaultSocketBudget));
  const auto& ctx = current_operation_context();
  if (ctx.deadline) deadline = std::min(deadline, *ctx.deadline);
  return deadline;
}

// The initialisers depend on the members' declaration order: `outer_` must read the caller's
// deadline before `saved_` installs the new one, which itself needs `deadline_`.
WireDeadlineScope::WireDeadlineScope(std::optional<milliseconds> timeout)
    : silence_(timeout ? nanoseconds(*timeout) : nanoseconds(kDefaultSocketBudget)),
      start_(std::chrono::steady_clock::now()),
      outer_(current_operation_context().deadline),
      deadline_(socket_budget_deadline(timeout)),
      saved_(enter_operation_deadline(deadline_context(deadline_))) {}

WireDeadlineScope::~WireDeadlineScope() { restore_operation_deadline(std::move(saved_)); }

// `bytes` is the total so far, not the size of the last send. With a 3 s timeout and 64 KiB passed
// the allowance is 2 s, so one second after the start the deadline becomes the earlier of start +
// 5 s and now + 3 s: 4 s after the start.
MonotonicInstant WireDeadlineScope::progressed(uint64_t bytes) {
  // Whole seconds first, so that no permitted size comes near overflowing the clock.
  const uint64_t whole = bytes / kWireFloorBytesPerSecond;
  const uint64_t rest = bytes % kWireFloorBytesPerSecond;
  // `rest` is below 32768, so the product fits easily in 64 bits; 49152 bytes give 1 s + 0.5 s.
  const nanoseconds allowance =
      std::chrono::seconds(whole) + nanoseconds(rest * 1'000'000'000 / kWireFloorBytesPerSecond);
  MonotonicInstant later = std::min(start_ + silence_ + allowance, std::chrono::steady_clock::now() + silence_);
  if (outer_) later = std::min(later, *outer_);
  if (later <= deadline_) return deadline_;
  deadline_ = later;
  // The caller's context goes back first, because entering from the current one could not move the
  // deadline later. `saved_` is copied here, as the destructor still needs it.
  restore_operation_deadline(saved_);
  (void)enter_operation_deadline(deadline_context(deadline_));
  return deadline_;
}

Result<size_t> deadline_socket_write(DeadlineSocketWriter& writer, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return size_t{0};
  const size_t size = std::min(bytes.size(), kMaxSendBytes);
  for (;;) {
    ORV_ASSIGN_OR_RETURN(nanoseconds remaining, operation_time_remaining(writer.deadline));
    // Set again each round, so the last slice shrinks to the time left.
    ORV_TRY(writer.socket->set_send_timeout(socket_wait_slice(remaining)));
    Result<size_t> sent = writer.socket->send(bytes.data(), size);
    if (sent.ok()) {
      // Passing zero on as success would make send_all() loop without advancing.
      if (*sent == 0) return Error(std::string(kPeerWriteReturnedZero), ErrorKind::kWriteZero);
      writer.bytes_sent = true;
      writer.sent += *sent;
      if (writer.grows) writer.deadline = writer.grows->progressed(writer.sent);
      return *sent;
    }
    ErrorKind kind = sent.error().kind();
    if (kind != ErrorKind::kWouldBlock && kind != ErrorKind::kTimedOut) return std::move(sent).error();
  }
}

MessageWriteBuffer::MessageWriteBuffer(DeadlineSocketWriter& writer) : writer_(writer) {
  buffer_.reserve(kMaxSendBytes);
}

Status MessageWriteBuffer::send_all(std::string_view bytes) {
  auto span = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  while (!span.empty()) {
    ORV_ASSIGN_OR_RETURN(size_t n, deadline_socket_write(writer_, span));
    span = span.subspan(n);
  }
  return {};
}

Status MessageWriteBuffer::write(std::string_view piece) {
  if (buffer_.size() + piece.size() <= kMaxSendBytes) {
    buffer_.append(piece);
    return {};
  }
  // What is buffered must leave first to keep the byte order. With 60000 bytes held and a piece of
  // 10000, the 60000 are sent and the piece starts the new buffer.
  ORV_TRY(flush());
  if (piece.size() >= kMaxSendBytes) return send_all(piece);
  buffer_.append(piece);
  return {};
}

Status MessageWriteBuffer::flush() {
  Status sent = send_all(buffer_);
  // Unsent text is discarded: after a failure the message cannot be completed anyway.
  buffer_.clear();
  return sent;
}

Status send_within_socket_deadline(platform::TcpSocket& socket, const MessageProducer& produce) {
  // Taken before any write, since each slice overwrites the socket's send timeout.
  ORV_ASSIGN_OR_RETURN(std::optional<milliseconds> saved_timeout, socket.send_timeout());
  WireDeadlineScope scope(saved_timeout);

  DeadlineSocketWriter writer{scope.deadline(), &socket, false, &scope};
  Status result;
  // A context already cancelled or expired fails here, before the producer runs or a byte leaves.
  if (auto left = operation_time_remaining(writer.deadline); !left.ok()) result = std::move(left).error();
  if (result.ok()) {
    MessageWriteBuffer buffer(writer);
    result = produce(buffer);
    if (result.ok()) result = buffer.flush();
  }
  Status restored = socket.set_send_timeout(saved_timeout);
  // The peer holds part of a message: the stream cannot carry another one.
  if (!result.ok() && writer.bytes_sent) (void)socket.shutdown_both();
  // The message's own error takes precedence; a failure to restore the timeout is reported only
  // when the message went out.
  if (!result.ok()) return result;
  return restored;
}

}  // namespace orv::p2p
