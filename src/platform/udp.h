#pragma once
// UDP over IPv4 for LAN beacons: one bound socket that may broadcast, one datagram per send
// and per receive, receives bounded by a wait. No address reuse: a port another process holds
// cannot be bound, so two nodes never share one discovery port unknowingly.

#include <chrono>
#include <cstddef>
#include <optional>

#include "platform/tcp.h"
#include "util/result.h"

namespace orv::platform {

struct UdpDatagram {
  size_t size = 0;          // bytes placed in the buffer
  bool truncated = false;   // the datagram was longer than the buffer; the rest is lost
  SocketAddress source;
};

class UdpSocket {
 public:
  UdpSocket() = default;
  ~UdpSocket() { close(); }
  UdpSocket(UdpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // An IPv4 socket bound to `address` (port 0 picks a free port).
  static Result<UdpSocket> bind(const SocketAddress& address);

  Status set_broadcast(bool on);
  // Sends `size` bytes as one datagram.
  Status send_to(const void* data, size_t size, const SocketAddress& destination);
  // Waits at most `wait` for one datagram; nothing when none arrived in time.
  Result<std::optional<UdpDatagram>> receive_from(void* data, size_t size, std::chrono::milliseconds wait);

  Result<SocketAddress> local_address() const;
  void close();

 private:
  int fd_ = -1;
};

}  // namespace orv::platform
