/*
 * Runs one socket through bind, connect and getsockname in that order and returns the first
 * failing call's errno as the error.
 */
#include "platform/udp_route.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace orv::platform {
namespace {

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<SocketAddress> udp_route_local_address(const SocketAddress& destination) {
  Fd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return socket_error(errno);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(s.fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return socket_error(errno);
  int rc;
  do {
    // A connect interrupted by a signal is repeated; any other failure leaves the loop with errno
    // still set for the return after it.
    rc = ::connect(s.fd, destination.native(), destination.native_size());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return socket_error(errno);
  sockaddr_storage local{};
  // Goes in as the buffer size and comes back as the length of the address actually written.
  socklen_t len = sizeof local;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return socket_error(errno);
  return SocketAddress::from_native(reinterpret_cast<const sockaddr*>(&local), len);
}

}  // namespace orv::platform
