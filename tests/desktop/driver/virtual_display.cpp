/*
 * Runs a private Xvfb server as a child process and points this process's DISPLAY at it. start()
 * forks the server, reads the display number it picked from a pipe, and only then changes the
 * environment; the returned object owns the child, and its destructor stops it and puts the
 * previous DISPLAY back. The environment is shared by the whole process, so displays that overlap
 * should end in reverse order of their start.
 */
#include "driver/virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/child_process.h"

namespace orv::desktop::testing {

Result<VirtualDisplay> VirtualDisplay::start(std::chrono::milliseconds deadline, const std::string& screen) {
  ORV_ASSIGN_OR_RETURN(auto xvfb, platform::find_program_on_path("Xvfb"));
  int fds[2];
  if (::pipe(fds) != 0) return Error(fmt::format("pipe: {}", std::strerror(errno)));
  // All strings and the argument array are built before the fork, which leaves the child only
  // plain system calls to make before exec.
  const std::string fd_text = std::to_string(fds[1]);
  const std::string program = xvfb.string();
  std::vector<const char*> argv = {program.c_str(), "-displayfd", fd_text.c_str(), "-screen", "0",
                                   screen.c_str(), "-nolisten", "tcp", nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) return Error(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    ::close(fds[0]);
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(program.c_str(), const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(fds[1]);
  // With the parent's write end closed, a server that exits early shows up as end of file, so the
  // loop stops without waiting out the deadline.
  std::string number;
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The number may arrive in pieces; the newline marks it as complete.
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    // Time left is checked first because poll takes a negative timeout as "wait for ever".
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[32];
    const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    number.append(buffer, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  if (number.empty() || number.back() != '\n') {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Error("Xvfb did not report its display number in time");
  }
  // "99\n" becomes "99", and the name ":99".
  number.pop_back();
  std::optional<std::string> previous;
  if (const char* d = ::getenv("DISPLAY")) previous = d;
  const std::string name = ":" + number;
  ::setenv("DISPLAY", name.c_str(), 1);
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  return VirtualDisplay(pid, name, std::move(previous));
}

VirtualDisplay::VirtualDisplay(pid_t pid, std::string name, std::optional<std::string> previous)
    : pid_(pid), name_(std::move(name)), previous_display_(std::move(previous)) {}

VirtualDisplay::VirtualDisplay(VirtualDisplay&& other) noexcept
    : pid_(other.pid_), name_(std::move(other.name_)), previous_display_(std::move(other.previous_display_)) {
  // The moved-from object no longer owns the server, so its destructor neither kills it nor
  // touches DISPLAY.
  other.pid_ = -1;
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  // An unset DISPLAY is restored as unset, not as an empty string.
  if (previous_display_) {
    ::setenv("DISPLAY", previous_display_->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace orv::desktop::testing
