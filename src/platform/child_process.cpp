/*
 * Starts programs with posix_spawn, talks to them over pipes and collects how they ended. A
 * ChildProcess owns its pid: until the exit is recorded in exit_ or release() gives the pid away,
 * destroying or overwriting the object kills the child and waits for it. spawn_piped also hands
 * out three non-blocking pipe ends, which a caller drives by waiting in poll_pipes and then
 * calling read_some and write_some. try_wait, wait_for and terminate share exit_, so the child is
 * reaped once and later calls return the stored result.
 */
#include "platform/child_process.h"

#include <fmt/format.h>
#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/file_ops.h"

extern char** environ;

namespace orv::platform {
namespace {

// A child that called exit(3) gives code 3, one killed by SIGKILL gives signal 9; a status that is
// neither is recorded as code -1.
ChildExit exit_from_status(int status) {
  ChildExit exit;
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  } else {
    exit.code = -1;
  }
  return exit;
}

}  // namespace

std::string ChildExit::describe() const {
  if (code) return fmt::format("exit code: {}", *code);
  return fmt::format("signal: {}", signal.value_or(0));
}

// Walks PATH from left to right and returns the first match.
Result<std::filesystem::path> find_program_on_path(std::string_view name) {
  const std::string not_found = fmt::format("{} not found on PATH", name);
  // A name with a directory part is not looked up at all: only PATH decides what runs.
  if (name.empty() || name.find('/') != std::string_view::npos) return Error(not_found);
  const char* path = std::getenv("PATH");
  if (path == nullptr) return Error(not_found);
  std::string_view rest(path);
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // Empty and relative entries are skipped, so the current directory never decides what runs:
    // "/usr/bin::bin:/bin" searches only /usr/bin and /bin.
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / std::string(name);
      struct stat st {};
      // stat follows links, so a link to a regular file counts; the type check keeps out
      // directories, which also pass X_OK.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return Error(not_found);
}

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                         const std::vector<std::string>& args) {
  return spawn(program, args, ChildStreams{});
}

// The program's path becomes argv[0] and args follow it. A negative descriptor in streams leaves
// the child with the parent's own stream.
Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                         const std::vector<std::string>& args,
                                         const ChildStreams& streams) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  // These pointers lead into the strings of owned, which must neither change nor go away before
  // the spawn call.
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  // The posix_spawn family returns its error number instead of setting errno, hence rc here and
  // below.
  if (const int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return system_error(rc);
  int rc = 0;
  const std::pair<int, int> moves[] = {{streams.in, 0}, {streams.out, 1}, {streams.err, 2}};
  for (const auto& [from, to] : moves) {
    if (from >= 0 && rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, from, to);
  }
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return system_error(rc);
  return ChildProcess(pid);
}

namespace {

// Pipes are close-on-exec so that a child started meanwhile by another thread does not keep
// one open (its reader would never see the end); the child's own ends are joined to its
// standard streams by dup2, which clears the flag.
Status make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return system_error(errno);
  return {};
}

// Setting -1 makes a second close harmless; close_all and PipeEnd::close rely on that.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The flag belongs to the open file description, and the two ends of a pipe have separate ones, so
// the child's ends keep blocking.
Status set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return system_error(errno);
  return {};
}

// The parent's environment with `extra` set on top, as "NAME=value" texts.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> names;
  std::vector<std::string> order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const size_t eq = entry.find('=');
    const std::string name(entry.substr(0, eq));
    // When the environment holds a name twice, the first entry wins. An entry without '=' is kept
    // whole under its full text.
    if (names.emplace(name, std::string(entry)).second) order.push_back(name);
  }
  for (const auto& [name, value] : extra) {
    if (names.find(name) == names.end()) order.push_back(name);
    // An override keeps the position of the name it replaces; if extra repeats a name, its last
    // value wins.
    names[name] = name + "=" + value;
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const std::string& name : order) out.push_back(names[name]);
  return out;
}

}  // namespace

PipeEnd& PipeEnd::operator=(PipeEnd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void PipeEnd::close() { close_fd(fd_); }

// Three outcomes to tell apart: a positive count is data, 0 is the end of the stream (given a
// capacity above 0), and an empty optional means nothing to read yet.
Result<std::optional<size_t>> PipeEnd::read_some(char* dest, size_t capacity) {
  for (;;) {
    const ssize_t got = ::read(fd_, dest, capacity);
    if (got >= 0) return std::optional<size_t>(static_cast<size_t>(got));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<size_t>();
    return system_error(errno);
  }
}

// May take only part of bytes; 0 for a non-empty text means the pipe is full, and the caller tries
// the rest later. A child that closed its input shows up as an EPIPE error.
Result<size_t> PipeEnd::write_some(std::string_view bytes) {
  // SIGPIPE is blocked on this thread for the write and a SIGPIPE the write raised is taken
  // back, so that a child which stopped reading cannot end the whole program.
  sigset_t pipe_signal;
  sigset_t old_mask;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours to swallow, so it is left in place.
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t put = 0;
  do {
    put = ::write(fd_, bytes.data(), bytes.size());
  } while (put < 0 && errno == EINTR);
  // Saved now because the signal calls below may overwrite errno.
  const int error = errno;
  if (put < 0 && error == EPIPE && !already_pending) {
    const struct timespec no_wait {0, 0};
    (void)sigtimedwait(&pipe_signal, nullptr, &no_wait);
  }
  // The old mask returns only after the signal was taken back; unblocking earlier would deliver
  // it.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (put >= 0) return static_cast<size_t>(put);
  if (error == EAGAIN || error == EWOULDBLOCK) return size_t{0};
  return system_error(error);
}

// Does not say which end is ready: the caller tries its ends, and those not ready report nothing.
// Ends beyond the length of want_write are waited on for reading.
Status poll_pipes(const std::vector<const PipeEnd*>& ends, const std::vector<bool>& want_write,
                  std::chrono::milliseconds most) {
  std::vector<struct pollfd> fds;
  for (size_t i = 0; i < ends.size(); ++i) {
    if (!ends[i]->is_open()) continue;
    const bool write = i < want_write.size() && want_write[i];
    fds.push_back({ends[i]->fd(), static_cast<short>(write ? POLLOUT : POLLIN), 0});
  }
  // A negative time becomes 0, since poll would take it as a wait without limit.
  const int wait_ms = static_cast<int>(std::clamp<int64_t>(most.count(), 0, INT32_MAX));
  // With no end open the time is still spent, so a caller's loop does not spin.
  if (fds.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    return {};
  }
  if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) return system_error(errno);
  return {};
}

// The child gets in[0], out[1] and err[1]; the opposite ends go to pipes, which is left untouched
// unless the child has started.
Result<ChildProcess> ChildProcess::spawn_piped(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& environment, ChildPipes& pipes) {
  // The -1 marks let close_all skip pipes that were not made when an earlier step fails.
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fds : {in, out, err}) {
      close_fd(fds[0]);
      close_fd(fds[1]);
    }
  };
  for (int* fds : {in, out, err}) {
    if (Status made = make_pipe(fds); !made.ok()) {
      close_all();
      return std::move(made).error();
    }
  }
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = merged_environment(environment);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    close_all();
    return system_error(rc);
  }
  // From here child owns the pid, so an error return below kills and reaps the process.
  ChildProcess child(pid);
  // The parent must drop the child's ends: while it held out[1] or err[1], reading would never
  // reach the end, and while it held in[0], writing to a finished child would not fail.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  pipes.input = PipeEnd(in[1]);
  pipes.output = PipeEnd(out[0]);
  pipes.error = PipeEnd(err[0]);
  for (const PipeEnd* end : {&pipes.input, &pipes.output, &pipes.error}) {
    // A blocking end would let a stalled child hold its owner past every time limit.
    if (Status made = set_nonblocking(end->fd()); !made.ok()) return std::move(made).error();
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), exit_handle_(other.exit_handle_), exit_(std::move(other.exit_)) {
  // Without a pid, the moved-from object's destructor leaves the child alone.
  other.pid_ = -1;
  other.exit_handle_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // A child still owned here would otherwise be left running with nobody to reap it.
    if (pid_ > 0 && !exit_) (void)terminate();
    close_exit_handle();
    pid_ = other.pid_;
    exit_handle_ = other.exit_handle_;
    exit_ = std::move(other.exit_);
    other.pid_ = -1;
    other.exit_handle_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exit_) (void)terminate();
  close_exit_handle();
}

void ChildProcess::close_exit_handle() {
  if (exit_handle_ >= 0) ::close(exit_handle_);
  exit_handle_ = -1;
}

// Returns an empty optional if the child is still running after the wait; a time of zero or less
// only checks.
Result<std::optional<ChildExit>> ChildProcess::wait_for(std::chrono::milliseconds most) {
  ORV_ASSIGN_OR_RETURN(std::optional<ChildExit> ended, try_wait());
  if (ended || most.count() <= 0) return ended;
#ifdef SYS_pidfd_open
  // -1 means not tried yet and -2 means the open failed, so a system without pidfds is asked once
  // per child. The handle turns readable when the child ends.
  if (exit_handle_ == -1) {
    const long fd = ::syscall(SYS_pidfd_open, pid_, 0);
    exit_handle_ = fd >= 0 ? static_cast<int>(fd) : -2;
    if (exit_handle_ >= 0) ::fcntl(exit_handle_, F_SETFD, FD_CLOEXEC);
  }
#endif
  if (exit_handle_ >= 0) {
    struct pollfd ready {exit_handle_, POLLIN, 0};
    // An interrupted or failed wait only ends this one early: the caller asks again.
    (void)::poll(&ready, 1, static_cast<int>(std::min<int64_t>(most.count(), INT32_MAX)));
  } else {
    // Without a handle the whole time is slept, even if the child ends sooner.
    std::this_thread::sleep_for(most);
  }
  return try_wait();
}

Result<std::optional<ChildExit>> ChildProcess::try_wait() {
  // A reaped pid cannot be waited for again and the system may reuse it, so the stored exit
  // answers from now on.
  if (exit_) return exit_;
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return system_error(errno);
  if (got == 0) return std::optional<ChildExit>();
  exit_ = exit_from_status(status);
  return exit_;
}

// The caller takes over waiting for the child; with pid_ at -1 the destructor no longer kills it.
pid_t ChildProcess::release() {
  const pid_t pid = pid_;
  close_exit_handle();
  pid_ = -1;
  return pid;
}

// SIGKILL cannot be caught, so the blocking wait needs no time limit of its own. A child that had
// already ended but was not reaped keeps its real exit status.
Result<ChildExit> ChildProcess::terminate() {
  if (exit_) return *exit_;
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t got = 0;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return system_error(errno);
  exit_ = exit_from_status(status);
  return *exit_;
}

}  // namespace orv::platform
