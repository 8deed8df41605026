#include "storage/atomic_file.h"
#include "util/environment.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "storage/data_dir_fixture.h"
#include "storage/storage_counters.h"

namespace orv::storage {
namespace {

using platform::FaultFileOps;
using testing::entries;
using testing::read_text;
using testing::ScopedClock;
using testing::ScopedFaultOps;
using testing::TempDir;
using testing::write_text;
using Op = FaultFileOps::Op;

const std::string kPid = std::to_string(::getpid());

TEST(AtomicFile, ReplacesWholeFileAndCountsBytes) {
  TempDir dir;
  auto target = dir.path() / "chain-v2" / "CURRENT.json";  // parent created on demand
  auto before = storage_counters().process_bytes_written.load();
  ASSERT_EQ(write_storage_file_atomic(target, "old content").value(), 11u);
  ASSERT_EQ(write_storage_file_atomic(target, "new").value(), 3u);
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(entries(target.parent_path()), std::vector<std::string>{"CURRENT.json"});
  EXPECT_EQ(storage_counters().process_bytes_written.load() - before, 14u);

  ASSERT_EQ(write_storage_file_atomic(target, "").value(), 0u);
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_EQ(std::filesystem::file_size(target), 0u);
}

TEST(AtomicFile, DirectoryAtTargetIsLeftInPlace) {
  TempDir dir;
  auto target = dir.path() / "export.json";
  std::filesystem::create_directory(target);
  write_text(target / "inside", "kept");
  auto written = write_storage_file_atomic(target, "new");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().full_text(), "replace " + target.string() + ": Is a directory");
  // Not renamed aside, and no temporary left behind.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"export.json"});
  EXPECT_EQ(read_text(target / "inside"), "kept");
}

TEST(AtomicFile, TemporaryAndBackupNames) {
  ScopedClock clock(-5);  // clock set before 1970
  EXPECT_EQ(replacement_stamp(), 0u);
  clock->set_unix_secs(0);
  clock->advance_nanos(17);
  EXPECT_EQ(replacement_stamp(), 17u);
  EXPECT_EQ(temporary_path_for("d/CURRENT.json", replacement_name_part("d/CURRENT.json"), 17),
            "d/.CURRENT.json." + kPid + ".17.tmp");
  EXPECT_EQ(backup_path_for("CURRENT.json", "CURRENT.json", 17), ".CURRENT.json." + kPid + ".17.bak");
  EXPECT_EQ(replacement_name_part("d/\xff\xfe.json"), "orv-zad");
  EXPECT_EQ(replacement_name_part("d/\xc3\xa9t\xc3\xa9.json"), "\xc3\xa9t\xc3\xa9.json");
}

// Threads that replace one file at the same time must not pick one temporary name: the second
// writer would fail on the first one's file.
TEST(AtomicFile, ThreadsReadingOneTimeGetDifferentStamps) {
  // A time no other test uses, so that stamps taken before this test do not shift these.
  ScopedClock clock(1'111'111'111);
  const uint64_t at = 1'111'111'111'000'000'000;
  EXPECT_EQ(replacement_stamp(), at);
  EXPECT_EQ(replacement_stamp(), at);  // this thread's own again: its write predicts it

  std::vector<uint64_t> others(8);
  std::vector<std::thread> threads;
  for (uint64_t& stamp : others) threads.emplace_back([&stamp] { stamp = replacement_stamp(); });
  for (std::thread& t : threads) t.join();
  std::sort(others.begin(), others.end());
  std::vector<uint64_t> expected;
  for (uint64_t i = 1; i <= others.size(); ++i) expected.push_back(at + i);
  EXPECT_EQ(others, expected);
  // Back on this thread, at the same time: past what the others took.
  EXPECT_EQ(replacement_stamp(), at + others.size() + 1);

  clock->advance_nanos(100);
  EXPECT_EQ(replacement_stamp(), at + 100);
  // A clock set back far starts again from its own time.
  clock->set_unix_secs(1'000'000'000);
  EXPECT_EQ(replacement_stamp(), uint64_t{1'000'000'000'000'000'000});
}

TEST(AtomicFile, BareFileNameWritesInWorkingDirectory) {
  TempDir dir;
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  ScopedFaultOps ops;
  auto written = write_storage_file_atomic("status.json", "{}");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(written.ok()) << written.error().full_text();
  EXPECT_EQ(read_text(dir.path() / "status.json"), "{}");
  EXPECT_EQ(ops->calls(Op::kCreateDirs), 0);
}

TEST(AtomicFile, NonUtf8TargetUsesFallbackStem) {
  TempDir dir;
  ScopedClock clock(1'700'000'000);
  auto target = dir.path() / "\xff.json";
  // Occupy the temporary name the write will pick, to see which one it is.
  write_text(temporary_path_for(target, "orv-zad", replacement_stamp()), "x");
  auto written = write_storage_file_atomic(target, "new");
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().message().find("/.orv-zad." + kPid + ".1700000000000000000.tmp"),
            std::string::npos);
}

// A file that happens to carry our temporary name belongs to another writer: the write
// fails, and neither that file nor the target is touched.
TEST(AtomicFile, LeftoverTemporaryIsNeitherUsedNorRemoved) {
  TempDir dir;
  ScopedClock clock(1'700'000'000);
  auto target = dir.path() / "CURRENT.json";
  write_text(target, "old");
  auto leftover = temporary_path_for(target, "CURRENT.json", replacement_stamp());
  write_text(leftover, "another writer's data");

  auto written = write_storage_file_atomic(target, "new");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().full_text(), "create " + leftover.string() + ": File exists");
  EXPECT_EQ(read_text(leftover), "another writer's data");
  EXPECT_EQ(read_text(target), "old");
}

// Failures of the first rename take the backup road; each outcome keeps the old content
// somewhere and leaves no temporary file.
TEST(AtomicFile, RenameFailuresTakeTheBackupRoad) {
  struct Case {
    const char* name;
    bool target_exists;
    std::vector<int> failing_renames;  // call numbers that fail
    std::string error;                 // "" = success; "T" stands for the target
    std::string target_after;          // "-" = missing
    bool backup_left;
  };
  const std::vector<Case> cases = {
      {"moved aside and installed", true, {1}, "", "new", false},
      {"no target to move aside", false, {1}, "replace T: Permission denied", "-", false},
      {"cannot move aside", true, {1, 2},
       "move existing T aside after replacement failure: Permission denied: "
       "Device or resource busy",
       "old", false},
      {"install fails, old restored", true, {1, 3},
       "install replacement T: Input/output error", "old", false},
      {"install and restore fail", true, {1, 3, 4},
       "install replacement T: Input/output error", "-", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto target = dir.path() / "PREVIOUS.json";
    if (c.target_exists) write_text(target, "old");
    ScopedFaultOps ops;
    const int codes[] = {0, EACCES, EBUSY, EIO, EIO};
    for (int n : c.failing_renames) ops->fail_nth(Op::kRename, n, codes[n]);

    auto written = write_storage_file_atomic(target, "new");
    std::string expected = c.error;
    if (auto t = expected.find('T'); t != std::string::npos) expected.replace(t, 1, target.string());
    if (c.error.empty()) {
      ASSERT_TRUE(written.ok()) << written.error().full_text();
    } else {
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().full_text(), expected);
    }
    if (c.target_after == "-") {
      EXPECT_FALSE(std::filesystem::exists(target));
    } else {
      EXPECT_EQ(read_text(target), c.target_after);
    }
    std::vector<std::string> left = entries(dir.path());
    size_t tmps = 0, baks = 0;
    for (const auto& name : left) {
      tmps += name.ends_with(".tmp");
      if (name.ends_with(".bak")) {
        ++baks;
        EXPECT_EQ(read_text(dir.path() / name), "old");
      }
    }
    EXPECT_EQ(tmps, 0u);
    EXPECT_EQ(baks, c.backup_left ? 1u : 0u);
  }
}

// A failing step anywhere before the rename leaves the old file and no temporary; a
// failing directory flush is only best effort.
TEST(AtomicFile, FailureAtEachStepKeepsTheOldFile) {
  struct Case {
    Op op;
    int code;
    std::string error;  // "" = success; "TMP" stands for the temporary path
  };
  const std::vector<Case> cases = {
      {Op::kCreateDirs, EACCES, "Permission denied"},
      {Op::kCreate, EACCES, "create TMP: Permission denied"},
      {Op::kWrite, ENOSPC, "No space left on device"},
      {Op::kSync, EIO, "Input/output error"},
      {Op::kSyncDir, EIO, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    TempDir dir;
    ScopedClock clock(1'700'000'000);
    auto target = dir.path() / "chain-status.json";
    write_text(target, "old");
    ScopedFaultOps ops;
    ops->fail_nth(c.op, 1, c.code);
    auto before = storage_counters().process_bytes_written.load();

    auto written = write_storage_file_atomic(target, "new");
    if (c.error.empty()) {
      ASSERT_TRUE(written.ok());
      EXPECT_EQ(read_text(target), "new");
    } else {
      ASSERT_FALSE(written.ok());
      std::string expected = c.error;
      if (auto t = expected.find("TMP"); t != std::string::npos)
        expected.replace(t, 3, temporary_path_for(target, "chain-status.json",
                                                  replacement_stamp()).string());
      EXPECT_EQ(written.error().full_text(), expected);
      EXPECT_EQ(read_text(target), "old");
      EXPECT_EQ(storage_counters().process_bytes_written.load(), before);
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"chain-status.json"});
  }
}

// A power loss right after any step leaves the old or the new file whole, never a part.
TEST(AtomicFile, CrashAfterEachStepLeavesOldOrNewFile) {
  struct Case {
    Op op;
    const char* survivor;
  };
  const std::vector<Case> cases = {
      {Op::kCreate, "old"}, {Op::kWrite, "old"}, {Op::kSync, "old"},
      {Op::kRename, "old"},  // the rename is not durable before the directory flush
      {Op::kSyncDir, "new content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    TempDir dir;
    auto target = dir.path() / "CURRENT.json";
    ASSERT_TRUE(write_storage_file_atomic(target, "old").ok());
    ScopedFaultOps ops;
    ops->crash_after(c.op, 1);
    (void)write_storage_file_atomic(target, "new content");
    ASSERT_TRUE(ops->crashed());
    ops->drop_unsynced_data();
    EXPECT_EQ(read_text(target), c.survivor);
  }
}

}  // namespace
}  // namespace orv::storage

namespace orv::storage {
namespace {

// The options record: which flushes happen, what mode the file has, and whether a failed
// directory flush fails the write.
TEST(AtomicFile, OptionsDecideFlushesAndMode) {
  AtomicWriteOptions limited;
  limited.flush_limit = 4;
  struct Case {
    const char* name;
    AtomicWriteOptions options;
    size_t size;
    int syncs;
    uint32_t mode;
  };
  const std::vector<Case> cases = {
      {"default", AtomicWriteOptions{}, 5, 1, 0644},
      {"at the limit", limited, 4, 1, 0644},
      {"above the limit", limited, 5, 0, 0644},
      {"user file above any limit", [] {
         AtomicWriteOptions o = user_file_write_options();
         o.flush_limit = 0;
         return o;
       }(), 5, 1, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto target = dir.path() / "wallet.json";
    ScopedFaultOps ops;
    auto written = write_file_atomic(target, c.options, std::string(c.size, 'x'));
    ASSERT_TRUE(written.ok()) << written.error().full_text();
    EXPECT_EQ(*written, c.size);
    EXPECT_EQ(ops->calls(Op::kSync), c.syncs);
    EXPECT_EQ(ops->calls(Op::kSyncDir), 1);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // Owner-only is exact; others keep what the umask leaves.
    const uint32_t expected = c.mode == 0600 ? 0600 : c.mode & ~static_cast<uint32_t>(mask);
    EXPECT_EQ(static_cast<uint32_t>(std::filesystem::status(target).permissions()) & 0777,
              expected);
  }
}

TEST(AtomicFile, UserFilesReportAFailedDirectoryFlush) {
  TempDir dir;
  const auto target = dir.path() / "outbox.json";
  ScopedFaultOps ops;
  ops->fail_nth(Op::kSyncDir, 1, EIO);
  auto written = write_file_atomic(target, user_file_write_options(), "new");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().full_text(),
            "flush directory " + dir.path().string() + ": Input/output error");
  // The file is in place; only its durability is unknown.
  EXPECT_EQ(read_text(target), "new");
}

// A producer writes in pieces; its failure leaves the old file and no temporary.
TEST(AtomicFile, ProducerWritesInPiecesOrFailsCleanly) {
  TempDir dir;
  const auto target = dir.path() / "blocks.jsonl";
  write_text(target, "old");
  auto pieces = write_file_atomic(target, AtomicWriteOptions{},
                                  [](platform::FileHandle& file) -> Result<uint64_t> {
                                    ORV_TRY(file.write("a\n"));
                                    ORV_TRY(file.write("b\n"));
                                    return uint64_t{4};
                                  });
  ASSERT_TRUE(pieces.ok());
  EXPECT_EQ(read_text(target), "a\nb\n");
  auto failed = write_file_atomic(target, AtomicWriteOptions{},
                                  [](platform::FileHandle& file) -> Result<uint64_t> {
                                    ORV_TRY(file.write("partial"));
                                    return Error("producer gave up");
                                  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().full_text(), "producer gave up");
  EXPECT_EQ(read_text(target), "a\nb\n");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"blocks.jsonl"});
}

// The id of a process that has ended and been reaped.
uint32_t gone_process_id() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<uint32_t>(child);
}

// A writer killed between creating its temporary and renaming it leaves the temporary behind;
// the next write of the same target removes it, and only it: other targets' temporaries, live
// writers', backups and names of another shape stay.
TEST(AtomicFile, NextWriteRemovesOnlyStaleTemporariesOfItsTarget) {
  TempDir dir;
  const auto target = dir.path() / "wallet.json";
  write_text(target, "old");
  const std::string gone = std::to_string(gone_process_id());
  const std::string self = kPid;
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".wallet.json." + gone + ".1700000000000000000.tmp", true},
      {".wallet.json." + self + ".5.tmp", true},  // our pid, from before this process started
      {".wallet.json." + self + ".6.tmp", false},  // our pid, from this process
      {".wallet.json.1.7.tmp", false},             // a live writer
      {".outbox.json." + gone + ".1.tmp", false},
      {".wallet.json." + gone + ".1.bak", false},
      {".wallet.json." + gone + ".tmp", false},
      {".wallet.json." + gone + ".x1.tmp", false},
      {".wallet.json.0.1.tmp", false},
      {"wallet.json." + gone + ".1.tmp", false},
      {".wallet.json." + gone + ".1.tmp.keep", false},
  };
  for (const Case& c : cases) write_text(dir.path() / c.name, "partial");
  const struct timespec long_ago[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / cases[1].name).c_str(), long_ago, 0), 0);
  std::filesystem::create_directory(dir.path() / (".wallet.json." + gone + ".2.tmp"));

  ASSERT_TRUE(write_file_atomic(target, user_file_write_options(), "new").ok());
  EXPECT_EQ(read_text(target), "new");
  for (const Case& c : cases)
    EXPECT_EQ(std::filesystem::exists(dir.path() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / (".wallet.json." + gone + ".2.tmp")));
}

// The temporary has its final mode before its first byte: a kill at any point leaves no file
// that others could read.
TEST(AtomicFile, TemporaryHasItsFinalModeFromItsCreation) {
  struct ModeAtFirstWrite : platform::ForwardingFileOps {
    using ForwardingFileOps::ForwardingFileOps;
    Status write(int fd, std::string_view bytes) override {
      if (!seen) seen = stat(fd)->permissions;
      return ForwardingFileOps::write(fd, bytes);
    }
    std::optional<uint32_t> seen;
  };
  const mode_t old_mask = ::umask(0);  // the widest umask: only the writer limits the mode
  TempDir dir;
  auto ops = std::make_shared<ModeAtFirstWrite>(platform::posix_file_ops());
  std::optional<ScopedEnvironment> env(std::in_place, [&](Environment& e) { e.file_ops = ops; });
  auto written = write_file_atomic(dir.path() / "wallet.json", user_file_write_options(), "new");
  env.reset();
  ::umask(old_mask);
  ASSERT_TRUE(written.ok()) << written.error().full_text();
  EXPECT_EQ(ops->seen, std::optional<uint32_t>(0600));
}

// A replacement prepared but dropped (a commit that failed before its rename) leaves the old
// file and no temporary; one installed replaces it. A background flush reports its failure.
TEST(AtomicFile, PendingReplacementIsInstalledOrLeavesNothing) {
  TempDir dir;
  auto target = dir.path() / "CURRENT.json";
  write_text(target, "old");
  auto fill = [](std::string text) {
    return [text](platform::FileHandle& file) -> Result<uint64_t> {
      ORV_TRY(file.write(text));
      return static_cast<uint64_t>(text.size());
    };
  };
  {
    auto pending = prepare_replacement(target, AtomicWriteOptions{}, fill("dropped"));
    ASSERT_TRUE(pending.ok());
    EXPECT_EQ(entries(dir.path()).size(), 2u);
  }
  EXPECT_EQ(read_text(target), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"CURRENT.json"});

  auto pending = prepare_replacement(target, AtomicWriteOptions{}, fill("new"));
  ASSERT_TRUE(pending.ok());
  BackgroundSync flushed([&] { return pending->file().sync(); });
  EXPECT_TRUE(flushed.wait().ok());
  ASSERT_TRUE(pending->install().ok());
  EXPECT_EQ(read_text(target), "new");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"CURRENT.json"});

  BackgroundSync failing([] { return Status(Error("flush failed")); });
  Status result = failing.wait();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().full_text(), "flush failed");
}

}  // namespace
}  // namespace orv::storage
