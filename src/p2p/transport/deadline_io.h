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

// A message that has begun may pass with the socket's timeout for its direction of silence
// at a time, and take in all that timeout plus its size at this rate: a large run over a slow
// link arrives, a peer that trickles bytes (or takes them that way) holds no thread.
inline constexpr uint64_t kWireFloorBytesPerSecond = 32 * 1024;

// The deadline of one message on the wire, installed as the calling thread's operation
// deadline for the life of the scope (the caller's is put back at its end). It starts at
// socket_budget_deadline(timeout) and moves later as the message's bytes pass, as described
// at kWireFloorBytesPerSecond; never past the deadline in force when the scope began, whose
// cancel tokens stay in force. A nested OperationScope could not move it later.
class WireDeadlineScope {
 public:
  explicit WireDeadlineScope(std::optional<std::chrono::milliseconds> timeout);
  ~WireDeadlineScope();
  WireDeadlineScope(const WireDeadlineScope&) = delete;
  WireDeadlineScope& operator=(const WireDeadlineScope&) = delete;

  MonotonicInstant deadline() const { return deadline_; }
  // `bytes` of the message have passed, the last of them just now; the deadline from now on.
  MonotonicInstant progressed(uint64_t bytes);

 private:
  const std::chrono::nanoseconds silence_;
  const MonotonicInstant start_;
  const std::optional<MonotonicInstant> outer_;
  MonotonicInstant deadline_;
  OperationContext saved_;
};

// A writer over one connected socket; `socket` is borrowed and must outlive the writer.
struct DeadlineSocketWriter {
  MonotonicInstant deadline;
  platform::TcpSocket* socket = nullptr;
  // Set once any send took a byte; never cleared.
  bool bytes_sent = false;
  // When set (borrowed), each send moves `deadline` on with the bytes sent so far.
  WireDeadlineScope* grows = nullptr;
  uint64_t sent = 0;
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
// (30 s without one), moved on as the message leaves (WireDeadlineScope), capped by the
// context. The socket's send timeout is put back
// afterwards; a send that failed after part of the message left shuts the socket down.
using MessageProducer = std::function<Status(MessageWriteBuffer&)>;
Status send_within_socket_deadline(platform::TcpSocket& socket, const MessageProducer& produce);

}  // namespace orv::p2p
