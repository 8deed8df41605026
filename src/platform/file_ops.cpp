#include "platform/file_ops.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace orv::platform {
namespace {

Error last_error() { return system_error(errno); }

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.kind = S_ISREG(st.st_mode)   ? FileKind::kRegular
              : S_ISDIR(st.st_mode) ? FileKind::kDirectory
                                    : FileKind::kOther;
  info.size = static_cast<uint64_t>(st.st_size);
  info.modified_unix_nanos =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  return info;
}

class PosixFileOps final : public FileOps {
 public:
  Result<std::optional<int>> create_exclusive(const std::filesystem::path& path) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return std::optional<int>(fd);
    if (errno == EEXIST) return std::optional<int>();
    return last_error();
  }

  Result<int> open_read(const std::filesystem::path& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_error();
    return fd;
  }

  Status write(int fd, std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n == 0) return Error("failed to write whole buffer", ErrorKind::kWriteZero);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Status sync(int fd) override {
    if (::fsync(fd) != 0) return last_error();
    return {};
  }

  void close(int fd) override { ::close(fd); }

  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  Status sync_dir(const std::filesystem::path& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return system_error(err);
    return {};
  }

  Status remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
  }

  Result<std::string> read_file(const std::filesystem::path& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_error();
    std::string out;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        Error err = last_error();
        ::close(fd);
        return err;
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

  Result<FileInfo> stat(const std::filesystem::path& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return last_error();
    return info_of(st);
  }

  Result<FileInfo> stat(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return last_error();
    return info_of(st);
  }

  Status create_directories(const std::filesystem::path& dir) override {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return system_error(ec.value());
    return {};
  }

  Result<FileLockState> try_lock(int fd, bool exclusive) override {
    return lock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  }

  Result<FileLockState> lock_exclusive(int fd) override { return lock(fd, LOCK_EX); }

 private:
  static Result<FileLockState> lock(int fd, int operation) {
    for (;;) {
      if (::flock(fd, operation) == 0) return FileLockState::kAcquired;
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return FileLockState::kHeldElsewhere;
      if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS)
        return FileLockState::kUnsupported;
      return last_error();
    }
  }
};

std::shared_ptr<FileOps>& installed() {
  static std::shared_ptr<FileOps> ops;
  return ops;
}

}  // namespace

Error system_error(int code) { return Error(std::strerror(code)); }

FileOps& posix_file_ops() {
  static PosixFileOps ops;
  return ops;
}

FileOps& file_ops() {
  auto ops = std::atomic_load(&installed());
  // Tests keep their operations alive for as long as they are installed.
  return ops ? *ops : posix_file_ops();
}

void set_file_ops_for_tests(std::shared_ptr<FileOps> ops) {
  std::atomic_store(&installed(), std::move(ops));
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    close();
    ops_ = other.ops_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileHandle::close() {
  if (fd_ >= 0) ops_->close(fd_);
  fd_ = -1;
}

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

std::optional<bool> process_is_running(uint32_t pid) {
  // pid 0 and ids beyond pid_t address process groups, not a process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  if (errno == ESRCH) return false;
  if (errno == EPERM) return true;
  return std::nullopt;
}

}  // namespace orv::platform
