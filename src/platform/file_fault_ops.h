#pragma once
// File operations that fail on request, for tests of the storage writers: fail the nth call
// of one operation, or "crash" after it and then see what a power loss would have left.

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_ops.h"

namespace orv::platform {

class FaultFileOps final : public FileOps {
 public:
  enum class Op {
    kCreate, kOpenRead, kWrite, kSync, kRename, kSyncDir, kRemove, kReadFile, kStat,
    kCreateDirs, kLock, kOpenAppend, kRead, kTruncate, kLink, kCreateDir, kListDir,
    kOpenDir,
  };

  // `base` must outlive this object.
  explicit FaultFileOps(FileOps& base = posix_file_ops()) : base_(base) {}

  // The nth call of `op` from now on (1 = the next one) does nothing and fails with `code`.
  void fail_nth(Op op, int n, int code);
  // Once the nth call of `op` from now on has done its work the process counts as dead:
  // every later call fails with EIO and does nothing.
  void crash_after(Op op, int n);
  // Sleeps this long before every call of `op`.
  void delay(Op op, std::chrono::microseconds pause);
  // Behaves like a file system without flock.
  void set_locks_unsupported(bool unsupported);
  int calls(Op op) const;
  bool crashed() const;
  // Leaves the disk as a power loss would have: data written after a file's last sync is
  // lost, and creations and renames after their directory's last sync are undone. Files
  // created, or opened for appending, through this object are tracked (a reopened file's
  // earlier content counts as durable); removals and truncations count as durable at once.
  void drop_unsynced_data();

  using FileOps::create_exclusive;
  Result<std::optional<int>> create_exclusive(const std::filesystem::path& path,
                                              uint32_t mode) override;
  Result<int> open_read(const std::filesystem::path& path, uint64_t max_size) override;
  Result<int> open_read_no_follow(const std::filesystem::path& path) override;
  Result<int> open_append(const std::filesystem::path& path) override;
  Result<int> open_directory(const std::filesystem::path& dir) override;
  Result<size_t> read(int fd, std::span<char> buffer) override;
  // Counted and failed as reads from the file position are.
  Result<size_t> read_at(int fd, uint64_t offset, std::span<char> buffer) override;
  Status write(int fd, std::string_view bytes) override;
  Status truncate(int fd, uint64_t size) override;
  Status sync(int fd) override;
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

 private:
  struct Rule {
    Op op;
    int at_call;
    int code;  // 0: crash after the call
  };
  struct Tracked {
    std::filesystem::path path;
    uint64_t size = 0;
    uint64_t synced_size = 0;
    bool creation_durable = false;
  };
  struct PendingRename {
    std::filesystem::path from, to;
    std::optional<std::string> replaced;  // what `to` held before
  };

  // Counts the call; gives the error it must fail with instead of running.
  std::optional<Error> enter(Op op);
  // Called after the operation ran: may turn the process dead.
  void leave(Op op);
  bool locks_unsupported() const;

  FileOps& base_;
  mutable std::mutex mutex_;
  std::map<Op, int> calls_;
  std::map<Op, std::chrono::microseconds> delays_;
  std::vector<Rule> rules_;
  bool crashed_ = false;
  bool locks_unsupported_ = false;
  std::vector<Tracked> files_;
  std::map<int, size_t> open_;  // fd -> index in files_
  std::vector<PendingRename> renames_;
};

}  // namespace orv::platform
