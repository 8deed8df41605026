#pragma once
// A private X display for window tests: an Xvfb server (Debian's xvfb) started on a display
// number it picks itself, with Mesa's software OpenGL chosen for this process. While it lives,
// DISPLAY names it; the server ends with it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "util/result.h"

namespace orv::desktop::testing {

class VirtualDisplay {
 public:
  // Starts the server and waits (at most `deadline`) until it accepts clients.
  static Result<VirtualDisplay> start(std::chrono::milliseconds deadline = std::chrono::seconds(120),
                                      const std::string& screen = "1600x1000x24");
  VirtualDisplay(VirtualDisplay&& other) noexcept;
  VirtualDisplay& operator=(VirtualDisplay&&) = delete;
  VirtualDisplay(const VirtualDisplay&) = delete;
  ~VirtualDisplay();

  // ":N"
  const std::string& name() const { return name_; }

 private:
  VirtualDisplay(pid_t pid, std::string name, std::optional<std::string> previous);
  pid_t pid_ = -1;
  std::string name_;
  std::optional<std::string> previous_display_;
};

}  // namespace orv::desktop::testing
