/*
 * Checks that one node at a time can own a data directory, through a lock on a file that also
 * records who holds it. The lock decides ownership; the record only serves to name the holder in
 * the refusal text. The tests therefore cover a second attempt within one process, a holder in
 * another process that is killed, and the parsing of the record.
 */
#include "p2p/node/node_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/file_ops.h"
#include "storage/data_dir_fixture.h"

namespace orv::p2p {
namespace {

using storage::testing::TempDir;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Stops before the time, which a test can't predict.
std::string own_record_prefix() {
  return "pid=" + std::to_string(platform::current_process_id()) + " started_at_unix=";
}

TEST(NodeLockTest, ASecondNodeIsRefusedWhileTheFirstHoldsTheDirectory) {
  TempDir dir;
  const std::filesystem::path data_dir = dir.path() / "data";
  // An optional lets the test release the lock at a chosen moment, with reset().
  std::optional<NodeDirectoryLock> first;
  {
    // The test doesn't create the data directory itself, so taking the lock has to.
    Result<NodeDirectoryLock> taken = lock_node_data_dir(data_dir);
    ASSERT_TRUE(taken.ok()) << taken.error().full_text();
    first.emplace(std::move(taken).value());
  }
  const std::string record = read_text(data_dir / kNodeLockFileName);
  EXPECT_EQ(record.rfind(own_record_prefix(), 0), 0u) << record;
  const std::optional<NodeLockRecord> parsed = parse_node_lock_record(record);
  ASSERT_TRUE(parsed);

  Result<NodeDirectoryLock> second = lock_node_data_dir(data_dir);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().full_text(), node_running_text(data_dir, parsed));
  // A refused attempt must leave the holder's record untouched, or later refusals would name the
  // wrong process.
  EXPECT_EQ(read_text(data_dir / kNodeLockFileName), record);

  first.reset();
  EXPECT_TRUE(lock_node_data_dir(data_dir).ok());
}

// Another process holds the lock, then is killed: the text names it, and its death frees the
// directory for the next node at once.
TEST(NodeLockTest, ANodeOfAnotherProcessIsNamedAndItsDeathFreesTheDirectory) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / kNodeLockFileName;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only calls that are safe after fork.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // 86400 seconds is exactly one day after the epoch, which gives the 1970-01-02 00:00:00
    // expected below.
    const char record[] = "pid=4242 started_at_unix=86400\n";
    // The lock is taken before the record is written, and sizeof minus one leaves out the
    // terminating zero byte.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(fd, record, sizeof record - 1) < 0) _exit(1);
    (void)::write(ready[1], "x", 1);
    // Staying alive keeps the descriptor open, and with it the lock, until the kill.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // Waits until the child holds the lock. With the parent's write end closed, a child that exits
  // early makes this read return 0 and the test fail instead of hang.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  Result<NodeDirectoryLock> refused = lock_node_data_dir(dir.path());
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Checked only after the child is killed and reaped, so a failed assertion leaves no paused
  // process behind.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(),
            "another node is running on data directory " + dir.path().string() +
                ": pid 4242, started 1970-01-02 00:00:00 UTC; stop it before starting another "
                "node there");

  // The dead holder's record is still in the file, yet it doesn't block the new owner, whose own
  // record replaces it.
  Result<NodeDirectoryLock> after = lock_node_data_dir(dir.path());
  ASSERT_TRUE(after.ok()) << after.error().full_text();
  const std::string record = read_text(path);
  EXPECT_EQ(record.rfind(own_record_prefix(), 0), 0u) << record;
  EXPECT_TRUE(parse_node_lock_record(record));
}

TEST(NodeLockTest, RecordsAreReadOnlyWhole) {
  struct Case {
    const char* text;
    std::optional<NodeLockRecord> record;
  };
  // A record counts only with both numbers and the final newline. A pid of 99999999999 is refused
  // since it doesn't fit in 32 bits.
  const Case cases[] = {
      {"pid=12 started_at_unix=34\n", NodeLockRecord{12, 34}},
      {"pid=12 started_at_unix=34", std::nullopt},  // still being written
      {"", std::nullopt},
      {"pid=12\n", std::nullopt},
      {"pid= started_at_unix=34\n", std::nullopt},
      {"pid=99999999999 started_at_unix=34\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<NodeLockRecord> got = parse_node_lock_record(c.text);
    ASSERT_EQ(got.has_value(), c.record.has_value());
    if (got) {
      EXPECT_EQ(got->pid, c.record->pid);
      EXPECT_EQ(got->started_at_unix, c.record->started_at_unix);
    }
  }
  EXPECT_EQ(node_running_text("/d", std::nullopt),
            "another node is running on data directory /d: pid unknown; stop it before starting "
            "another node there");
}

}  // namespace
}  // namespace orv::p2p
