#include "desktop/gui/idle_wait.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>
#include <poll.h>

#include <atomic>
#include <cmath>

#include "platform/wake_counter.h"

namespace orv::desktop::gui {
namespace {

// Set once, on the window's thread, before the waker is handed out.
std::atomic<bool> waits_on_x11{false};

void wake() {
  if (platform::wake_counter_fd() < 0 || !waits_on_x11.load()) {
    glfwPostEmptyEvent();
    return;
  }
  platform::raise_wake_counter();
}

}  // namespace

IdleWaker idle_wait_waker() {
  waits_on_x11.store(glfwGetX11Display() != nullptr && platform::wake_counter_fd() >= 0);
  return wake;
}

void wait_for_events(double seconds) {
  Display* display = glfwGetX11Display();
  const int fd = platform::wake_counter_fd();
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
  platform::clear_wake_counter();
  glfwPollEvents();
}

}  // namespace orv::desktop::gui
