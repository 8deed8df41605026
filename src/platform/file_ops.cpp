/*
 * Implements FileOps with Linux system calls and adds helpers that work over any FileOps. Callers
 * reach the operations through file_ops, which prefers those of the installed environment and
 * falls back to one shared POSIX object. FileHandle keeps a descriptor together with the
 * operations that must close it, and ForwardingFileOps hands calls on to a base. Failed system
 * calls become errors carrying only the strerror text, so helpers that must recognise a missing
 * file compare messages rather than codes.
 */
#include "platform/file_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/environment.h"

namespace orv::platform {
namespace {

Error last_error() { return system_error(errno); }

// Shared by the path, descriptor and directory-listing stats, so they all report alike. kSymlink
// can come only from lstat, since the other calls describe what a link points to.
FileInfo info_of(const struct stat& st) {
  FileInfo info;
  info.kind = S_ISREG(st.st_mode)   ? FileKind::kRegular
              : S_ISDIR(st.st_mode) ? FileKind::kDirectory
              : S_ISLNK(st.st_mode) ? FileKind::kSymlink
                                    : FileKind::kOther;
  info.size = static_cast<uint64_t>(st.st_size);
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. The cast comes first
  // so that the multiplication is done in 64 bits.
  info.modified_unix_nanos =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  info.changed_unix_nanos =
      static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  // Keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the file type,
  // which kind already carries.
  info.permissions = static_cast<uint32_t>(st.st_mode & 07777);
  info.owner_uid = static_cast<uint32_t>(st.st_uid);
  return info;
}

// Closes a descriptor on every road out of a POSIX sequence.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

class PosixFileOps final : public FileOps {
 public:
  Result<std::optional<int>> create_exclusive(const std::filesystem::path& path,
                                              uint32_t mode) override {
    // O_EXCL makes the check and the creation one step, so of several callers racing for a name
    // just one gets a descriptor. A symbolic link at the name also counts as existing, even a
    // dangling one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    static_cast<mode_t>(mode));
    if (fd < 0) {
      // A taken name is an expected outcome, given as an empty optional rather than an error.
      if (errno == EEXIST) return std::optional<int>();
      return last_error();
    }
    // An owner-only file gets exactly its mode whatever the umask (the umask may take away
    // the owner's own bits); other files keep what the umask leaves, never more.
    if ((mode & 077) == 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
      // Saved first, because close and unlink may overwrite errno. The file is unlinked so that a
      // retry does not find its name taken.
      Error err = last_error();
      ::close(fd);
      ::unlink(path.c_str());
      return err;
    }
    return std::optional<int>(fd);
  }

  Result<int> open_read(const std::filesystem::path& path, uint64_t max_size) override {
    ORV_ASSIGN_OR_RETURN(int fd, open_regular(path, max_size));
    return fd;
  }

  Result<int> open_read_no_follow(const std::filesystem::path& path) override {
    // O_NOFOLLOW refuses a link only in the last component; links in parent directories are still
    // followed. O_NONBLOCK keeps a FIFO from blocking the open. Unlike open_read, this checks
    // neither type nor size, so the caller has to stat the descriptor.
    return open_with(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  }

  Result<int> open_append(const std::filesystem::path& path) override {
    // Without O_CREAT a missing file is an error. O_APPEND sends each write to the current end,
    // whatever the file position.
    return open_with(path, O_WRONLY | O_APPEND | O_CLOEXEC);
  }

  Result<int> open_directory(const std::filesystem::path& dir) override {
    return open_with(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }

  // Does one successful read, which may return fewer bytes than the buffer holds; 0 means end of
  // file for a non-empty buffer. Only interruptions are retried.
  Result<size_t> read(int fd, std::span<char> buffer) override {
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return last_error();
    }
  }

  Result<size_t> read_at(int fd, uint64_t offset, std::span<char> buffer) override {
    // Such an offset does not fit off_t and would turn negative in the cast. No file reaches that
    // far, so it reads as end of file.
    if (offset > static_cast<uint64_t>(INT64_MAX)) return size_t{0};
    for (;;) {
      // pread leaves the descriptor's position alone, so it can be mixed with read on the same
      // descriptor.
      ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return last_error();
    }
  }

  Status truncate(int fd, uint64_t size) override {
    if (size > static_cast<uint64_t>(INT64_MAX)) return system_error(EFBIG);
    for (;;) {
      if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return {};
      if (errno != EINTR) return last_error();
    }
  }

  Status write(int fd, std::string_view bytes) override {
    // The kernel may take part of the buffer: if 6 of 10 bytes are accepted, the next round offers
    // the remaining 4. On an error the bytes already accepted stay in the file. Empty input
    // succeeds without a system call.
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
    // Not retried: after a failed fsync Linux may treat the unwritten pages as clean, so a second
    // call could report success for data that never reached the disk.
    if (::fsync(fd) != 0) return last_error();
    return {};
  }

  Status start_writeback(int fd) override {
    // The whole file, without waiting; a file system that cannot does it at the sync.
    if (::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) return last_error();
    return {};
  }

  void close(int fd) override { ::close(fd); }

  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
  }

  // New and renamed names live in the directory, so syncing a file's content alone does not make
  // its name survive a power loss.
  Status sync_dir(const std::filesystem::path& dir) override {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    int rc = ::fsync(fd);
    // Kept before close, which may change errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return system_error(err);
    return {};
  }

  // True means `to` now exists, false that it was taken. After a hard link `from` is still there,
  // but after the fallback rename it is gone, so a caller cleaning up `from` must accept that it
  // may be missing.
  Result<bool> link_no_replace(const std::filesystem::path& from,
                               const std::filesystem::path& to) override {
    if (::link(from.c_str(), to.c_str()) == 0) return true;
    int code = errno;
    if (code == EEXIST) return false;
    // File systems without hard links may still rename without replacing.
    if (code == EPERM || code == EOPNOTSUPP || code == EXDEV) {
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
      // From here the rename's error is reported, not the link's.
      code = errno;
      if (code == EEXIST) return false;
    }
    return system_error(code);
  }

  Result<bool> hard_link(const std::filesystem::path& from,
                         const std::filesystem::path& to) override {
    // No rename fallback here, because the caller is to end up with both names.
    if (::link(from.c_str(), to.c_str()) == 0) return true;
    if (errno == EEXIST) return false;
    return last_error();
  }

  Status remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
  }

  // Reads until end of file instead of trusting the size from fstat, which may be stale, or 0 for
  // files such as those in /proc. The limit is checked at the open and again while the buffer
  // fills.
  Result<std::string> read_file(const std::filesystem::path& path, uint64_t max_size) override {
    ORV_ASSIGN_OR_RETURN(int fd, open_regular(path, max_size));
    FdCloser closer{fd};
    // Sized from the file: one allocation for a file that does not grow meanwhile.
    struct stat st;
    uint64_t expected = 0;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) expected = static_cast<uint64_t>(st.st_size);
    // One byte past the limit shows a file that grew beyond it while being read.
    const uint64_t cap = max_size == UINT64_MAX ? max_size : max_size + 1;
    std::string out;
    // The spare byte lets the last read see end of file without growing: a 100-byte file gets 101
    // bytes, the first read fills 100 and the next returns 0.
    out.resize(static_cast<size_t>(std::min(expected, max_size) + 1));
    size_t filled = 0;
    for (;;) {
      if (filled == out.size()) {
        // With max_size 10 the buffer never passes 11 bytes, and a filled eleventh byte proves the
        // file is too large.
        if (filled >= cap) return file_too_large_error(path, max_size);
        // Small buffers jump to 8192 and larger ones double, clipped to cap. A file reported as
        // empty thus goes from 1 byte to 8192 and then 16384.
        const uint64_t grown = std::min<uint64_t>(out.size() < 4096 ? 8192 : out.size() * 2, cap);
        out.resize(static_cast<size_t>(grown));
      }
      ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      if (n == 0) break;
      filled += static_cast<size_t>(n);
    }
    if (filled > max_size) return file_too_large_error(path, max_size);
    // Drops the unused, zero-filled end of the buffer.
    out.resize(filled);
    return out;
  }

  Result<FileInfo> stat(const std::filesystem::path& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return last_error();
    return info_of(st);
  }

  Result<FileInfo> stat_no_follow(const std::filesystem::path& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return last_error();
    return info_of(st);
  }

  Result<FileInfo> stat(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return last_error();
    return info_of(st);
  }

  Status create_directories(const std::filesystem::path& dir) override {
    std::error_code ec;
    // Directories that already exist are not an error, so the call can be repeated.
    std::filesystem::create_directories(dir, ec);
    if (ec) return system_error(ec.value());
    return {};
  }

  Status create_directory(const std::filesystem::path& dir, uint32_t mode) override {
    if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) == 0) {
      // As for files: owner-only gets exactly its mode, others what the umask leaves.
      if ((mode & 077) == 0 && ::chmod(dir.c_str(), static_cast<mode_t>(mode)) != 0)
        return last_error();
      return {};
    }
    // An existing name counts as success and keeps its mode, since the chmod above runs only after
    // mkdir created the directory.
    if (errno == EEXIST) return {};
    return last_error();
  }

  Result<std::vector<DirectoryEntry>> list_directory(const std::filesystem::path& dir) override {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return last_error();
    std::vector<DirectoryEntry> entries;
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart. It
      // is cleared each round because the fstatat below may have left a value behind.
      errno = 0;
      const struct dirent* entry = ::readdir(handle);
      if (entry == nullptr) break;
      std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      DirectoryEntry out{std::string(name), std::nullopt};
      struct stat st;
      // Looked up relative to the open directory, and following links. An entry that cannot be
      // examined, such as a dangling link, is still listed, with no info.
      if (::fstatat(::dirfd(handle), entry->d_name, &st, 0) == 0) out.info = info_of(st);
      entries.push_back(std::move(out));
    }
    // Read before closedir can change it; the partial list is discarded if reading failed.
    const int err = errno;
    ::closedir(handle);
    if (err != 0) return system_error(err);
    return entries;
  }

  Result<std::filesystem::path> canonical(const std::filesystem::path& path) override {
    // Every component must exist, which is why weakly_canonical has to peel names off. Given null,
    // realpath allocates the result, which is copied and then freed.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return last_error();
    std::filesystem::path out(resolved);
    ::free(resolved);
    return out;
  }

  Result<std::filesystem::path> current_directory() override {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return last_error();
    std::filesystem::path out(cwd);
    ::free(cwd);
    return out;
  }

  // flock locks belong to the open file, not the process: two separate opens of one file conflict
  // even within the same process.
  Result<FileLockState> try_lock(int fd, bool exclusive) override {
    return lock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB);
  }

  Result<FileLockState> lock_exclusive(int fd) override { return lock(fd, LOCK_EX); }

 private:
  // Opened without waiting (a FIFO would wait for a writer), then checked on the descriptor
  // itself so that the name cannot be swapped between the check and the read.
  static Result<int> open_regular(const std::filesystem::path& path, uint64_t max_size) {
    // Ownership of fd stays here until the final return, so each failure below closes it before
    // leaving.
    ORV_ASSIGN_OR_RETURN(int fd, open_with(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      Error err = last_error();
      ::close(fd);
      return err;
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return not_regular_file_error(path);
    }
    // Rejects an oversized file before any byte is read. It may still grow afterwards, so
    // read_file checks again.
    if (static_cast<uint64_t>(st.st_size) > max_size) {
      ::close(fd);
      return file_too_large_error(path, max_size);
    }
    // Regular files ignore the flag; cleared so that nothing later depends on that.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  }

  // Passes no mode, so flags must not include O_CREAT.
  static Result<int> open_with(const std::filesystem::path& path, int flags) {
    for (;;) {
      int fd = ::open(path.c_str(), flags);
      if (fd >= 0) return fd;
      if (errno != EINTR) return last_error();
    }
  }

  static Result<FileLockState> lock(int fd, int operation) {
    for (;;) {
      if (::flock(fd, operation) == 0) return FileLockState::kAcquired;
      if (errno == EINTR) continue;
      // Arises only with LOCK_NB; lock_exclusive waits instead, and resumes waiting after a
      // signal.
      if (errno == EWOULDBLOCK) return FileLockState::kHeldElsewhere;
      // Missing lock support is a state rather than an error, leaving it to the caller whether to
      // go on without a lock.
      if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS)
        return FileLockState::kUnsupported;
      return last_error();
    }
  }
};

}  // namespace

// The code survives only as text. path_exists and weakly_canonical build their expected messages
// here too, so a FileOps that words ENOENT differently would not be recognised by them.
Error system_error(int code) { return Error(std::strerror(code)); }

Error not_regular_file_error(const std::filesystem::path& path) {
  return Error(path.string() + " is not a regular file");
}

Error file_too_large_error(const std::filesystem::path& path, uint64_t max_size) {
  return Error(path.string() + " is larger than " + std::to_string(max_size) + " bytes");
}

// Any failed stat gives false, including one refused for permissions; path_exists keeps that
// distinction.
bool is_regular_file(FileOps& ops, const std::filesystem::path& path) {
  auto info = ops.stat(path);
  return info.ok() && info->kind == FileKind::kRegular;
}

// Resolves the longest existing front of the path and appends the rest. For /data/new/a.txt with
// only /data present, two lookups fail, tail grows to a.txt and then new/a.txt, and /data
// resolves. A link in the existing part is therefore followed, while the missing part is joined as
// written and normalised.
Result<std::filesystem::path> weakly_canonical(FileOps& ops, const std::filesystem::path& path) {
  std::filesystem::path head = path;
  if (head.is_relative()) {
    ORV_ASSIGN_OR_RETURN(std::filesystem::path cwd, ops.current_directory());
    head = cwd / head;
  }
  std::filesystem::path tail;
  for (;;) {
    auto resolved = ops.canonical(head);
    if (resolved.ok()) return (tail.empty() ? *resolved : *resolved / tail).lexically_normal();
    const std::string& message = resolved.error().message();
    const bool missing = message == system_error(ENOENT).message() ||
                         message == system_error(ENOTDIR).message();
    // Errors other than a missing component are returned at once. The root has no relative path,
    // which ends the loop there, since its parent is itself.
    if (!missing || !head.has_relative_path()) return std::move(resolved).error();
    tail = tail.empty() ? head.filename() : head.filename() / tail;
    head = head.parent_path();
  }
}

// ENOTDIR means that a component on the way is not a directory, so nothing can exist below it.
// Other failures stay errors, because they leave the question open.
Result<bool> path_exists(FileOps& ops, const std::filesystem::path& path) {
  auto info = ops.stat(path);
  if (info.ok()) return true;
  const std::string& message = info.error().message();
  if (message == system_error(ENOENT).message() || message == system_error(ENOTDIR).message())
    return false;
  return std::move(info).error();
}

FileOps& posix_file_ops() {
  // Never destroyed: a worker finishing during exit may still write through it.
  static PosixFileOps* ops = new PosixFileOps();
  return *ops;
}

FileOps& file_ops() {
  const std::shared_ptr<const Environment> env = environment();
  // An installed environment keeps its operations alive for as long as it is installed.
  return env->file_ops ? *env->file_ops : posix_file_ops();
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this check, self-assignment would close the descriptor and lose it.
  if (this != &other) {
    close();
    // Moves along with the descriptor, which must be closed by the operations that opened it.
    ops_ = other.ops_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void FileHandle::close() {
  if (fd_ >= 0) ops_->close(fd_);
  // Makes a second close do nothing; otherwise it could close an unrelated file that was given the
  // same number.
  fd_ = -1;
}

// The methods below add no checks, retries or state. An operation left out here would not reach
// the base.
ForwardingFileOps::ForwardingFileOps(FileOps& base) : base_(base) {}

Result<std::optional<int>> ForwardingFileOps::create_exclusive(const std::filesystem::path& path,
                                                               uint32_t mode) {
  return base_.create_exclusive(path, mode);
}
Result<int> ForwardingFileOps::open_read(const std::filesystem::path& path, uint64_t max_size) {
  return base_.open_read(path, max_size);
}
Result<int> ForwardingFileOps::open_read_no_follow(const std::filesystem::path& path) {
  return base_.open_read_no_follow(path);
}
Result<int> ForwardingFileOps::open_append(const std::filesystem::path& path) {
  return base_.open_append(path);
}
Result<int> ForwardingFileOps::open_directory(const std::filesystem::path& dir) {
  return base_.open_directory(dir);
}
Result<size_t> ForwardingFileOps::read(int fd, std::span<char> buffer) {
  return base_.read(fd, buffer);
}

Result<size_t> ForwardingFileOps::read_at(int fd, uint64_t offset, std::span<char> buffer) {
  return base_.read_at(fd, offset, buffer);
}
Status ForwardingFileOps::write(int fd, std::string_view bytes) { return base_.write(fd, bytes); }
Status ForwardingFileOps::truncate(int fd, uint64_t size) { return base_.truncate(fd, size); }
Status ForwardingFileOps::sync(int fd) { return base_.sync(fd); }
Status ForwardingFileOps::start_writeback(int fd) { return base_.start_writeback(fd); }
void ForwardingFileOps::close(int fd) { base_.close(fd); }
Status ForwardingFileOps::rename(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  return base_.rename(from, to);
}
Status ForwardingFileOps::sync_dir(const std::filesystem::path& dir) { return base_.sync_dir(dir); }
Result<bool> ForwardingFileOps::link_no_replace(const std::filesystem::path& from,
                                                const std::filesystem::path& to) {
  return base_.link_no_replace(from, to);
}
Result<bool> ForwardingFileOps::hard_link(const std::filesystem::path& from,
                                          const std::filesystem::path& to) {
  return base_.hard_link(from, to);
}
Status ForwardingFileOps::remove(const std::filesystem::path& path) { return base_.remove(path); }
Result<std::string> ForwardingFileOps::read_file(const std::filesystem::path& path,
                                                 uint64_t max_size) {
  return base_.read_file(path, max_size);
}
Result<FileInfo> ForwardingFileOps::stat(const std::filesystem::path& path) {
  return base_.stat(path);
}
Result<FileInfo> ForwardingFileOps::stat_no_follow(const std::filesystem::path& path) {
  return base_.stat_no_follow(path);
}
Result<FileInfo> ForwardingFileOps::stat(int fd) { return base_.stat(fd); }
Status ForwardingFileOps::create_directories(const std::filesystem::path& dir) {
  return base_.create_directories(dir);
}
Status ForwardingFileOps::create_directory(const std::filesystem::path& dir, uint32_t mode) {
  return base_.create_directory(dir, mode);
}
Result<std::vector<DirectoryEntry>> ForwardingFileOps::list_directory(
    const std::filesystem::path& dir) {
  return base_.list_directory(dir);
}
Result<std::filesystem::path> ForwardingFileOps::canonical(const std::filesystem::path& path) {
  return base_.canonical(path);
}
Result<std::filesystem::path> ForwardingFileOps::current_directory() {
  return base_.current_directory();
}
Result<FileLockState> ForwardingFileOps::try_lock(int fd, bool exclusive) {
  return base_.try_lock(fd, exclusive);
}
Result<FileLockState> ForwardingFileOps::lock_exclusive(int fd) {
  return base_.lock_exclusive(fd);
}

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }
// The effective id, which is what a newly created file's owner is normally taken from, so it can
// be compared with FileInfo::owner_uid.
uint32_t current_user_id() { return static_cast<uint32_t>(::geteuid()); }

std::filesystem::path temporary_directory() {
  std::error_code ec;
  // Fails when the directory named by the environment does not exist or is not a directory; /tmp
  // is used then.
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

// Tells whether the id is in use now, not whether it is still the same process, since ids are
// reused. An ended child that has not been reaped counts as running. The range check matters for
// the cast below: 4294967295 would become -1, which addresses every process the caller may signal.
std::optional<bool> process_is_running(uint32_t pid) {
  // pid 0 and ids beyond pid_t address process groups, not a process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  // Signal 0 delivers nothing and only performs the existence and permission checks.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  if (errno == ESRCH) return false;
  // The process exists but may not be signalled by this user.
  if (errno == EPERM) return true;
  return std::nullopt;
}

}  // namespace orv::platform
