/*
 * Passes file operations to a base FileOps while counting them, and makes chosen calls fail, pause
 * or leave the process counted as dead. A counted wrapper calls enter first, which may return an
 * error before the base runs, and leave afterwards, which applies a crash due at that call.
 * Creations, writes, syncs and renames also update files_, open_ and renames_, a model of what is
 * durable, from which drop_unsynced_data rolls the real disk back. One mutex guards this state;
 * the wrappers release it while the base operation runs.
 */
#include "platform/file_fault_ops.h"

#include <algorithm>
#include <cerrno>
#include <thread>

namespace orv::platform {
namespace {

// Compares text only: symbolic links are not resolved, and a relative path does not match its
// absolute form. A bare name such as "a.log" has an empty parent, which becomes "." and so matches
// a sync of the working directory written as ".".
bool same_dir(const std::filesystem::path& file, const std::filesystem::path& dir) {
  auto a = file.parent_path().lexically_normal();
  auto b = dir.lexically_normal();
  if (a.empty()) a = ".";
  if (b.empty()) b = ".";
  // "dir" and "dir/" name the same directory.
  auto strip = [](std::filesystem::path p) {
    return p.has_filename() ? p : p.parent_path();
  };
  return strip(a) == strip(b);
}

}  // namespace

void FaultFileOps::fail_nth(Op op, int n, int code) {
  std::lock_guard lock(mutex_);
  // Stored as an absolute call number: after 3 counted writes, n = 2 makes rule 5. A rule that has
  // fired stays in the list but cannot match again, because the counter only grows.
  rules_.push_back({op, calls_[op] + n, code});
}

void FaultFileOps::crash_after(Op op, int n) {
  std::lock_guard lock(mutex_);
  // Code 0 is what marks a crash: enter skips such rules and leave looks for them alone.
  rules_.push_back({op, calls_[op] + n, 0});
}

void FaultFileOps::delay(Op op, std::chrono::microseconds pause) {
  std::lock_guard lock(mutex_);
  delays_[op] = pause;
}

void FaultFileOps::set_locks_unsupported(bool unsupported) {
  std::lock_guard lock(mutex_);
  locks_unsupported_ = unsupported;
}

bool FaultFileOps::locks_unsupported() const {
  // The mutex is not recursive, so the lock wrappers call this without holding it.
  std::lock_guard lock(mutex_);
  return locks_unsupported_;
}

int FaultFileOps::calls(Op op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

bool FaultFileOps::crashed() const {
  std::lock_guard lock(mutex_);
  return crashed_;
}

// After a crash the call is refused before it is counted, so calls() stays where it was at the
// crash. A call failed by a rule is counted, but neither sleeps nor reaches leave.
std::optional<Error> FaultFileOps::enter(Op op) {
  std::chrono::microseconds pause{0};
  {
    std::lock_guard lock(mutex_);
    if (crashed_) return system_error(EIO);
    int call = ++calls_[op];
    for (const Rule& rule : rules_)
      if (rule.op == op && rule.at_call == call && rule.code != 0) return system_error(rule.code);
    if (auto it = delays_.find(op); it != delays_.end()) pause = it->second;
  }
  // Sleeping after the lock is released lets other threads go on with their own calls.
  if (pause.count() > 0) std::this_thread::sleep_for(pause);
  return std::nullopt;
}

// Runs whether or not the base succeeded, so crash_after counts calls made, not calls that worked.
void FaultFileOps::leave(Op op) {
  std::lock_guard lock(mutex_);
  for (const Rule& rule : rules_)
    if (rule.op == op && rule.at_call == calls_[op] && rule.code == 0) crashed_ = true;
}

Result<std::optional<int>> FaultFileOps::create_exclusive(const std::filesystem::path& path,
                                                          uint32_t mode) {
  if (auto err = enter(Op::kCreate)) return *err;
  auto r = base_.create_exclusive(path, mode);
  if (r.ok() && r->has_value()) {
    std::lock_guard lock(mutex_);
    files_.push_back({path, 0, 0, false});
    // An index, not a pointer, because files_ may reallocate as it grows. Entries are never
    // erased, only their paths cleared, which keeps every stored index valid.
    open_[**r] = files_.size() - 1;
  }
  leave(Op::kCreate);
  return r;
}

Result<int> FaultFileOps::open_read(const std::filesystem::path& path, uint64_t max_size) {
  if (auto err = enter(Op::kOpenRead)) return *err;
  auto r = base_.open_read(path, max_size);
  leave(Op::kOpenRead);
  return r;
}

Result<int> FaultFileOps::open_read_no_follow(const std::filesystem::path& path) {
  if (auto err = enter(Op::kOpenRead)) return *err;
  auto r = base_.open_read_no_follow(path);
  leave(Op::kOpenRead);
  return r;
}

Result<int> FaultFileOps::open_append(const std::filesystem::path& path) {
  if (auto err = enter(Op::kOpenAppend)) return *err;
  auto r = base_.open_append(path);
  if (r.ok()) {
    // Asked of the base directly, so this helper stat is neither counted nor failed by a kStat
    // rule.
    auto info = base_.stat(*r);
    std::lock_guard lock(mutex_);
    const uint64_t size = info.ok() ? info->size : 0;
    auto known = std::find_if(files_.begin(), files_.end(),
                              [&](const Tracked& f) { return f.path == path; });
    if (known == files_.end()) {
      // What the file held before this object saw it counts as on disk.
      files_.push_back({path, size, size, true});
      open_[*r] = files_.size() - 1;
    } else {
      // synced_size is left alone: bytes written through an earlier descriptor and not yet synced
      // can still be lost after a reopen.
      known->size = size;
      open_[*r] = static_cast<size_t>(known - files_.begin());
    }
  }
  leave(Op::kOpenAppend);
  return r;
}

Result<int> FaultFileOps::open_directory(const std::filesystem::path& dir) {
  if (auto err = enter(Op::kOpenDir)) return *err;
  auto r = base_.open_directory(dir);
  leave(Op::kOpenDir);
  return r;
}

Result<size_t> FaultFileOps::read(int fd, std::span<char> buffer) {
  if (auto err = enter(Op::kRead)) return *err;
  auto r = base_.read(fd, buffer);
  leave(Op::kRead);
  return r;
}

Result<size_t> FaultFileOps::read_at(int fd, uint64_t offset, std::span<char> buffer) {
  if (auto err = enter(Op::kRead)) return *err;
  auto r = base_.read_at(fd, offset, buffer);
  leave(Op::kRead);
  return r;
}

Status FaultFileOps::truncate(int fd, uint64_t size) {
  if (auto err = enter(Op::kTruncate)) return *err;
  auto r = base_.truncate(fd, size);
  if (r.ok()) {
    std::lock_guard lock(mutex_);
    if (auto it = open_.find(fd); it != open_.end()) {
      Tracked& f = files_[it->second];
      f.size = size;
      // With size 100 and 60 synced, cutting to 80 leaves 60 synced, while cutting to 40 lowers
      // both to 40. Without the min, the rollback could not tell later unsynced writes from
      // durable ones.
      f.synced_size = std::min(f.synced_size, size);
    }
  }
  leave(Op::kTruncate);
  return r;
}

Status FaultFileOps::write(int fd, std::string_view bytes) {
  if (auto err = enter(Op::kWrite)) return *err;
  auto r = base_.write(fd, bytes);
  if (r.ok()) {
    std::lock_guard lock(mutex_);
    if (auto it = open_.find(fd); it != open_.end()) files_[it->second].size += bytes.size();
  }
  leave(Op::kWrite);
  return r;
}

Status FaultFileOps::sync(int fd) {
  if (auto err = enter(Op::kSync)) return *err;
  auto r = base_.sync(fd);
  if (r.ok()) {
    std::lock_guard lock(mutex_);
    // Only the content becomes durable here. The file's name still waits for sync_dir, so a synced
    // file in an unsynced directory is removed by the rollback.
    if (auto it = open_.find(fd); it != open_.end())
      files_[it->second].synced_size = files_[it->second].size;
  }
  leave(Op::kSync);
  return r;
}

void FaultFileOps::close(int fd) {
  {
    std::lock_guard lock(mutex_);
    // Forgotten before the real close: once closed, the number may be handed to another thread's
    // open, and a late erase would drop that new entry. Close is not counted and still reaches the
    // base after a crash.
    open_.erase(fd);
  }
  base_.close(fd);
}

Status FaultFileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto err = enter(Op::kRename)) return *err;
  std::optional<std::string> replaced;
  // Read before the rename destroys it, and through the base so it is not counted. If there is no
  // readable target, replaced stays empty and the rollback restores nothing.
  if (auto old = base_.read_file(to, UINT64_MAX); old.ok()) replaced = std::move(old).value();
  auto r = base_.rename(from, to);
  if (r.ok()) {
    std::lock_guard lock(mutex_);
    // The overwritten entry must lose its path first. In the other order the moved file would
    // already be called `to` and be cleared with it.
    for (Tracked& f : files_)
      if (f.path == to) f.path.clear();  // overwritten
    for (Tracked& f : files_)
      if (f.path == from) f.path = to;
    renames_.push_back({from, to, std::move(replaced)});
  }
  leave(Op::kRename);
  return r;
}

Status FaultFileOps::sync_dir(const std::filesystem::path& dir) {
  if (auto err = enter(Op::kSyncDir)) return *err;
  auto r = base_.sync_dir(dir);
  if (r.ok()) {
    std::lock_guard lock(mutex_);
    for (Tracked& f : files_)
      if (!f.path.empty() && same_dir(f.path, dir)) f.creation_durable = true;
    // A rename is settled by the sync of its destination's directory: moving tmp/a to data/b waits
    // for a sync of data.
    std::erase_if(renames_, [&](const PendingRename& p) { return same_dir(p.to, dir); });
  }
  leave(Op::kSyncDir);
  return r;
}

Result<bool> FaultFileOps::link_no_replace(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
  if (auto err = enter(Op::kLink)) return *err;
  auto r = base_.link_no_replace(from, to);
  leave(Op::kLink);
  return r;
}

Result<bool> FaultFileOps::hard_link(const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
  if (auto err = enter(Op::kLink)) return *err;
  auto r = base_.hard_link(from, to);
  if (r.ok() && *r) {
    // The content is the linked file's; only the new name waits for its directory's sync.
    auto info = base_.stat(to);
    const uint64_t size = info.ok() ? info->size : 0;
    std::lock_guard lock(mutex_);
    files_.push_back({to, size, size, false});
  }
  leave(Op::kLink);
  return r;
}

Status FaultFileOps::remove(const std::filesystem::path& path) {
  if (auto err = enter(Op::kRemove)) return *err;
  auto r = base_.remove(path);
  if (r.ok()) {
    std::lock_guard lock(mutex_);
    // Cleared rather than erased, so that indexes in open_ hold; the rollback skips empty paths.
    for (Tracked& f : files_)
      if (f.path == path) f.path.clear();
  }
  leave(Op::kRemove);
  return r;
}

Result<std::string> FaultFileOps::read_file(const std::filesystem::path& path,
                                            uint64_t max_size) {
  if (auto err = enter(Op::kReadFile)) return *err;
  auto r = base_.read_file(path, max_size);
  leave(Op::kReadFile);
  return r;
}

Result<FileInfo> FaultFileOps::stat(const std::filesystem::path& path) {
  if (auto err = enter(Op::kStat)) return *err;
  auto r = base_.stat(path);
  leave(Op::kStat);
  return r;
}

Result<FileInfo> FaultFileOps::stat_no_follow(const std::filesystem::path& path) {
  if (auto err = enter(Op::kStat)) return *err;
  auto r = base_.stat_no_follow(path);
  leave(Op::kStat);
  return r;
}

Result<FileInfo> FaultFileOps::stat(int fd) {
  if (auto err = enter(Op::kStat)) return *err;
  auto r = base_.stat(fd);
  leave(Op::kStat);
  return r;
}

Status FaultFileOps::create_directories(const std::filesystem::path& dir) {
  if (auto err = enter(Op::kCreateDirs)) return *err;
  auto r = base_.create_directories(dir);
  leave(Op::kCreateDirs);
  return r;
}

Status FaultFileOps::create_directory(const std::filesystem::path& dir, uint32_t mode) {
  if (auto err = enter(Op::kCreateDir)) return *err;
  auto r = base_.create_directory(dir, mode);
  leave(Op::kCreateDir);
  return r;
}

Result<std::vector<DirectoryEntry>> FaultFileOps::list_directory(
    const std::filesystem::path& dir) {
  if (auto err = enter(Op::kListDir)) return *err;
  auto r = base_.list_directory(dir);
  leave(Op::kListDir);
  return r;
}

// Resolving names changes nothing on disk: neither counted nor failed.
Result<std::filesystem::path> FaultFileOps::canonical(const std::filesystem::path& path) {
  return base_.canonical(path);
}

Result<std::filesystem::path> FaultFileOps::current_directory() {
  return base_.current_directory();
}

Result<FileLockState> FaultFileOps::try_lock(int fd, bool exclusive) {
  if (auto err = enter(Op::kLock)) return *err;
  // Placed after enter, so the call is counted and a fail_nth rule on kLock wins over this answer.
  if (locks_unsupported()) return FileLockState::kUnsupported;
  auto r = base_.try_lock(fd, exclusive);
  leave(Op::kLock);
  return r;
}

Result<FileLockState> FaultFileOps::lock_exclusive(int fd) {
  if (auto err = enter(Op::kLock)) return *err;
  if (locks_unsupported()) return FileLockState::kUnsupported;
  auto r = base_.lock_exclusive(fd);
  leave(Op::kLock);
  return r;
}

void FaultFileOps::drop_unsynced_data() {
  std::lock_guard lock(mutex_);
  namespace fs = std::filesystem;
  std::error_code ec;
  // Newest first, so chains unwind: after a to b and b to c, c goes back to b and then b to a.
  // Tracked paths follow along, because the loop below needs each file's present name.
  for (auto it = renames_.rbegin(); it != renames_.rend(); ++it) {
    fs::rename(it->to, it->from, ec);
    for (Tracked& f : files_)
      if (f.path == it->to) f.path = it->from;
    if (it->replaced) {
      if (auto fd = base_.create_exclusive(it->to); fd.ok() && fd->has_value()) {
        (void)base_.write(**fd, *it->replaced);
        base_.close(**fd);
      }
    }
  }
  renames_.clear();
  // Runs after the renames are undone. A file whose name was never made durable is removed; one
  // with 100 bytes written and 60 synced is cut to 60.
  for (Tracked& f : files_) {
    if (f.path.empty()) continue;
    if (!f.creation_durable) {
      fs::remove(f.path, ec);
    } else if (f.synced_size < f.size) {
      fs::resize_file(f.path, f.synced_size, ec);
    }
    // Makes the entry inert, so a second rollback does not touch files that have since been
    // settled.
    f.path.clear();
  }
  // The object is usable again, as after a restart. Call counts and delays are kept, so new rules
  // still count from the present totals.
  crashed_ = false;
  rules_.clear();
}

}  // namespace orv::platform
