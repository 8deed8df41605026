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

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include "platform/file_ops.h"

extern char** environ;

namespace orv::platform {
namespace {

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
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path candidate = std::filesystem::path(dir) / std::string(name);
      struct stat st {};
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

Result<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program,
                                         const std::vector<std::string>& args,
                                         const ChildStreams& streams) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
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

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), exit_handle_(other.exit_handle_), exit_(std::move(other.exit_)) {
  other.pid_ = -1;
  other.exit_handle_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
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

Result<std::optional<ChildExit>> ChildProcess::wait_for(std::chrono::milliseconds most) {
  ORV_ASSIGN_OR_RETURN(std::optional<ChildExit> ended, try_wait());
  if (ended || most.count() <= 0) return ended;
#ifdef SYS_pidfd_open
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
    std::this_thread::sleep_for(most);
  }
  return try_wait();
}

Result<std::optional<ChildExit>> ChildProcess::try_wait() {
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

pid_t ChildProcess::release() {
  const pid_t pid = pid_;
  close_exit_handle();
  pid_ = -1;
  return pid;
}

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
