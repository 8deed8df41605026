/*
 * Keeps one non-blocking eventfd for the process: raising adds one, clearing reads the sum and so
 * resets it, and without a descriptor both do nothing.
 */
#include "platform/wake_counter.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace orv::platform {

int wake_counter_fd() {
  static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

void raise_wake_counter() {
  const int fd = wake_counter_fd();
  if (fd < 0) return;
  const uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void clear_wake_counter() {
  const int fd = wake_counter_fd();
  if (fd < 0) return;
  uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
}

}  // namespace orv::platform
