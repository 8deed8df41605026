#pragma once
// Socket I/O bounded by the calling thread's operation context: every wait is cut into
// slices of at most 200 ms, so a deadline or a set cancel token is noticed within one slice,
// and every send moves at most 64 KiB.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/tcp.h"
#include "util/operation_context.h"
#include "util/result.h"

namespace orv::p2p {

inline constexpr size_t kMaxSendBytes = 65536;
inline constexpr std::chrono::milliseconds kSocketWaitSlice{200};
// The budget of a send or receive on a socket without a timeout of its own.
inline constexpr std::chrono::seconds kDefaultSocketBudget{30};

inline constexpr std::string_view kPeerWriteReturnedZero = "peer write returned zero";

// The timeout of one wait: the smaller of `remaining` and 200 ms, in whole milliseconds
// rounded up (150.2 ms gives 151 ms).
std::chrono::milliseconds socket_wait_slice(std::chrono::nanoseconds remaining);

// Now plus the socket's timeout for a direction (30 s when it has none), capped by the
// context's deadline.
MonotonicInstant socket_budget_deadline(std::optional<std::chrono::milliseconds> timeout);

// A writer over one connected socket; `socket` is borrowed and must outlive the writer.
struct DeadlineSocketWriter {
  MonotonicInstant deadline;
  platform::TcpSocket* socket = nullptr;
  // Set once any send took a byte; never cleared.
  bool bytes_sent = false;
};

// One send of at most 64 KiB within the writer's deadline; returns the bytes taken. An empty
// range returns 0 without touching the socket. Waits that end without progress are repeated
// while time remains; a cancellation or an expired deadline ends the write.
Result<size_t> deadline_socket_write(DeadlineSocketWriter& writer, std::span<const uint8_t> bytes);

// The 64 KiB buffer a message producer writes into; a full buffer goes out through
// deadline_socket_write, so a large message never exists in memory as a whole.
class MessageWriteBuffer {
 public:
  explicit MessageWriteBuffer(DeadlineSocketWriter& writer);
  MessageWriteBuffer(const MessageWriteBuffer&) = delete;
  MessageWriteBuffer& operator=(const MessageWriteBuffer&) = delete;

  // Buffers `piece`, sending what is buffered first when it does not fit; a piece of 64 KiB
  // or more is sent without being copied.
  Status write(std::string_view piece);
  // Sends everything buffered.
  Status flush();

 private:
  Status send_all(std::string_view bytes);

  DeadlineSocketWriter& writer_;
  std::string buffer_;
};

// Writes the message bytes that `produce` puts into the buffer (the caller's producer adds
// the final line feed), then flushes. The deadline is the socket's send timeout from now
// (30 s without one), capped by the context. The socket's send timeout is put back
// afterwards; a send that failed after part of the message left shuts the socket down.
using MessageProducer = std::function<Status(MessageWriteBuffer&)>;
Status send_within_socket_deadline(platform::TcpSocket& socket, const MessageProducer& produce);

}  // namespace orv::p2p
