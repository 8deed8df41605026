/*
 * Exercises the POSIX file layer against a real temporary directory, then a fault-injecting
 * variant of it that can fail a chosen call, stop after one, or throw away unflushed data. Tests
 * reach the disk through a FileOps object, which hands out raw descriptors, and FileHandle takes
 * those over for writing, syncing and closing. The fixture gives each test its own directory, so
 * short names like "a" never clash between tests. Within a test the order matters: later
 * expectations rest on files that earlier steps created, renamed or removed.
 */
#include "platform/file_ops.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/file_fault_ops.h"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

class FileOpsTest : public ::testing::Test {
 protected:
  FileOpsTest() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
    // and not a temporary or a literal.
    std::string pattern = (fs::temp_directory_path() / "orv-file-ops-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~FileOpsTest() override { fs::remove_all(dir); }
  // Reads through the standard library and not through FileOps, so a check does not depend on the
  // code under test. A missing file also comes back as an empty string, so absence is checked with
  // fs::exists instead.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  fs::path dir;
};

TEST_F(FileOpsTest, PosixOperationsAndTheirErrors) {
  FileOps& ops = posix_file_ops();
  auto fd = ops.create_exclusive(dir / "a");
  // Two layers: the outer result reports a failed call, the inner optional is empty when the name
  // is already taken. Both must hold before **fd yields a descriptor.
  ASSERT_TRUE(fd.ok() && fd->has_value());
  FileHandle file(ops, **fd);
  ASSERT_TRUE(file.write("hello").ok());
  ASSERT_TRUE(file.sync().ok());
  EXPECT_EQ(file.stat()->size, 5u);
  file.close();

  auto again = ops.create_exclusive(dir / "a");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());  // exists: not an error of its own
  EXPECT_EQ(ops.read_file(dir / "a", UINT64_MAX).value(), "hello");
  auto info = ops.stat(dir / "a");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->size, 5u);
  // The bound is 1.6e18, so a time reported in seconds, milliseconds or microseconds would fall
  // far below it and fail.
  EXPECT_GT(info->modified_unix_nanos, 1'600'000'000LL * 1'000'000'000);

  ASSERT_TRUE(ops.rename(dir / "a", dir / "b").ok());
  ASSERT_TRUE(ops.sync_dir(dir).ok());
  EXPECT_EQ(ops.read_file(dir / "a", UINT64_MAX).error().full_text(), "No such file or directory");
  EXPECT_EQ(ops.create_exclusive(dir / "x" / "y").error().full_text(),
            "No such file or directory");
  EXPECT_EQ(ops.remove(dir / "a").error().full_text(), "No such file or directory");
  ASSERT_TRUE(ops.create_directories(dir / "x" / "y").ok());
  // The repeat succeeds: directories that already exist do not count as an error.
  ASSERT_TRUE(ops.create_directories(dir / "x" / "y").ok());
  // After the rename above "b" is a regular file, so it cannot serve as a parent directory.
  EXPECT_EQ(ops.create_directories(dir / "b" / "c").error().full_text(), "Not a directory");
}

// Modes come from the open call itself: an owner-only file is exactly 0600 whatever the umask,
// a default one never wider than the umask allows.
TEST_F(FileOpsTest, CreationModes) {
  FileOps& ops = posix_file_ops();
  // The expected mode is the file's; the directory made beside it adds 0100. With umask 0200 a
  // plain open asking for 0600 would give 0400, so that row shows the owner-only mode is kept in
  // full. With umask 077 the default mode loses its group and other bits and ends as 0600.
  struct Case {
    mode_t umask;
    uint32_t mode;
    uint32_t expected;
  } cases[] = {
      {022, kOwnerOnlyFileMode, 0600}, {0, kOwnerOnlyFileMode, 0600},
      {0200, kOwnerOnlyFileMode, 0600}, {022, kDefaultFileMode, 0644},
      {077, kDefaultFileMode, 0600},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i);
    // The / binds tighter than +=, so the number is glued to the last component: "f0", not "f/0".
    const fs::path file_path = dir / "f" += std::to_string(i);
    const fs::path dir_path = dir / "d" += std::to_string(i);
    // The umask belongs to the whole process. It is put back before the first ASSERT, because a
    // failing ASSERT returns at once and would leave the changed mask to later tests.
    const mode_t old = ::umask(c.umask);
    auto fd = ops.create_exclusive(file_path, c.mode);
    auto made = ops.create_directory(dir_path, c.mode | 0100);
    ::umask(old);
    ASSERT_TRUE(fd.ok() && fd->has_value());
    FileHandle file(ops, **fd);
    EXPECT_EQ(file.stat()->permissions, c.expected);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(ops.stat(dir_path)->permissions, c.expected | 0100);
    ++i;
  }
  // An existing directory is fine and keeps its mode.
  ASSERT_TRUE(ops.create_directory(dir / "d0", 0755).ok());
  // The first row made "d0" with 0600 | 0100 = 0700, and asking for 0755 now must not widen it.
  EXPECT_EQ(ops.stat(dir / "d0")->permissions, 0700u);
}

// The journal's road: reopen, cut an interrupted tail, append, read back in chunks.
TEST_F(FileOpsTest, AppendTruncateAndChunkedRead) {
  FileOps& ops = posix_file_ops();
  EXPECT_EQ(ops.open_append(dir / "j").error().full_text(), "No such file or directory");
  {
    FileHandle f(ops, ops.create_exclusive(dir / "j").value().value());
    ASSERT_TRUE(f.write("line1\nhalf").ok());
  }
  {
    FileHandle f(ops, ops.open_append(dir / "j").value());
    // "line1\n" is 6 bytes, so the cut drops just "half". The append then starts at offset 6 and
    // brings the size to 12.
    ASSERT_TRUE(f.truncate(6).ok());
    ASSERT_TRUE(f.write("line2\n").ok());
    ASSERT_TRUE(f.sync().ok());
    EXPECT_EQ(f.stat()->size, 12u);
  }
  FileHandle r(ops, ops.open_read(dir / "j", UINT64_MAX).value());
  std::string back;
  // Smaller than the 12-byte file on purpose, so the loop needs several reads, and a read of 0
  // bytes marks the end.
  char chunk[5];
  for (;;) {
    size_t n = r.read(chunk).value();
    if (n == 0) break;
    back.append(chunk, n);
  }
  EXPECT_EQ(back, "line1\nline2\n");
  EXPECT_EQ(ops.read_file(dir / "j", UINT64_MAX).value(), "line1\nline2\n");
}

TEST_F(FileOpsTest, LinksDirectoriesAndNames) {
  FileOps& ops = posix_file_ops();
  {
    FileHandle f(ops, ops.create_exclusive(dir / "a").value().value());
    ASSERT_TRUE(f.write("A").ok());
    FileHandle g(ops, ops.create_exclusive(dir / "b").value().value());
  }
  // Never replaces: "b" keeps its (empty) content.
  EXPECT_EQ(ops.link_no_replace(dir / "a", dir / "b").value(), false);
  EXPECT_EQ(ops.read_file(dir / "b", UINT64_MAX).value(), "");
  EXPECT_EQ(ops.link_no_replace(dir / "a", dir / "c").value(), true);
  EXPECT_EQ(ops.read_file(dir / "c", UINT64_MAX).value(), "A");
  EXPECT_EQ(ops.hard_link(dir / "a", dir / "b").value(), false);
  EXPECT_EQ(ops.hard_link(dir / "a", dir / "d").value(), true);
  // Equal inodes prove a second name for the same file, which a copy with equal content would not
  // give.
  EXPECT_EQ(ops.stat(dir / "d")->inode, ops.stat(dir / "a")->inode);
  EXPECT_FALSE(ops.hard_link(dir / "missing", dir / "e").ok());
  // Taken away again so that the directory listing below does not contain "d".
  ASSERT_TRUE(ops.remove(dir / "d").ok());

  fs::create_symlink(dir / "a", dir / "link");
  EXPECT_EQ(ops.stat(dir / "link")->kind, FileKind::kRegular);
  EXPECT_EQ(ops.stat_no_follow(dir / "link")->kind, FileKind::kSymlink);
  // This is the system's text for ELOOP, which an open with O_NOFOLLOW gives when the last
  // component is a symlink.
  EXPECT_EQ(ops.open_read_no_follow(dir / "link").error().full_text(),
            "Too many levels of symbolic links");
  EXPECT_TRUE(is_regular_file(ops, dir / "link"));
  EXPECT_FALSE(is_regular_file(ops, dir));
  EXPECT_EQ(path_exists(ops, dir / "missing").value(), false);
  // Looking below a regular file fails with "Not a directory", yet here it counts as a plain "does
  // not exist" and not as an error.
  EXPECT_EQ(path_exists(ops, dir / "a" / "below-a-file").value(), false);
  EXPECT_EQ(path_exists(ops, dir / "a").value(), true);

  ASSERT_TRUE(ops.create_directory(dir / "sub", 0700).ok());
  auto listed = ops.list_directory(dir);
  ASSERT_TRUE(listed.ok());
  std::map<std::string, FileKind> kinds;
  // Each entry carries its own result for the file information, hence value(). "link" is expected
  // as a regular file because the listing reports what a symlink points to.
  for (const auto& e : *listed) kinds[e.name] = e.info.value().kind;
  EXPECT_EQ(kinds, (std::map<std::string, FileKind>{{"a", FileKind::kRegular},
                                                    {"b", FileKind::kRegular},
                                                    {"c", FileKind::kRegular},
                                                    {"link", FileKind::kRegular},
                                                    {"sub", FileKind::kDirectory}}));
  EXPECT_EQ(ops.list_directory(dir / "none").error().full_text(), "No such file or directory");
  EXPECT_EQ(ops.canonical(dir / "sub" / ".." / "link").value(), fs::canonical(dir / "a"));
  EXPECT_EQ(ops.current_directory().value(), fs::current_path());
  // The same answers as the standard library's, without its exceptions or error codes.
  for (const fs::path& p : {dir / "link", dir / "sub" / ".." / "new" / "file.json",
                            dir / "missing" / "x", dir / "sub/"}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(weakly_canonical(ops, p).value(), fs::weakly_canonical(p));
  }
  // A relative path that does not exist at all is made absolute (the library leaves it).
  EXPECT_EQ(weakly_canonical(ops, "relative/part").value(), fs::current_path() / "relative/part");
}

// Neither read waits on a FIFO or reads a device without end: both are refused at once, as
// is a file above the caller's limit, with texts that name the path.
TEST_F(FileOpsTest, ReadsRefuseWhatIsNotARegularFileOrTooLarge) {
  FileOps& ops = posix_file_ops();
  const fs::path fifo = dir / "fifo";
  // The FIFO has no writer, so an ordinary blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero_link = dir / "zero";
  fs::create_symlink("/dev/zero", zero_link);
  const fs::path sub = dir / "sub";
  fs::create_directory(sub);
  const fs::path ten = dir / "ten";
  { std::ofstream(ten) << "0123456789"; }
  struct Case {
    fs::path path;
    uint64_t limit;
    std::string error;  // empty: read whole
  };
  // The limit is inclusive: the ten-byte file is refused at 9 and read whole at 10. The symlink
  // row expects the link's own path in the text, not the device it leads to.
  const Case cases[] = {
      {fifo, 1 << 20, fifo.string() + " is not a regular file"},
      {zero_link, 1 << 20, zero_link.string() + " is not a regular file"},
      {"/dev/zero", UINT64_MAX, "/dev/zero is not a regular file"},
      {sub, 1 << 20, sub.string() + " is not a regular file"},
      {ten, 9, ten.string() + " is larger than 9 bytes"},
      {ten, 0, ten.string() + " is larger than 0 bytes"},
      {ten, 10, ""},
      {dir / "absent", 10, "No such file or directory"},
  };
  for (const Case& c : cases) {
    auto whole = ops.read_file(c.path, c.limit);
    auto opened = ops.open_read(c.path, c.limit);
    // open_read returns a bare descriptor with no owner, so it is closed here, before an assertion
    // can leave the test.
    if (opened.ok()) ops.close(*opened);
    if (c.error.empty()) {
      ASSERT_TRUE(whole.ok()) << c.path << ": " << whole.error().full_text();
      EXPECT_EQ(*whole, "0123456789");
      EXPECT_TRUE(opened.ok());
      continue;
    }
    ASSERT_FALSE(whole.ok()) << c.path;
    EXPECT_EQ(whole.error().full_text(), c.error);
    ASSERT_FALSE(opened.ok()) << c.path;
    EXPECT_EQ(opened.error().full_text(), c.error);
  }
}

// A file holding more than its stated size (as a growing file or one of /proc does) is read
// only to one byte past the limit, then refused.
TEST_F(FileOpsTest, ReadFileStopsOneBytePastTheLimit) {
  FileOps& ops = posix_file_ops();
  const fs::path status = "/proc/self/status";
  // The stated size of 0 passes a check against the limit, so the refusal below can only come from
  // counting the bytes actually read.
  ASSERT_EQ(ops.stat(status)->size, 0u);
  auto whole = ops.read_file(status, 1 << 20);
  ASSERT_TRUE(whole.ok()) << whole.error().full_text();
  ASSERT_GT(whole->size(), 100u);
  auto capped = ops.read_file(status, 100);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().full_text(), "/proc/self/status is larger than 100 bytes");
}

TEST_F(FileOpsTest, FlockIsHeldPerOpenFileUntilClosed) {
  FileOps& ops = posix_file_ops();
  FileHandle owner(ops, ops.create_exclusive(dir / "l").value().value());
  ASSERT_EQ(ops.lock_exclusive(owner.fd()).value(), FileLockState::kAcquired);
  {
    // A flock belongs to the open file description, not to the process, so a second open conflicts
    // even within the same test.
    FileHandle other(ops, ops.open_read(dir / "l", UINT64_MAX).value());
    EXPECT_EQ(ops.try_lock(other.fd(), false).value(), FileLockState::kHeldElsewhere);
    EXPECT_EQ(ops.try_lock(other.fd(), true).value(), FileLockState::kHeldElsewhere);
  }
  // Closing the last descriptor of that open file releases the lock; there is no separate unlock
  // call.
  owner.close();
  FileHandle other(ops, ops.open_read(dir / "l", UINT64_MAX).value());
  EXPECT_EQ(ops.try_lock(other.fd(), true).value(), FileLockState::kAcquired);

  // A directory takes a flock the same way; only a directory opens as one.
  FileHandle gate(ops, ops.open_directory(dir).value());
  ASSERT_EQ(ops.lock_exclusive(gate.fd()).value(), FileLockState::kAcquired);
  FileHandle second(ops, ops.open_directory(dir).value());
  EXPECT_EQ(ops.try_lock(second.fd(), true).value(), FileLockState::kHeldElsewhere);
  gate.close();
  EXPECT_EQ(ops.try_lock(second.fd(), true).value(), FileLockState::kAcquired);
  EXPECT_EQ(ops.open_directory(dir / "l").error().full_text(), "Not a directory");
  EXPECT_EQ(ops.open_directory(dir / "none").error().full_text(), "No such file or directory");
}

TEST_F(FileOpsTest, ProcessQuery) {
  EXPECT_EQ(process_is_running(current_process_id()), std::optional<bool>(true));
  // kill() takes 0 to mean the caller's own process group, so passing it through would wrongly
  // report a running process.
  EXPECT_EQ(process_is_running(0), std::optional<bool>(false));
  // Too large for a signed 32-bit pid_t: converted it would become -294967296, which kill() reads
  // as a process group.
  EXPECT_EQ(process_is_running(4'000'000'000u), std::optional<bool>(false));
}

TEST_F(FileOpsTest, FaultsCountFromNowAndCrashStopsEverything) {
  FaultFileOps ops;
  EXPECT_TRUE(ops.create_directories(dir / "d1").ok());
  // The count starts here, so "d1" is not included: "d2" is the first call and passes, "d3" is the
  // second and fails with ENOSPC before touching the disk.
  ops.fail_nth(FaultFileOps::Op::kCreateDirs, 2, ENOSPC);
  EXPECT_TRUE(ops.create_directories(dir / "d2").ok());
  EXPECT_EQ(ops.create_directories(dir / "d3").error().full_text(), "No space left on device");
  EXPECT_FALSE(fs::exists(dir / "d3"));
  // Unlike the fault's count, this one runs from construction and includes the failed call: d1, d2
  // and d3.
  EXPECT_EQ(ops.calls(FaultFileOps::Op::kCreateDirs), 3);

  ops.crash_after(FaultFileOps::Op::kCreateDirs, 1);
  EXPECT_TRUE(ops.create_directories(dir / "d4").ok());  // done, then the process is dead
  EXPECT_TRUE(ops.crashed());
  // "d4" is a directory, so a live object would complain about the file type; the I/O error shows
  // that the crash state is checked first.
  EXPECT_EQ(ops.read_file(dir / "d4", UINT64_MAX).error().full_text(), "Input/output error");
}

// What survives a power loss: synced data of files whose directory entry is durable.
TEST_F(FileOpsTest, DropUnsyncedDataUndoesWhatWasNotFlushed) {
  {
    std::ofstream(dir / "target") << "old";
  }
  FaultFileOps ops;
  // Leaves a file whose first part is flushed and whose second part is not. The directory entry is
  // not flushed here; that takes a separate sync_dir.
  auto write_file = [&](const fs::path& p, const std::string& synced, const std::string& extra) {
    FileHandle f(ops, ops.create_exclusive(p).value().value());
    ASSERT_TRUE(f.write(synced).ok());
    ASSERT_TRUE(f.sync().ok());
    ASSERT_TRUE(f.write(extra).ok());
  };
  write_file(dir / "durable", "kept", " lost");
  // Makes the entry of "durable" permanent. The files created after this line get no such sync, so
  // their names are lost even though their data was flushed.
  ASSERT_TRUE(ops.sync_dir(dir).ok());
  write_file(dir / "never-listed", "x", "");
  write_file(dir / "new", "new", "");
  // The rename replaces "old" but no sync_dir follows. Dropping therefore brings the old target
  // back, and "new" vanishes too because its creation was never made durable.
  ASSERT_TRUE(ops.rename(dir / "new", dir / "target").ok());

  // A file this object did not create, opened for appending: what it held counts as on
  // disk, appends count once flushed.
  {
    std::ofstream(dir / "journal") << "a\n";
  }
  {
    FileHandle j(ops, ops.open_append(dir / "journal").value());
    ASSERT_TRUE(j.write("b\n").ok());
    ASSERT_TRUE(j.sync().ok());
    ASSERT_TRUE(j.write("c\n").ok());
  }
  {
    FileHandle j(ops, ops.open_append(dir / "durable").value());
    // The file now reads "ke" and then "keep" after the write. Without a sync the appended "ep" is
    // lost, but the cut stays in force, so "ke" is expected and not the earlier "kept".
    ASSERT_TRUE(j.truncate(2).ok());
    ASSERT_TRUE(j.write("ep").ok());
  }

  ops.drop_unsynced_data();
  EXPECT_EQ(read(dir / "journal"), "a\nb\n");
  EXPECT_EQ(read(dir / "durable"), "ke");
  EXPECT_FALSE(fs::exists(dir / "never-listed"));
  EXPECT_EQ(read(dir / "target"), "old");
  EXPECT_FALSE(fs::exists(dir / "new"));
}

}  // namespace
}  // namespace orv::platform
