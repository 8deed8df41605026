#include "platform/file_ops.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/file_fault_ops.h"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

class FileOpsTest : public ::testing::Test {
 protected:
  FileOpsTest() {
    std::string pattern = (fs::temp_directory_path() / "orv-file-ops-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
  }
  ~FileOpsTest() override { fs::remove_all(dir); }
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
  ASSERT_TRUE(fd.ok() && fd->has_value());
  FileHandle file(ops, **fd);
  ASSERT_TRUE(file.write("hello").ok());
  ASSERT_TRUE(file.sync().ok());
  EXPECT_EQ(file.stat()->size, 5u);
  file.close();

  auto again = ops.create_exclusive(dir / "a");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());  // exists: not an error of its own
  EXPECT_EQ(ops.read_file(dir / "a").value(), "hello");
  auto info = ops.stat(dir / "a");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->size, 5u);
  EXPECT_GT(info->modified_unix_nanos, 1'600'000'000LL * 1'000'000'000);

  ASSERT_TRUE(ops.rename(dir / "a", dir / "b").ok());
  ASSERT_TRUE(ops.sync_dir(dir).ok());
  EXPECT_EQ(ops.read_file(dir / "a").error().full_text(), "No such file or directory");
  EXPECT_EQ(ops.create_exclusive(dir / "x" / "y").error().full_text(),
            "No such file or directory");
  EXPECT_EQ(ops.remove(dir / "a").error().full_text(), "No such file or directory");
  ASSERT_TRUE(ops.create_directories(dir / "x" / "y").ok());
  ASSERT_TRUE(ops.create_directories(dir / "x" / "y").ok());
  EXPECT_EQ(ops.create_directories(dir / "b" / "c").error().full_text(), "Not a directory");
}

TEST_F(FileOpsTest, FlockIsHeldPerOpenFileUntilClosed) {
  FileOps& ops = posix_file_ops();
  FileHandle owner(ops, ops.create_exclusive(dir / "l").value().value());
  ASSERT_EQ(ops.lock_exclusive(owner.fd()).value(), FileLockState::kAcquired);
  {
    FileHandle other(ops, ops.open_read(dir / "l").value());
    EXPECT_EQ(ops.try_lock(other.fd(), false).value(), FileLockState::kHeldElsewhere);
    EXPECT_EQ(ops.try_lock(other.fd(), true).value(), FileLockState::kHeldElsewhere);
  }
  owner.close();
  FileHandle other(ops, ops.open_read(dir / "l").value());
  EXPECT_EQ(ops.try_lock(other.fd(), true).value(), FileLockState::kAcquired);
}

TEST_F(FileOpsTest, ProcessQuery) {
  EXPECT_EQ(process_is_running(current_process_id()), std::optional<bool>(true));
  EXPECT_EQ(process_is_running(0), std::optional<bool>(false));
  EXPECT_EQ(process_is_running(4'000'000'000u), std::optional<bool>(false));
}

TEST_F(FileOpsTest, FaultsCountFromNowAndCrashStopsEverything) {
  FaultFileOps ops;
  EXPECT_TRUE(ops.create_directories(dir / "d1").ok());
  ops.fail_nth(FaultFileOps::Op::kCreateDirs, 2, ENOSPC);
  EXPECT_TRUE(ops.create_directories(dir / "d2").ok());
  EXPECT_EQ(ops.create_directories(dir / "d3").error().full_text(), "No space left on device");
  EXPECT_FALSE(fs::exists(dir / "d3"));
  EXPECT_EQ(ops.calls(FaultFileOps::Op::kCreateDirs), 3);

  ops.crash_after(FaultFileOps::Op::kCreateDirs, 1);
  EXPECT_TRUE(ops.create_directories(dir / "d4").ok());  // done, then the process is dead
  EXPECT_TRUE(ops.crashed());
  EXPECT_EQ(ops.read_file(dir / "d4").error().full_text(), "Input/output error");
}

// What survives a power loss: synced data of files whose directory entry is durable.
TEST_F(FileOpsTest, DropUnsyncedDataUndoesWhatWasNotFlushed) {
  {
    std::ofstream(dir / "target") << "old";
  }
  FaultFileOps ops;
  auto write_file = [&](const fs::path& p, const std::string& synced, const std::string& extra) {
    FileHandle f(ops, ops.create_exclusive(p).value().value());
    ASSERT_TRUE(f.write(synced).ok());
    ASSERT_TRUE(f.sync().ok());
    ASSERT_TRUE(f.write(extra).ok());
  };
  write_file(dir / "durable", "kept", " lost");
  ASSERT_TRUE(ops.sync_dir(dir).ok());
  write_file(dir / "never-listed", "x", "");
  write_file(dir / "new", "new", "");
  ASSERT_TRUE(ops.rename(dir / "new", dir / "target").ok());

  ops.drop_unsynced_data();
  EXPECT_EQ(read(dir / "durable"), "kept");
  EXPECT_FALSE(fs::exists(dir / "never-listed"));
  EXPECT_EQ(read(dir / "target"), "old");
  EXPECT_FALSE(fs::exists(dir / "new"));
}

}  // namespace
}  // namespace orv::platform
