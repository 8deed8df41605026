/*
 * Owns one epoll descriptor and turns its calls into Result and Status values. The set is changed
 * through one shared helper, and wait fills the caller's array with ready events whose data.ptr is
 * the tag given at add or modify. An fd_ of -1 means nothing is owned, so a moved-from object
 * closes nothing.
 */
#include "platform/event_poll.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/tcp.h"

namespace orv::platform {

EventPoll::~EventPoll() {
  if (fd_ >= 0) ::close(fd_);
}

EventPoll& EventPoll::operator=(EventPoll&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<EventPoll> EventPoll::create() {
  EventPoll out;
  out.fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (out.fd_ < 0) return socket_error(errno);
  return out;
}

namespace {

Status control(int poll, int op, int fd, uint32_t events, void* tag) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = tag;
  if (::epoll_ctl(poll, op, fd, &event) != 0) return socket_error(errno);
  return {};
}

}  // namespace

Status EventPoll::add(int fd, uint32_t events, void* tag) {
  return control(fd_, EPOLL_CTL_ADD, fd, events, tag);
}

Status EventPoll::modify(int fd, uint32_t events, void* tag) {
  return control(fd_, EPOLL_CTL_MOD, fd, events, tag);
}

Status EventPoll::remove(int fd) { return control(fd_, EPOLL_CTL_DEL, fd, 0, nullptr); }

Result<size_t> EventPoll::wait(epoll_event* events, size_t capacity, std::chrono::nanoseconds wait) {
  using std::chrono::milliseconds;
  // Rounded up: a loop that waits for a deadline must not wake just before it, again and again.
  const auto ms = wait.count() <= 0 ? 0 : std::chrono::ceil<milliseconds>(wait).count();
  // epoll_wait takes an int: 1.2 ms arrives here as 2, a zero or negative wait as 0, which polls
  // without blocking, and longer waits stop at INT_MAX.
  const int timeout = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  const int max = capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity);
  const int n = ::epoll_wait(fd_, events, max, timeout);
  if (n >= 0) return static_cast<size_t>(n);
  // Callers loop anyway, so a signal looks like an elapsed wait.
  if (errno == EINTR) return size_t{0};
  return socket_error(errno);
}

}  // namespace orv::platform
