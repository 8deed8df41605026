#pragma once
// The file services of the storage engine behind one small interface, so that tests can
// make any step fail or simulate a crash. Errors of these operations are the system's own
// text (strerror); callers add what they were doing.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orv::platform {

enum class FileKind { kRegular, kDirectory, kOther, kSymlink };

struct FileInfo {
  // What the name leads to, links followed (kSymlink only from stat_no_follow): devices,
  // FIFOs and sockets are kOther.
  FileKind kind = FileKind::kRegular;
  uint64_t size = 0;
  int64_t modified_unix_nanos = 0;
  // The last change of the file's data or metadata (ctime): every write, truncation, rename
  // or time setting moves it, and nothing sets it back.
  int64_t changed_unix_nanos = 0;
  // Identity of the file itself, to tell a replaced file from the one seen before.
  uint64_t device = 0;
  uint64_t inode = 0;
  // The permission bits (0777 part of the mode).
  uint32_t permissions = 0;
  uint32_t owner_uid = 0;
};

struct DirectoryEntry {
  std::string name;
  // What the name leads to (links followed); nullopt when it could not be examined.
  std::optional<FileInfo> info;
};

// Mode of files nobody but their owner may read: wallet, outbox and key files.
inline constexpr uint32_t kOwnerOnlyFileMode = 0600;
inline constexpr uint32_t kDefaultFileMode = 0644;

enum class FileLockState { kAcquired, kHeldElsewhere, kUnsupported };

// Lock files hold at most their holder's small record.
inline constexpr uint64_t kMaxLockFileBytes = 64 * 1024;

class FileOps {
 public:
  virtual ~FileOps() = default;

  // Creates `path` for writing with `mode` from its first byte (an owner-only mode exactly,
  // others as the umask leaves them); nullopt (not an error) when a file of that name exists.
  virtual Result<std::optional<int>> create_exclusive(const std::filesystem::path& path,
                                                      uint32_t mode) = 0;
  Result<std::optional<int>> create_exclusive(const std::filesystem::path& path) {
    return create_exclusive(path, kDefaultFileMode);
  }
  // Opens a regular file of at most `max_size` bytes for reading. Anything else is refused
  // without waiting for a writer (a FIFO, a device): "<path> is not a regular file",
  // "<path> is larger than <max_size> bytes".
  virtual Result<int> open_read(const std::filesystem::path& path, uint64_t max_size) = 0;
  // Opens for reading without following a link in the last component and without waiting
  // for a writer (a FIFO opens at once); the caller checks what it opened.
  virtual Result<int> open_read_no_follow(const std::filesystem::path& path) = 0;
  // Opens an existing file for appending: every write lands at its end, also after truncate.
  virtual Result<int> open_append(const std::filesystem::path& path) = 0;
  // Opens an existing directory (links followed), to hold an advisory lock on it.
  virtual Result<int> open_directory(const std::filesystem::path& dir) = 0;
  // Up to `buffer.size()` bytes from the file position; 0 at the end of the file.
  virtual Result<size_t> read(int fd, std::span<char> buffer) = 0;
  // Up to `buffer.size()` bytes from `offset` on, the file position left where it was; 0 at
  // or past the end of the file. Threads may read one file this way at the same time.
  virtual Result<size_t> read_at(int fd, uint64_t offset, std::span<char> buffer) = 0;
  // Writes every byte or fails.
  virtual Status write(int fd, std::string_view bytes) = 0;
  // Cuts the open file to `size` bytes.
  virtual Status truncate(int fd, uint64_t size) = 0;
  // Forces the file's data to stable storage.
  virtual Status sync(int fd) = 0;
  // Starts writing what was written so far to storage without waiting for it, so that a later
  // sync has less to wait for. Durability still needs sync; by default nothing is done.
  virtual Status start_writeback(int fd) {
    (void)fd;
    return {};
  }
  virtual void close(int fd) = 0;
  // Replaces `to` in one step.
  virtual Status rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Makes creations and renames inside `dir` durable.
  virtual Status sync_dir(const std::filesystem::path& dir) = 0;
  // Installs `from` under the name `to` unless `to` exists (false then, and nothing changed);
  // `from` keeps its name as well when the file system has hard links.
  virtual Result<bool> link_no_replace(const std::filesystem::path& from,
                                       const std::filesystem::path& to) = 0;
  // Gives the file `from` the second name `to` unless `to` exists (false then); fails where
  // the file system has no hard links, and never moves `from`.
  virtual Result<bool> hard_link(const std::filesystem::path& from,
                                 const std::filesystem::path& to) = 0;
  virtual Status remove(const std::filesystem::path& path) = 0;
  // The whole content of a regular file, refused as open_read refuses; a file that grows
  // past `max_size` while it is read is refused too.
  virtual Result<std::string> read_file(const std::filesystem::path& path,
                                        uint64_t max_size) = 0;
  // Follows links.
  virtual Result<FileInfo> stat(const std::filesystem::path& path) = 0;
  // Describes a link itself rather than its target.
  virtual Result<FileInfo> stat_no_follow(const std::filesystem::path& path) = 0;
  virtual Result<FileInfo> stat(int fd) = 0;
  // Creates the directory and every missing ancestor; an existing directory is fine.
  virtual Status create_directories(const std::filesystem::path& dir) = 0;
  // Creates one directory with `mode` (as for files); an existing one is fine and left alone.
  virtual Status create_directory(const std::filesystem::path& dir, uint32_t mode) = 0;
  // The entries of `dir`, without "." and "..", in no particular order.
  virtual Result<std::vector<DirectoryEntry>> list_directory(const std::filesystem::path& dir) = 0;
  // The absolute path of `path` with every link, "." and ".." resolved; the file must exist.
  virtual Result<std::filesystem::path> canonical(const std::filesystem::path& path) = 0;
  virtual Result<std::filesystem::path> current_directory() = 0;
  // Advisory whole-file lock of the open file (flock), never waiting. It lasts until the
  // descriptor is closed, also when the process dies. kUnsupported: the file system has none.
  virtual Result<FileLockState> try_lock(int fd, bool exclusive) = 0;
  // Waits for the exclusive lock; only for a file whose other lockers hold it briefly.
  virtual Result<FileLockState> lock_exclusive(int fd) = 0;
};

// Passes every call to `base`: the start of a wrapper that changes a few of them.
class ForwardingFileOps : public FileOps {
 public:
  // `base` must outlive this object.
  explicit ForwardingFileOps(FileOps& base);

  using FileOps::create_exclusive;
  Result<std::optional<int>> create_exclusive(const std::filesystem::path& path,
                                              uint32_t mode) override;
  Result<int> open_read(const std::filesystem::path& path, uint64_t max_size) override;
  Result<int> open_read_no_follow(const std::filesystem::path& path) override;
  Result<int> open_append(const std::filesystem::path& path) override;
  Result<int> open_directory(const std::filesystem::path& dir) override;
  Result<size_t> read(int fd, std::span<char> buffer) override;
  Result<size_t> read_at(int fd, uint64_t offset, std::span<char> buffer) override;
  Status write(int fd, std::string_view bytes) override;
  Status truncate(int fd, uint64_t size) override;
  Status sync(int fd) override;
  Status start_writeback(int fd) override;
  void close(int fd) override;
  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Status sync_dir(const std::filesystem::path& dir) override;
  Result<bool> link_no_replace(const std::filesystem::path& from,
                               const std::filesystem::path& to) override;
  Result<bool> hard_link(const std::filesystem::path& from,
                         const std::filesystem::path& to) override;
  Status remove(const std::filesystem::path& path) override;
  Result<std::string> read_file(const std::filesystem::path& path, uint64_t max_size) override;
  Result<FileInfo> stat(const std::filesystem::path& path) override;
  Result<FileInfo> stat_no_follow(const std::filesystem::path& path) override;
  Result<FileInfo> stat(int fd) override;
  Status create_directories(const std::filesystem::path& dir) override;
  Status create_directory(const std::filesystem::path& dir, uint32_t mode) override;
  Result<std::vector<DirectoryEntry>> list_directory(const std::filesystem::path& dir) override;
  Result<std::filesystem::path> canonical(const std::filesystem::path& path) override;
  Result<std::filesystem::path> current_directory() override;
  Result<FileLockState> try_lock(int fd, bool exclusive) override;
  Result<FileLockState> lock_exclusive(int fd) override;

 protected:
  FileOps& base() const { return base_; }

 private:
  FileOps& base_;
};

// The operations every storage writer uses: the environment's (util/environment.h), POSIX
// unless others were installed.
FileOps& file_ops();
// The POSIX implementation itself, for wrappers that forward to it.
FileOps& posix_file_ops();

// The error text of a system error number.
Error system_error(int code);

// The refusals of open_read and read_file, for layers that check a file themselves.
Error not_regular_file_error(const std::filesystem::path& path);
Error file_too_large_error(const std::filesystem::path& path, uint64_t max_size);

// Whether `path` names a regular file (following links); false when it cannot be seen.
bool is_regular_file(FileOps& ops, const std::filesystem::path& path);
// `path` made absolute with the links of its longest existing part resolved and the rest
// appended, normalised; fails only when a part cannot be examined.
Result<std::filesystem::path> weakly_canonical(FileOps& ops, const std::filesystem::path& path);
// Whether anything exists at `path`; an error other than "no such file" is an error.
Result<bool> path_exists(FileOps& ops, const std::filesystem::path& path);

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
  Result<size_t> read(std::span<char> buffer) { return ops_->read(fd_, buffer); }
  Result<size_t> read_at(uint64_t offset, std::span<char> buffer) {
    return ops_->read_at(fd_, offset, buffer);
  }
  Status write(std::string_view bytes) { return ops_->write(fd_, bytes); }
  Status truncate(uint64_t size) { return ops_->truncate(fd_, size); }
  Status sync() { return ops_->sync(fd_); }
  Status start_writeback() { return ops_->start_writeback(fd_); }
  Result<FileInfo> stat() { return ops_->stat(fd_); }
  void close();

 private:
  FileOps* ops_ = nullptr;
  int fd_ = -1;
};

// The id of the running process.
uint32_t current_process_id();
// The effective user id of the running process.
uint32_t current_user_id();

// The system's directory for temporary files ($TMPDIR, else /tmp).
std::filesystem::path temporary_directory();

// Whether a process with this id runs: nullopt when the system would not say.
std::optional<bool> process_is_running(uint32_t pid);

}  // namespace orv::platform
