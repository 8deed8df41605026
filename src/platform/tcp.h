#pragma once
// TCP over IPv4 and IPv6 for the peer layer: address literals ("1.2.3.4:17444",
// "[::1]:17444"), a connect bounded by a wait, send and receive timeouts, no-delay, shutdown
// and a second handle for a reader. Sends never raise SIGPIPE; a call interrupted by a signal
// is repeated, which is unrelated to cancelling an operation (that happens above this layer).
//
// Every system error is reported as "<text> (os error <errno>)" with one fixed text per kind,
// so that callers may classify by text: "timed out", "would block", "connection reset",
// "connection was aborted" (also a send to a peer that has gone, EPIPE). Other errors use the
// system's own description.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orv::platform {

// An IPv4 or IPv6 address with a port.
class SocketAddress {
 public:
  // Parses "a.b.c.d:port" or "[v6]:port" (port 0..65535, no blanks); nothing for any other
  // text, including host names.
  static std::optional<SocketAddress> parse(std::string_view text);
  static SocketAddress from_native(const sockaddr* addr, socklen_t len);

  bool is_ipv6() const { return storage_.ss_family == AF_INET6; }
  uint16_t port() const;
  // The form parse() reads: "127.0.0.1:17444", "[::1]:17444".
  std::string to_string() const;

  const sockaddr* native() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t native_size() const { return size_; }

  friend bool operator==(const SocketAddress& a, const SocketAddress& b);

 private:
  sockaddr_storage storage_{};
  socklen_t size_ = 0;
};

// The error for a system error number, with its canonical text and kind.
Error socket_error(int err);

// One connected (or listening) socket; closes it on destruction. Move only.
class TcpSocket {
 public:
  TcpSocket() = default;
  explicit TcpSocket(int fd) : fd_(fd) {}
  ~TcpSocket() { close(); }
  TcpSocket(TcpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Opens a socket of the address's family, starts a non-blocking connect, returns the
  // socket to blocking mode and waits at most `wait` for the connect to finish. A wait that
  // runs out fails with kind timed out.
  static Result<TcpSocket> connect(const SocketAddress& address, std::chrono::nanoseconds wait);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();

  // One send of at most `size` bytes; returns how many the system took.
  Result<size_t> send(const void* data, size_t size);
  // One receive; 0 when the peer has shut down its side or the connection is shut down.
  Result<size_t> receive(void* data, size_t size);

  // The direction's timeout; nothing when none is set.
  Result<std::optional<std::chrono::milliseconds>> send_timeout() const;
  Result<std::optional<std::chrono::milliseconds>> receive_timeout() const;
  // Nothing (or zero) clears the timeout.
  Status set_send_timeout(std::optional<std::chrono::milliseconds> timeout);
  Status set_receive_timeout(std::optional<std::chrono::milliseconds> timeout);

  Status set_nodelay(bool on);
  // Blocking (the default of a connected socket) or non-blocking mode.
  Status set_blocking_mode(bool blocking);
  // Shuts both directions down; the handle stays open.
  Status shutdown_both();
  // A second handle on the same connection (for a reader beside a writer).
  Result<TcpSocket> duplicate() const;

  Result<SocketAddress> local_address() const;
  Result<SocketAddress> peer_address() const;

 private:
  int fd_ = -1;
};

// A listening socket (the inbound listener and loopback tests).
class TcpListener {
 public:
  // Binds with address reuse and listens; port 0 picks a free port. `v6_only` keeps an IPv6
  // listener from taking IPv4 clients as ::ffff: addresses.
  static Result<TcpListener> bind(const SocketAddress& address, int backlog = 64,
                                  bool v6_only = false);

  // Without a waiting connection accept() fails at once with kind would block.
  Status set_nonblocking();
  Result<TcpSocket> accept();
  // The same, with the peer's address filled in by the accept itself (no second call).
  Result<TcpSocket> accept(SocketAddress& peer);
  // The same, handing out the connection as a non-blocking socket (for an event loop).
  Result<TcpSocket> accept_nonblocking(SocketAddress& peer);
  Result<SocketAddress> local_address() const { return socket_.local_address(); }
  int fd() const { return socket_.fd(); }

 private:
  TcpSocket socket_;
};

// Asks the system resolver for the addresses of "host:port" ("[host]:port" for a bracketed
// literal), in the resolver's order, at most `limit` of them. Blocks for as long as the
// resolver takes; the peer layer calls it only on its own lookup threads.
Result<std::vector<SocketAddress>> resolve_host_port(std::string_view host_port, size_t limit);

}  // namespace orv::platform
