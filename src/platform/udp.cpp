/*
 * Wraps one IPv4 datagram socket whose descriptor has a single owner. bind() creates it, and sends
 * and receives then work on that descriptor, repeating calls a signal interrupts. System failures
 * come back as socket_error() results, while a quiet wait is an empty success.
 */
#include "platform/udp.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orv::platform {

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    // Frees the descriptor held so far, which would leak once overwritten.
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void UdpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a repeated close(), or the destructor after it, a no-op instead of closing a reused
  // number.
  fd_ = -1;
}

Result<UdpSocket> UdpSocket::bind(const SocketAddress& address) {
  if (address.is_ipv6()) return Error("UDP sockets are IPv4 only");
  UdpSocket socket;
  socket.fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket.fd_ < 0) return socket_error(errno);
  // On failure errno is read before the local socket's destructor closes the descriptor.
  if (::bind(socket.fd_, address.native(), address.native_size()) != 0) return socket_error(errno);
  return socket;
}

Status UdpSocket::set_broadcast(bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) != 0) return socket_error(errno);
  return {};
}

Status UdpSocket::send_to(const void* data, size_t size, const SocketAddress& destination) {
  ssize_t sent;
  do {
    sent = ::sendto(fd_, data, size, MSG_NOSIGNAL, destination.native(), destination.native_size());
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return socket_error(errno);
  return {};
}

Result<std::optional<UdpDatagram>> UdpSocket::receive_from(void* data, size_t size,
                                                           std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  int ready;
  do {
    // A negative wait becomes 0, an immediate check, because poll() takes a negative timeout as
    // endless.
    ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0)));
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return socket_error(errno);
  if (ready == 0) return std::optional<UdpDatagram>{};
  sockaddr_storage from{};
  iovec io{data, size};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  ssize_t got;
  do {
    // Readiness is no guarantee: Linux may drop a datagram with a bad checksum after poll()
    // reported it, and a blocking read would then outlast the wait.
    got = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<UdpDatagram>{};
    return socket_error(errno);
  }
  UdpDatagram datagram;
  datagram.size = static_cast<size_t>(got);
  // With a 100-byte buffer, a 150-byte datagram gives size 100 and truncated true.
  datagram.truncated = (msg.msg_flags & MSG_TRUNC) != 0;
  datagram.source = SocketAddress::from_native(reinterpret_cast<const sockaddr*>(&from), msg.msg_namelen);
  return std::optional<UdpDatagram>(datagram);
}

// After binding port 0, this tells which port the system picked.
Result<SocketAddress> UdpSocket::local_address() const {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return socket_error(errno);
  return SocketAddress::from_native(reinterpret_cast<const sockaddr*>(&local), len);
}

}  // namespace orv::platform
