#include "storage/writer_lock.h"

#include <gtest/gtest.h>

#include <optional>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <tuple>

#include "storage/data_dir_fixture.h"
#include "util/environment.h"

namespace orv::storage {
namespace {

using platform::FaultFileOps;
using testing::read_text;
using testing::ScopedClock;
using testing::ScopedFaultOps;
using testing::set_modified;
using testing::TempDir;
using testing::write_text;
using Op = FaultFileOps::Op;

constexpr int64_t kNow = 1'700'000'000;

std::string active_text(const std::filesystem::path& lock) {
  return "Zori Rorev Avuroz writer lock is active at " + lock.string() +
         ". Run only one state-changing ORV process per data directory; remove the lock only "
         "after confirming its owner is gone";
}

std::string own_record(int64_t secs) {
  return "pid=" + std::to_string(::getpid()) + " created_at_unix=" + std::to_string(secs) + "\n";
}

// The pid of a process that has already ended.
pid_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

// A child process that runs `body` once released and reports back through a pipe.
class Child {
 public:
  template <typename F>
  explicit Child(F body) {
    int to_child[2], to_parent[2];
    EXPECT_EQ(::pipe(to_child), 0);
    EXPECT_EQ(::pipe(to_parent), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to_child[1]);
      ::close(to_parent[0]);
      int rc = body(to_child[0], to_parent[1]);
      ::_exit(rc);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    command_ = to_child[1];
    report_ = to_parent[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(command_);
    ::close(report_);
  }
  char wait_report() {
    char c = 0;
    return ::read(report_, &c, 1) == 1 ? c : 0;
  }
  void kill_now() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int command_ = -1, report_ = -1;
};

class WriterLockTest : public ::testing::Test {
 protected:
  // A child that takes the writer lock, reports 'y' once it holds it ('n' when it could not)
  // and holds it until killed.
  Child lock_holder() {
    return Child([this](int command, int report) {
      auto lock = acquire_zad_writer_lock(paths);
      char c = lock.ok() ? 'y' : 'n';
      (void)::write(report, &c, 1);
      (void)::read(command, &c, 1);  // hold until killed
      return 0;
    });
  }

  TempDir dir;
  DataDirPaths paths = data_dir_paths(dir.path() / "data");
};

TEST_F(WriterLockTest, AcquireWritesRecordAndDropRemovesIt) {
  ScopedClock clock(kNow);
  {
    auto lock = acquire_zad_writer_lock(paths);
    ASSERT_TRUE(lock.ok()) << lock.error().full_text();
    EXPECT_EQ(lock->path(), paths.write_lock);
    EXPECT_EQ(read_text(paths.write_lock), own_record(kNow));
    EXPECT_TRUE(is_lock_owner_alive(paths.write_lock));
  }
  EXPECT_FALSE(std::filesystem::exists(paths.write_lock));
  EXPECT_FALSE(is_lock_owner_alive(paths.write_lock));
  // The lock can be taken again once released.
  EXPECT_TRUE(acquire_zad_writer_lock(paths).ok());
}

TEST_F(WriterLockTest, SecondHolderInTheSameProcessIsRefusedAtAnyAge) {
  ScopedClock clock(kNow);
  auto first = acquire_zad_writer_lock(paths);
  ASSERT_TRUE(first.ok());
  for (int64_t later : {int64_t{0}, int64_t{100'000}}) {
    clock->set_unix_secs(kNow + later);
    auto second = acquire_zad_writer_lock(paths);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().full_text(), active_text(paths.write_lock));
    // Callers that may wait tell it apart, also under their own context.
    EXPECT_TRUE(is_writer_lock_busy(second.error().context("commit")));
  }
  EXPECT_FALSE(is_writer_lock_busy(Error(active_text(paths.write_lock))));
  EXPECT_FALSE(is_writer_lock_busy(Error("short read", ErrorKind::kWouldBlock)));
  EXPECT_EQ(read_text(paths.write_lock), own_record(kNow));
}

// A step that ends in a commit starts over while another writer holds the lock, and only then.
TEST_F(WriterLockTest, RetryWhileWriterBusyStartsOverUntilTheLockIsFree) {
  std::optional<ZadWriterLock> other;
  auto taken = acquire_zad_writer_lock(paths);
  ASSERT_TRUE(taken.ok());
  other.emplace(std::move(taken).value());
  int attempts = 0;
  auto freed = retry_while_writer_busy([&]() -> Status {
    if (++attempts == 3) other.reset();  // the other writer's commit ends
    ORV_ASSIGN_OR_RETURN(ZadWriterLock mine, acquire_zad_writer_lock(paths));
    return {};
  });
  EXPECT_TRUE(freed.ok()) << freed.error().full_text();
  EXPECT_EQ(attempts, 3);

  attempts = 0;
  auto other_failure = retry_while_writer_busy([&]() -> Status {
    ++attempts;
    return Error("block rejected");
  });
  EXPECT_EQ(other_failure.error().full_text(), "block rejected");
  EXPECT_EQ(attempts, 1);

  auto held = acquire_zad_writer_lock(paths);
  ASSERT_TRUE(held.ok());
  attempts = 0;
  auto gave_up = retry_while_writer_busy(
      [&]() -> Status {
        ++attempts;
        auto again = acquire_zad_writer_lock(paths);
        if (!again.ok()) return std::move(again).error();
        return {};
      },
      std::chrono::milliseconds(0));
  EXPECT_TRUE(is_writer_lock_busy(gave_up.error()));
  EXPECT_EQ(attempts, 1);
}

// Lock files that no live guard holds: a complete holder record is stale at once (its holder
// locked it before writing, so it is gone), and so is an empty file (its creator, under the
// directory's gate, died before its record); anything else waits out the age rule.
TEST_F(WriterLockTest, UnheldLockFileIsTakenOverOnceOldEnough) {
  const std::string dead = "pid=" + std::to_string(dead_pid()) + " created_at_unix=1\n";
  struct Case {
    std::string record;
    int64_t age_secs;
    bool taken;
  };
  const std::vector<Case> cases = {
      {dead, 0, true},
      {dead, 899, true},
      {dead, 5000, true},
      {dead, -60, true},  // modified in the future
      {"pid=abc created_at_unix=1\n", 899, false},
      {"pid=abc created_at_unix=1\n", 901, true},
      {"owner unknown\n", 10, false},
      {"owner unknown\n", 901, true},
      {"pid=4294967296 created_at_unix=1\n", 10, false},
      {"pid=4294967296 created_at_unix=1\n", 901, true},
      {"pid=7 created_at_unix=1", 10, false},  // cut short
      {"", 0, true},                            // a creator killed before its record
      {"", 901, true},
      {"", -60, true},
      {"\xff\xfe", 10, false},
      {"\xff\xfe", 901, true},
      // Our own (perhaps reused) pid without a live guard is no owner.
      {own_record(1), 901, true},
      {own_record(1), 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record + " age " + std::to_string(c.age_secs));
    ScopedClock clock(kNow);
    std::filesystem::create_directories(paths.engine_dir);
    write_text(paths.write_lock, c.record);
    set_modified(paths.write_lock, kNow - c.age_secs);
    auto lock = acquire_zad_writer_lock(paths);
    if (c.taken) {
      ASSERT_TRUE(lock.ok()) << lock.error().full_text();
      EXPECT_EQ(read_text(paths.write_lock), own_record(kNow));
    } else {
      ASSERT_FALSE(lock.ok());
      EXPECT_EQ(lock.error().full_text(), active_text(paths.write_lock));
      EXPECT_EQ(read_text(paths.write_lock), c.record);
      std::filesystem::remove(paths.write_lock);
    }
  }
}

TEST_F(WriterLockTest, LiveOwnerInAnotherProcessKeepsItUntilItDies) {
  const int64_t before = wall_clock()->now_unix_secs();
  Child child = lock_holder();
  ASSERT_EQ(child.wait_report(), 'y');
  // The stamp is the child's clock when it took the lock: a second may have begun since.
  const std::string record = read_text(paths.write_lock);
  const std::string prefix = "pid=" + std::to_string(child.pid()) + " created_at_unix=";
  ASSERT_EQ(record.rfind(prefix, 0), 0u) << record;
  ASSERT_EQ(record.back(), '\n') << record;
  const int64_t stamp = std::stoll(record.substr(prefix.size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, wall_clock()->now_unix_secs());
  EXPECT_EQ(record, prefix + std::to_string(stamp) + "\n");
  // Even an old-looking lock is kept while its owner lives.
  set_modified(paths.write_lock, wall_clock()->now_unix_secs() - 2000);
  EXPECT_TRUE(is_lock_owner_alive(paths.write_lock));
  auto refused = acquire_zad_writer_lock(paths);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(), active_text(paths.write_lock));

  child.kill_now();  // a crash: the file stays behind
  ASSERT_TRUE(std::filesystem::exists(paths.write_lock));
  EXPECT_FALSE(is_lock_owner_alive(paths.write_lock));
  auto taken = acquire_zad_writer_lock(paths);
  ASSERT_TRUE(taken.ok()) << taken.error().full_text();
  EXPECT_EQ(read_text(paths.write_lock).rfind("pid=" + std::to_string(::getpid()) + " ", 0), 0u);
}

// A committer killed while holding the lock leaves its file behind; the next writer takes it
// over at once instead of waiting out the age rule, and never while the holder lives.
TEST_F(WriterLockTest, KilledHolderIsReplacedAtOnce) {
  for (int round = 0; round < 3; ++round) {
    Child child = lock_holder();
    ASSERT_EQ(child.wait_report(), 'y');
    EXPECT_FALSE(acquire_zad_writer_lock(paths).ok());
    child.kill_now();
    ASSERT_TRUE(std::filesystem::exists(paths.write_lock));
    auto taken = acquire_zad_writer_lock(paths);
    ASSERT_TRUE(taken.ok()) << taken.error().full_text();
    EXPECT_EQ(read_text(paths.write_lock).rfind("pid=" + std::to_string(::getpid()) + " ", 0),
              0u);
  }
}

// A writer killed between creating "WRITE.lock" and locking it leaves an empty file that
// nobody holds. The directory's gate proves no live creator is there, so the next writer takes
// it over at once, at the same second, instead of waiting out a grace.
TEST_F(WriterLockTest, EmptyLockOfAKilledCreatorIsTakenOverAtOnce) {
  // The first exclusive flock is the gate's, the second the new lock file's.
  const char outcome =
      run_child_killed_before(testing::StopBeforeNthCall::Kind::kLock, 2, [&]() -> Status {
        ORV_ASSIGN_OR_RETURN(ZadWriterLock lock, acquire_zad_writer_lock(paths));
        return {};
      });
  ASSERT_EQ(outcome, 'k');
  ASSERT_EQ(read_text(paths.write_lock), "");
  EXPECT_FALSE(is_lock_owner_alive(paths.write_lock));
  // The lock file's own time, so that its age is nothing at all.
  struct stat info {};
  ASSERT_EQ(::stat(paths.write_lock.c_str(), &info), 0);
  ScopedClock clock(info.st_mtim.tv_sec);
  auto lock = acquire_zad_writer_lock(paths);
  ASSERT_TRUE(lock.ok()) << lock.error().full_text();
  EXPECT_EQ(read_text(paths.write_lock).rfind("pid=" + std::to_string(::getpid()) + " ", 0), 0u);
}

// A writer killed while it holds the gate (between its create and its lock) never blocks the
// next one: the gate is a flock, which goes with the process.
TEST_F(WriterLockTest, GateOfAKilledWriterIsFreeAtOnce) {
  const char outcome =
      run_child_killed_before(testing::StopBeforeNthCall::Kind::kChange, 1, [&]() -> Status {
        ORV_ASSIGN_OR_RETURN(ZadWriterLock lock, acquire_zad_writer_lock(paths));
        return {};
      });
  ASSERT_EQ(outcome, 'k');  // stopped under the gate, before creating the file
  EXPECT_FALSE(std::filesystem::exists(paths.write_lock));
  auto lock = acquire_zad_writer_lock(paths);
  ASSERT_TRUE(lock.ok()) << lock.error().full_text();
}

// Where the file system keeps no flock, the recorded pid is asked about instead; a pid that
// cannot be read names no owner, and our own pid counts as alive.
TEST_F(WriterLockTest, WithoutFlockTheRecordedPidDecides) {
  Child live([](int command, int report) {
    char c = 'y';
    (void)::write(report, &c, 1);
    (void)::read(command, &c, 1);
    return 0;
  });
  ASSERT_EQ(live.wait_report(), 'y');
  struct Case {
    std::string record;
    bool alive;
  };
  const std::vector<Case> cases = {
      {"pid=" + std::to_string(live.pid()) + " created_at_unix=1\n", true},
      {"created_at_unix=1 pid=+" + std::to_string(live.pid()) + "\n", true},
      {"pid=" + std::to_string(dead_pid()) + " created_at_unix=1\n", false},
      {own_record(1), true},
      {"pid=abc created_at_unix=1\n", false},
      {"pid= created_at_unix=1\n", false},
      {"pid=4294967296\n", false},
      {"\xff", false},
  };
  ScopedClock clock(kNow);
  ScopedFaultOps ops;
  ops->set_locks_unsupported(true);
  std::filesystem::create_directories(paths.engine_dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    write_text(paths.write_lock, c.record);
    set_modified(paths.write_lock, kNow - 1000);
    EXPECT_EQ(is_lock_owner_alive(paths.write_lock), c.alive);
    auto lock = acquire_zad_writer_lock(paths);
    EXPECT_EQ(lock.ok(), !c.alive);
    lock = Error("released");
    std::filesystem::remove(paths.write_lock);
  }
  EXPECT_FALSE(is_lock_owner_alive(paths.write_lock));  // no file at all
}

TEST_F(WriterLockTest, FailedRecordWriteLeavesNoLockFile) {
  ScopedFaultOps ops;
  ops->fail_nth(Op::kWrite, 1, ENOSPC);
  auto lock = acquire_zad_writer_lock(paths);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().full_text(), "No space left on device");
  EXPECT_FALSE(std::filesystem::exists(paths.write_lock));
  EXPECT_TRUE(std::filesystem::is_directory(paths.engine_dir));
}

TEST_F(WriterLockTest, IoFailuresAreReturned) {
  const std::tuple<Op, int, const char*> cases[] = {
      {Op::kCreateDirs, EACCES, "Permission denied"},
      {Op::kCreate, EROFS, "Read-only file system"},
  };
  for (const auto& [op, code, text] : cases) {
    ScopedFaultOps ops;
    ops->fail_nth(op, 1, code);
    auto lock = acquire_zad_writer_lock(paths);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().full_text(), text);
  }
}

// A stale lock that cannot be removed is found stale again on the one retry: give up.
TEST_F(WriterLockTest, StaleLockThatStaysGivesUpAfterOneRetry) {
  ScopedClock clock(kNow);
  std::filesystem::create_directories(paths.engine_dir);
  write_text(paths.write_lock, "pid=abc\n");
  set_modified(paths.write_lock, kNow - 1000);
  ScopedFaultOps ops;
  ops->fail_nth(Op::kRemove, 1, EACCES);
  ops->fail_nth(Op::kRemove, 2, EACCES);
  auto lock = acquire_zad_writer_lock(paths);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().full_text(), "could not acquire Zori Rorev Avuroz writer lock");
  EXPECT_EQ(ops->calls(Op::kRemove), 2);
}

// Processes that find the same stale lock at once: however their steps interleave, never
// two of them hold the lock at the same time.
TEST_F(WriterLockTest, RacingStaleTakeoversNeverBothWin) {
  struct Shared {
    std::atomic<int> holders;
    std::atomic<int> overlaps;
    std::atomic<int> wins;
  };
  void* mem = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* shared = new (mem) Shared{};
  std::filesystem::create_directories(paths.engine_dir);
  const std::string stale = "pid=" + std::to_string(dead_pid()) + " created_at_unix=1\n";

  constexpr int kRounds = 6, kRacers = 6;
  for (int round = 0; round < kRounds; ++round) {
    write_text(paths.write_lock, stale);
    set_modified(paths.write_lock, wall_clock()->now_unix_secs() - 5000);
    shared->wins = 0;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> racers;
    for (int i = 0; i < kRacers; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(go[1]);
        char c;
        (void)::read(go[0], &c, 1);  // all start when the pipe closes
        // Stretch the window between judging the lock stale and removing it.
        auto ops = std::make_shared<FaultFileOps>();
        ops->delay(Op::kRemove, std::chrono::microseconds(1500 * ((i + round) % kRacers)));
        ScopedEnvironment env([&](Environment& e) { e.file_ops = ops; });
        auto lock = acquire_zad_writer_lock(paths);
        if (lock.ok()) {
          if (shared->holders.fetch_add(1) != 0) shared->overlaps.fetch_add(1);
          shared->wins.fetch_add(1);
          std::this_thread::sleep_for(std::chrono::milliseconds(15));
          shared->holders.fetch_sub(1);
        }
        ::_exit(0);
      }
      racers.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t pid : racers) ::waitpid(pid, nullptr, 0);
    EXPECT_GE(shared->wins.load(), 1) << "round " << round;
    std::error_code ec;
    std::filesystem::remove(paths.write_lock, ec);
  }
  EXPECT_EQ(shared->overlaps.load(), 0);
  ::munmap(mem, sizeof(Shared));
}

}  // namespace
}  // namespace orv::storage
