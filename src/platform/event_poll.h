#pragma once
// Readiness of many sockets on one thread (Linux epoll), for servers that keep a fixed set of
// event-loop threads instead of a thread per connection.

#include <sys/epoll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "util/result.h"

namespace orv::platform {

// One epoll set; closes it on destruction. Move only. Events are level-triggered unless the
// caller asks for EPOLLET.
class EventPoll {
 public:
  EventPoll() = default;
  ~EventPoll();
  EventPoll(EventPoll&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  EventPoll& operator=(EventPoll&& other) noexcept;
  EventPoll(const EventPoll&) = delete;
  EventPoll& operator=(const EventPoll&) = delete;

  static Result<EventPoll> create();

  // `events` are EPOLLIN, EPOLLOUT, EPOLLEXCLUSIVE, ...; `tag` comes back in data.ptr.
  Status add(int fd, uint32_t events, void* tag);
  Status modify(int fd, uint32_t events, void* tag);
  // Closing a socket also removes it; this is for one that stays open.
  Status remove(int fd);

  // Waits at most `wait` (rounded up to whole milliseconds) for events; how many were filled
  // in, 0 when the wait ran out. A wait interrupted by a signal gives 0.
  Result<size_t> wait(epoll_event* events, size_t capacity, std::chrono::nanoseconds wait);

 private:
  int fd_ = -1;
};

}  // namespace orv::platform
