#include "desktop/gui/idle_wait.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>

namespace orv::desktop::gui {
namespace {

// Made once and kept for the process: a worker may still wake after the window is gone.
int wake_counter() {
  static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

// Set once, on the window's thread, before the waker is handed out.
std::atomic<bool> waits_on_x11{false};

void wake() {
  const int fd = wake_counter();
  if (fd < 0 || !waits_on_x11.load()) {
    glfwPostEmptyEvent();
    return;
  }
  const uint64_t one = 1;
  // A counter that is already up wakes the wait just as well.
  (void)!::write(fd, &one, sizeof one);
}

}  // namespace

IdleWaker idle_wait_waker() {
  waits_on_x11.store(glfwGetX11Display() != nullptr && wake_counter() >= 0);
  return wake;
}

void wait_for_events(double seconds) {
  Display* display = glfwGetX11Display();
  const int fd = wake_counter();
  if (display == nullptr || fd < 0) {
    glfwWaitEventsTimeout(seconds);
    return;
  }
  // Events already read from the connection would not wake the poll (this also sends what the
  // frame left unsent).
  if (XEventsQueued(display, QueuedAfterFlush) == 0) {
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {fd, POLLIN, 0}};
    (void)::poll(fds, 2, static_cast<int>(std::ceil(seconds * 1000)));
  }
  // Taken before the frame's logic drains the channels: an answer sent after this wakes the
  // next wait.
  uint64_t count = 0;
  (void)!::read(fd, &count, sizeof count);
  glfwPollEvents();
}

}  // namespace orv::desktop::gui
