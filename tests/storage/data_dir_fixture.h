#pragma once
// A scratch data directory and the seams the storage tests replace.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_fault_ops.h"
#include "platform/file_ops.h"
#include "util/clock.h"
#include "util/environment.h"

namespace orv::storage::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orv-storage-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A rewrite by another process that keeps the file, its size and its modification time.
inline void rewrite_in_place(const std::filesystem::path& path, const std::string& bytes) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const auto inode = before.st_ino;
  FILE* file = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
  std::fclose(file);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, inode);
  ASSERT_EQ(after.st_size, before.st_size);
}

// Names of the entries of `dir`, sorted.
inline std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the file's modification time to `unix_secs`.
inline void set_modified(const std::filesystem::path& path, int64_t unix_secs) {
  struct timespec times[2] = {{unix_secs, 0}, {unix_secs, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Installs fault-injecting file operations for the life of the object.
class ScopedFaultOps {
 public:
  ScopedFaultOps() : ops_(std::make_shared<platform::FaultFileOps>()) {}
  platform::FaultFileOps* operator->() { return ops_.get(); }

 private:
  std::shared_ptr<platform::FaultFileOps> ops_;
  ScopedEnvironment env_{[this](Environment& e) { e.file_ops = ops_; }};
};

// File operations of a child process that stop it before its nth call of one kind: it writes
// 'k' to `report` and waits there to be killed, so that a kill lands at an exact step.
class StopBeforeNthCall : public platform::ForwardingFileOps {
 public:
  enum class Kind {
    kChange,  // anything that changes the disk: create, write, sync, rename, link, remove, cut
    kLock,    // waiting for an exclusive flock
  };
  StopBeforeNthCall(Kind kind, int n, int report)
      : ForwardingFileOps(platform::posix_file_ops()), kind_(kind), n_(n), report_(report) {}

  using FileOps::create_exclusive;
  Result<std::optional<int>> create_exclusive(const std::filesystem::path& path,
                                              uint32_t mode) override {
    step(Kind::kChange);
    return base().create_exclusive(path, mode);
  }
  Status write(int fd, std::string_view bytes) override {
    step(Kind::kChange);
    return base().write(fd, bytes);
  }
  Status truncate(int fd, uint64_t size) override {
    step(Kind::kChange);
    return base().truncate(fd, size);
  }
  Status sync(int fd) override {
    step(Kind::kChange);
    return base().sync(fd);
  }
  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    step(Kind::kChange);
    return base().rename(from, to);
  }
  Status sync_dir(const std::filesystem::path& dir) override {
    step(Kind::kChange);
    return base().sync_dir(dir);
  }
  Result<bool> link_no_replace(const std::filesystem::path& from,
                               const std::filesystem::path& to) override {
    step(Kind::kChange);
    return base().link_no_replace(from, to);
  }
  Result<bool> hard_link(const std::filesystem::path& from,
                         const std::filesystem::path& to) override {
    step(Kind::kChange);
    return base().hard_link(from, to);
  }
  Status remove(const std::filesystem::path& path) override {
    step(Kind::kChange);
    return base().remove(path);
  }
  Result<platform::FileLockState> lock_exclusive(int fd) override {
    step(Kind::kLock);
    return base().lock_exclusive(fd);
  }

 private:
  void step(Kind kind) {
    if (kind != kind_ || ++calls_ != n_) return;
    const char stopped = 'k';
    (void)::write(report_, &stopped, 1);
    for (;;) ::pause();
  }

  Kind kind_;
  int n_;
  int report_;
  std::atomic<int> calls_{0};  // commits sync some files on a thread of their own
};

// Runs `body` (giving a Status) in a forked child whose file operations stop before their nth
// call of `kind`; the child is killed there. Gives 'k' when it was stopped and killed, 'd' when
// the body got through first, 'f' when it failed (its error on standard error), 0 when the
// child ended without a word.
template <typename Body>
char run_child_killed_before(StopBeforeNthCall::Kind kind, int n, Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    auto ops = std::make_shared<StopBeforeNthCall>(kind, n, fds[1]);
    Status result;
    {
      ScopedEnvironment env([&](Environment& e) { e.file_ops = ops; });
      result = body();
    }
    if (!result.ok()) std::fprintf(stderr, "child: %s\n", result.error().full_text().c_str());
    const char done = result.ok() ? 'd' : 'f';
    (void)::write(fds[1], &done, 1);
    ::_exit(0);
  }
  ::close(fds[1]);
  char got = 0;
  // Generous for a loaded machine; the report, not the clock, ends the wait.
  pollfd ready{fds[0], POLLIN, 0};
  if (pid < 0 || ::poll(&ready, 1, 300'000) <= 0 || ::read(fds[0], &got, 1) != 1) got = 0;
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(fds[0]);
  return got;
}

// Runs `body` (giving a Status) in a forked child, as the next process would: "" when it
// succeeded, else its error text.
template <typename Body>
std::string run_in_child(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Status result = body();
    const std::string text = result.ok() ? "" : "error: " + result.error().full_text();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return "child died: " + text;
  return text;
}

// Installs a manual wall clock for the life of the object.
class ScopedClock {
 public:
  explicit ScopedClock(int64_t unix_secs) : clock_(set_at(unix_secs)) {}
  ManualClock* operator->() { return clock_.get(); }

 private:
  // The clock holds its time before the environment publishes it to other threads.
  static std::shared_ptr<ManualClock> set_at(int64_t unix_secs) {
    auto clock = std::make_shared<ManualClock>();
    clock->set_unix_secs(unix_secs);
    return clock;
  }

  std::shared_ptr<ManualClock> clock_;
  ScopedEnvironment env_{[this](Environment& e) { e.wall_clock = clock_; }};
};

}  // namespace orv::storage::testing
