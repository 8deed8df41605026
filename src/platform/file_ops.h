#pragma once
// The file services of the storage engine behind one small interface, so that tests can
// make any step fail or simulate a crash. Errors of these operations are the system's own
// text (strerror); callers add what they were doing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orv::platform {

enum class FileKind { kRegular, kDirectory, kOther };

struct FileInfo {
  // What the name leads to, links followed: devices, FIFOs and sockets are kOther.
  FileKind kind = FileKind::kRegular;
  uint64_t size = 0;
  int64_t modified_unix_nanos = 0;
  // Identity of the file itself, to tell a replaced file from the one seen before.
  uint64_t device = 0;
  uint64_t inode = 0;
};

enum class FileLockState { kAcquired, kHeldElsewhere, kUnsupported };

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Creates `path` for writing; nullopt (not an error) when a file of that name exists.
  virtual Result<std::optional<int>> create_exclusive(const std::filesystem::path& path) = 0;
  virtual Result<int> open_read(const std::filesystem::path& path) = 0;
  // Writes every byte or fails.
  virtual Status write(int fd, std::string_view bytes) = 0;
  // Forces the file's data to stable storage.
  virtual Status sync(int fd) = 0;
  virtual void close(int fd) = 0;
  // Replaces `to` in one step.
  virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Makes creations and renames inside `dir` durable.
  virtual Status sync_dir(const std::filesystem::path& dir) = 0;
  virtual Status remove(const std::filesystem::path& path) = 0;
  virtual Result<std::string> read_file(const std::filesystem::path& path) = 0;
  virtual Result<FileInfo> stat(const std::filesystem::path& path) = 0;
  virtual Result<FileInfo> stat(int fd) = 0;
  // Creates the directory and every missing ancestor; an existing directory is fine.
  virtual Status create_directories(const std::filesystem::path& dir) = 0;
  // Advisory whole-file lock of the open file (flock), never waiting. It lasts until the
  // descriptor is closed, also when the process dies. kUnsupported: the file system has none.
  virtual Result<FileLockState> try_lock(int fd, bool exclusive) = 0;
  // Waits for the exclusive lock; only for a file whose other lockers hold it briefly.
  virtual Result<FileLockState> lock_exclusive(int fd) = 0;
};

// The operations every storage writer uses: POSIX unless a test installed others.
FileOps& file_ops();
// Installs `ops` for the whole process (nullptr restores POSIX). Tests only.
void set_file_ops_for_tests(std::shared_ptr<FileOps> ops);
// The POSIX implementation itself, for wrappers that forward to it.
FileOps& posix_file_ops();

// The error text of a system error number.
Error system_error(int code);

// An open descriptor that closes itself through the operations that opened it.
class FileHandle {
 public:
  FileHandle() = default;
  FileHandle(FileOps& ops, int fd) : ops_(&ops), fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : ops_(other.ops_), fd_(other.fd_) { other.fd_ = -1; }
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { close(); }

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  FileOps& ops() const { return *ops_; }
  Status write(std::string_view bytes) { return ops_->write(fd_, bytes); }
  Status sync() { return ops_->sync(fd_); }
  Result<FileInfo> stat() { return ops_->stat(fd_); }
  void close();

 private:
  FileOps* ops_ = nullptr;
  int fd_ = -1;
};

// The id of the running process.
uint32_t current_process_id();

// Whether a process with this id runs: nullopt when the system would not say.
std::optional<bool> process_is_running(uint32_t pid);

}  // namespace orv::platform
