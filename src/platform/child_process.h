#pragma once
// Child processes started from an argument vector, never through a shell: the program is
// looked up on PATH (absolute directories only, so the working directory is never searched),
// the child inherits the standard streams, and its owner polls it, or terminates and reaps it.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace orv::platform {

// The first executable regular file called `name` in a directory of PATH. Relative and empty
// PATH entries (which mean the working directory) are skipped. Fails with
// "<name> not found on PATH".
Result<std::filesystem::path> find_program_on_path(std::string_view name);

// How a child ended.
struct ChildExit {
  // Exit status of a child that ended normally.
  std::optional<int> code;
  // Signal that ended it otherwise.
  std::optional<int> signal;

  bool success() const { return code && *code == 0; }
  // "exit code: 7", or "signal: 9" for a child a signal ended.
  std::string describe() const;
};

// One end of a pipe to a child, closed when dropped. Reads and writes never block (the owner
// waits in poll_pipes) and a write to a pipe whose reader is gone fails with EPIPE instead of
// raising SIGPIPE.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(int fd) : fd_(fd) {}
  PipeEnd(PipeEnd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  PipeEnd& operator=(PipeEnd&& other) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { close(); }

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close();
  // Bytes read; 0 at end of file; nullopt when nothing is there yet.
  Result<std::optional<size_t>> read_some(char* dest, size_t capacity);
  // Bytes written, 0 when the pipe is full.
  Result<size_t> write_some(std::string_view bytes);

 private:
  int fd_ = -1;
};

// The owner's ends of a piped child's standard streams.
struct ChildPipes {
  PipeEnd input;   // the child's standard input
  PipeEnd output;  // its standard output
  PipeEnd error;   // its standard error
};

// Waits at most `most` until one of the open ends is ready (readable, writable, or closed on
// the other side); `want_write` says which ends are written to. Interrupted waits just end early.
Status poll_pipes(const std::vector<const PipeEnd*>& ends, const std::vector<bool>& want_write,
                  std::chrono::milliseconds most);

// Descriptors a child gets as its standard streams; -1 keeps the owner's stream. The owner
// keeps its own descriptors open and closes them itself.
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

class ChildProcess {
 public:
  // Starts `program` with `args` and the three standard streams joined to pipes returned in
  // `pipes`; the child's environment is the parent's with `environment` set on top.
  static Result<ChildProcess> spawn_piped(
      const std::filesystem::path& program, const std::vector<std::string>& args,
      const std::vector<std::pair<std::string, std::string>>& environment, ChildPipes& pipes);
  // Starts `program` with `args` (argv[1..]). The child runs until it exits or terminate().
  static Result<ChildProcess> spawn(const std::filesystem::path& program,
                                    const std::vector<std::string>& args);
  static Result<ChildProcess> spawn(const std::filesystem::path& program,
                                    const std::vector<std::string>& args, const ChildStreams& streams);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is terminated and reaped: none outlives its owner.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The exit without waiting; nothing while it runs.
  Result<std::optional<ChildExit>> try_wait();
  // The exit, waiting at most `most` for it: a child that ends sooner is seen when it ends.
  Result<std::optional<ChildExit>> wait_for(std::chrono::milliseconds most);
  // Kills the child (SIGKILL) and waits until it is reaped. Harmless when it has ended.
  Result<ChildExit> terminate();
  // Lets the child outlive this object (it is neither killed nor reaped here); its pid.
  pid_t release();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  void close_exit_handle();
  pid_t pid_ = -1;
  // A descriptor that becomes readable when the child ends (opened on the first wait_for);
  // -1 when none is open, -2 when the kernel offers none.
  int exit_handle_ = -1;
  std::optional<ChildExit> exit_;
};

}  // namespace orv::platform
