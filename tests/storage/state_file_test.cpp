/*
 * Runs write_state_file_atomic against a scratch directory, first with the file system as it is,
 * then with chosen calls made to fail through ScopedFaultOps. The tests judge a write by its
 * result, by what the target reads afterwards and, in several of them, by the names left in its
 * directory. A ScopedFaultOps has to be in place before the write it counts or breaks, and any old
 * content is written before it, so that call numbers refer to the tested write alone.
 */
#include "storage/state_file.h"

#include <gtest/gtest.h>

#include "data_dir_fixture.h"

namespace orv::storage {
namespace {

using Op = platform::FaultFileOps::Op;

TEST(StateFileTest, CreatesTheDirectoryAndReplacesWholeFiles) {
  testing::TempDir dir;
  const auto target = dir.path() / "a" / "b" / "state.json";
  ASSERT_TRUE(write_state_file_atomic(target, "old").ok());
  ASSERT_TRUE(write_state_file_atomic(target, "new content").ok());
  EXPECT_EQ(testing::read_text(target), "new content");
  EXPECT_EQ(testing::entries(target.parent_path()), std::vector<std::string>{"state.json"});
}

TEST(StateFileTest, FlushesUpTo4MiBOnly) {
  testing::TempDir dir;
  for (size_t size : {size_t{4194304}, size_t{4194305}}) {
    testing::ScopedFaultOps faults;
    ASSERT_TRUE(write_state_file_atomic(dir.path() / "big.json", std::string(size, 'x')).ok());
    // The comparison is inclusive: with a limit of 4194304, that size expects one sync and 4194305
    // expects none.
    EXPECT_EQ(faults->calls(Op::kSync), size <= kStateFileFlushLimit ? 1 : 0) << size;
  }
}

// Every step failing in turn: the target keeps its whole old content, no temporary remains.
TEST(StateFileTest, InjectedFailuresLeaveOldContentAndNoTemporary) {
  testing::TempDir dir;
  const auto target = dir.path() / "wallet.json";
  ASSERT_TRUE(write_state_file_atomic(target, "old").ok());
  struct Case {
    std::vector<std::pair<Op, int>> fail;
    std::string message_start;
  } cases[] = {
      {{{Op::kCreate, 1}}, "create temporary state file "},
      {{{Op::kWrite, 1}}, ""},
      {{{Op::kSync, 1}}, ""},
      {{{Op::kRename, 1}, {Op::kRename, 2}}, "move existing state " + target.string() +
                                                   " aside after rename failure: "},
      {{{Op::kRename, 1}, {Op::kRename, 3}}, "install replacement state " + target.string()},
  };
  for (const auto& c : cases) {
    testing::ScopedFaultOps faults;
    // The number picks the nth call of that kind: rename 1 replaces the target directly, 2 moves
    // the old file aside, 3 installs the new one. After 1 and 3 fail, the target must still read
    // "old", so the file moved aside has to come back.
    for (auto [op, n] : c.fail) faults->fail_nth(op, n, EIO);
    auto r = write_state_file_atomic(target, "new");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full_text().rfind(c.message_start, 0), 0u) << r.error().full_text();
    EXPECT_EQ(testing::read_text(target), "old");
    EXPECT_EQ(testing::entries(dir.path()), std::vector<std::string>{"wallet.json"});
  }
  {
    // The first rename fails, moving aside works: the new file is installed, no backup left.
    testing::ScopedFaultOps faults;
    faults->fail_nth(Op::kRename, 1, EIO);
    ASSERT_TRUE(write_state_file_atomic(target, "new").ok());
    EXPECT_EQ(testing::read_text(target), "new");
    EXPECT_EQ(testing::entries(dir.path()), std::vector<std::string>{"wallet.json"});
  }
}

TEST(StateFileTest, RenameFailureWithoutTarget) {
  testing::TempDir dir;
  const auto target = dir.path() / "peers.json";
  // With no old file there is nothing to move aside, so one failed rename is enough to fail the
  // write.
  testing::ScopedFaultOps faults;
  faults->fail_nth(Op::kRename, 1, EIO);
  auto r = write_state_file_atomic(target, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("replace " + target.string() + " with ", 0), 0u);
  EXPECT_TRUE(testing::entries(dir.path()).empty());
}

TEST(StateFileTest, LeftoverTemporaryDoesNotBlockTheNextWrite) {
  testing::TempDir dir;
  const auto target = dir.path() / "relay.json";
  testing::write_text(dir.path() / ".relay.json.1.2.tmp", "crashed");
  ASSERT_TRUE(write_state_file_atomic(target, "fresh").ok());
  EXPECT_EQ(testing::read_text(target), "fresh");
}

}  // namespace
}  // namespace orv::storage
