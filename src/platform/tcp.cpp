/*
 * Turns address text into native socket addresses and wraps TCP calls so that failures come back
 * as errors with a kind callers can branch on. The text is either parsed as an IP literal without
 * any lookup or resolved through the system, and the resulting SocketAddress feeds connect or
 * bind. Connected, accepted and duplicated descriptors are handed out as TcpSocket. Timeouts and
 * the blocking mode live in the kernel's socket, not in these objects. System call errors are read
 * from errno, so they must be built before another call can change it.
 */
#include "platform/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace orv::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Takes decimal digits only, so signs, spaces and service names are refused. At most five digits
// keep the sum within 32 bits: 99999 still fits and then fails the range check. Port 0 passes.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

Error last_error() { return socket_error(errno); }

Result<std::optional<milliseconds>> read_timeout(int fd, int option) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (::getsockopt(fd, SOL_SOCKET, option, &tv, &len) != 0) return last_error();
  if (tv.tv_sec == 0 && tv.tv_usec == 0) return std::optional<milliseconds>();
  // Rounds up so that a set timeout never reads as zero: 1 µs gives (1 + 999) / 1000 = 1 ms, and
  // 1500 µs gives 2 ms.
  return std::optional<milliseconds>(milliseconds(int64_t{tv.tv_sec} * 1000 + (tv.tv_usec + 999) / 1000));
}

Status write_timeout(int fd, int option, std::optional<milliseconds> timeout) {
  // An all-zero timeval switches the timeout off, so nullopt, zero and negative values all mean
  // waiting without limit. 1500 ms becomes 1 s and 500000 µs.
  timeval tv{};
  if (timeout && timeout->count() > 0) {
    tv.tv_sec = static_cast<time_t>(timeout->count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout->count() % 1000) * 1000);
  }
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return last_error();
  return {};
}

// Changes O_NONBLOCK alone, keeping the other status flags, and skips the second call when the
// mode already fits.
Status set_blocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return last_error();
  int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return last_error();
  return {};
}

// Rounds up so that poll does not end before the deadline: 300000 ns left gives 1, not 0. Elapsed
// time gives 0, since a negative value would make poll wait forever, and long waits are capped at
// the largest int.
int ceil_millis(nanoseconds d) {
  if (d <= nanoseconds::zero()) return 0;
  auto ms = (d.count() + 999'999) / 1'000'000;
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress out;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return std::nullopt;
    // For "[::1]:80" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    std::string host(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(*port);
    if (::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr) != 1) return std::nullopt;
    std::memcpy(&out.storage_, &a, sizeof a);
    out.size_ = sizeof a;
    return out;
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  // Only a dotted IPv4 literal gets through: host names fail here, and so does unbracketed IPv6
  // such as "::1:80", whose host part is "::1".
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return std::nullopt;
  std::memcpy(&out.storage_, &a, sizeof a);
  out.size_ = sizeof a;
  return out;
}

SocketAddress SocketAddress::from_native(const sockaddr* addr, socklen_t len) {
  SocketAddress out;
  // The length comes from the caller, so it is capped to keep the copy inside the storage.
  len = std::min<socklen_t>(len, sizeof out.storage_);
  std::memcpy(&out.storage_, addr, len);
  out.size_ = len;
  return out;
}

uint16_t SocketAddress::port() const {
  if (is_ipv6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
}

std::string SocketAddress::to_string() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (is_ipv6()) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr, host,
                sizeof host);
    return fmt::format("[{}]:{}", host, port());
  }
  ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr, host,
              sizeof host);
  return fmt::format("{}:{}", host, port());
}

bool operator==(const SocketAddress& a, const SocketAddress& b) {
  // Compares the whole native structure, so for IPv6 the scope id and flow information count as
  // well as address and port.
  return a.size_ == b.size_ && std::memcmp(&a.storage_, &b.storage_, a.size_) == 0;
}

Error socket_error(int err) {
  std::string_view text;
  ErrorKind kind = ErrorKind::kOther;
  switch (err) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have the same value, a second case label would not compile.
    case EWOULDBLOCK:
#endif
      text = "would block";
      kind = ErrorKind::kWouldBlock;
      break;
    case ETIMEDOUT:
      text = "timed out";
      kind = ErrorKind::kTimedOut;
      break;
    case ECONNRESET:
      text = "connection reset";
      kind = ErrorKind::kConnectionReset;
      break;
    case ECONNABORTED:
    case EPIPE:
      text = "connection was aborted";
      kind = ErrorKind::kConnectionAborted;
      break;
    case ECONNREFUSED:
      text = "connection refused";
      break;
    default:
      break;
  }
  if (text.empty()) {
    char buf[256];
    // The GNU function may return a static string and leave buf untouched, so only the returned
    // pointer is used.
    const char* described = ::strerror_r(err, buf, sizeof buf);  // GNU form
    return Error(fmt::format("{} (os error {})", described, err), kind);
  }
  return Error(fmt::format("{} (os error {})", text, err), kind);
}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// Resetting the descriptor makes a second close harmless; otherwise it could close an unrelated
// file that was given the same number since.
void TcpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Starts the connection in non-blocking mode so that `wait` can bound it, then polls until it is
// settled. The returned socket is in blocking mode.
Result<TcpSocket> TcpSocket::connect(const SocketAddress& address, nanoseconds wait) {
  TcpSocket s(::socket(address.is_ipv6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) return last_error();
  ORV_TRY(set_blocking(s.fd_, false));
  int rc = ::connect(s.fd_, address.native(), address.native_size());
  // Both EINPROGRESS and EINTR leave the connection being set up in the background, so they go on
  // to the poll below.
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) return last_error();
  ORV_TRY(set_blocking(s.fd_, true));
  if (rc == 0) return s;
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    pollfd p{s.fd_, POLLOUT, 0};
    // The remaining time is computed anew on each round, so interrupting signals do not lengthen
    // the wait.
    int n = ::poll(&p, 1, ceil_millis(deadline - std::chrono::steady_clock::now()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_error();
    if (n == 0) return socket_error(ETIMEDOUT);
    break;
  }
  // Writability only says that the attempt ended; SO_ERROR tells whether it succeeded or why it
  // failed.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return last_error();
  if (so_error != 0) return socket_error(so_error);
  return s;
}

// May send fewer bytes than asked, so the caller must continue with the rest. MSG_NOSIGNAL turns a
// write to a closed connection into EPIPE, reported as kConnectionAborted, instead of a SIGPIPE
// that would by default end the process.
Result<size_t> TcpSocket::send(const void* data, size_t size) {
  for (;;) {
    ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

// Zero means the end of the stream when `size` is not zero. An expired receive timeout arrives as
// EAGAIN and thus as kWouldBlock, not kTimedOut.
Result<size_t> TcpSocket::receive(void* data, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == ESHUTDOWN) return size_t{0};
    if (errno != EINTR) return last_error();
  }
}

Result<std::optional<milliseconds>> TcpSocket::send_timeout() const {
  return read_timeout(fd_, SO_SNDTIMEO);
}
Result<std::optional<milliseconds>> TcpSocket::receive_timeout() const {
  return read_timeout(fd_, SO_RCVTIMEO);
}
Status TcpSocket::set_send_timeout(std::optional<milliseconds> timeout) {
  return write_timeout(fd_, SO_SNDTIMEO, timeout);
}
Status TcpSocket::set_receive_timeout(std::optional<milliseconds> timeout) {
  return write_timeout(fd_, SO_RCVTIMEO, timeout);
}

Status TcpSocket::set_nodelay(bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) return last_error();
  return {};
}

Status TcpSocket::set_blocking_mode(bool blocking) { return set_blocking(fd_, blocking); }

// Acts on the connection itself, so duplicates are shut down too; the descriptor stays open until
// close.
Status TcpSocket::shutdown_both() {
  if (::shutdown(fd_, SHUT_RDWR) != 0) return last_error();
  return {};
}

// The copy has its own descriptor but shares the socket, so a changed timeout or blocking mode
// shows in both. Plain dup would drop the close-on-exec flag.
Result<TcpSocket> TcpSocket::duplicate() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return last_error();
  return TcpSocket(fd);
}

Result<SocketAddress> TcpSocket::local_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return last_error();
  return SocketAddress::from_native(reinterpret_cast<sockaddr*>(&ss), len);
}

Result<SocketAddress> TcpSocket::peer_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return last_error();
  return SocketAddress::from_native(reinterpret_cast<sockaddr*>(&ss), len);
}

Result<TcpListener> TcpListener::bind(const SocketAddress& address, int backlog, bool v6_only) {
  TcpListener out;
  out.socket_ =
      TcpSocket(::socket(address.is_ipv6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!out.socket_.valid()) return last_error();
  // Lets a restarted listener take its port again while old connections linger in TIME_WAIT. It
  // must be set before bind to have effect, but a failure here is not fatal.
  int one = 1;
  ::setsockopt(out.socket_.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Also has to precede bind. Without `v6_only` the system's default decides whether IPv4 peers
  // are accepted too.
  if (v6_only && address.is_ipv6() &&
      ::setsockopt(out.socket_.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return last_error();
  }
  if (::bind(out.socket_.fd(), address.native(), address.native_size()) != 0) return last_error();
  if (::listen(out.socket_.fd(), backlog) != 0) return last_error();
  return out;
}

Status TcpListener::set_nonblocking() { return set_blocking(socket_.fd(), false); }

Result<TcpSocket> TcpListener::accept() {
  SocketAddress unused;
  return accept(unused);
}

namespace {

// Sets the flags as the connection is accepted, leaving no moment in which another thread's exec
// could inherit the descriptor. `peer` is written only on success.
Result<TcpSocket> accept_with_flags(int listener, SocketAddress& peer, int flags) {
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | flags);
    if (fd >= 0) {
      peer = SocketAddress::from_native(reinterpret_cast<sockaddr*>(&ss), len);
      return TcpSocket(fd);
    }
    if (errno != EINTR) return last_error();
  }
}

}  // namespace

Result<TcpSocket> TcpListener::accept(SocketAddress& peer) {
  return accept_with_flags(socket_.fd(), peer, 0);
}

// The mode applies to the accepted socket; whether this call itself waits depends on
// set_nonblocking.
Result<TcpSocket> TcpListener::accept_nonblocking(SocketAddress& peer) {
  return accept_with_flags(socket_.fd(), peer, SOCK_NONBLOCK);
}

// Splits at the last colon, so IPv6 works with or without brackets: "[::1]:80" and "::1:80" both
// give host "::1". The result keeps the resolver's order, holds at most `limit` addresses and may
// be empty.
Result<std::vector<SocketAddress>> resolve_host_port(std::string_view host_port, size_t limit) {
  size_t colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return Error("invalid socket address");
  std::string host(host_port.substr(0, colon));
  std::string port(host_port.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Checked first because getaddrinfo would also take service names such as "http".
  if (!parse_port(port)) return Error("invalid port value");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    // For EAI_SYSTEM the real cause is in errno.
    if (rc == EAI_SYSTEM) return last_error();
    return Error(fmt::format("failed to lookup address information: {}", ::gai_strerror(rc)));
  }
  std::vector<SocketAddress> out;
  for (addrinfo* p = list; p && out.size() < limit; p = p->ai_next) {
    if (p->ai_family == AF_INET || p->ai_family == AF_INET6)
      out.push_back(SocketAddress::from_native(p->ai_addr, p->ai_addrlen));
  }
  ::freeaddrinfo(list);
  return out;
}

}  // namespace orv::platform
