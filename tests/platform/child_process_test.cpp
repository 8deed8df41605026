// Child processes: the PATH lookup that never means the working directory, exit statuses,
// and termination that reaps.
#include "platform/child_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "platform/file_ops.h"

namespace orv::platform {
namespace {

Result<ChildExit> wait_for_exit(ChildProcess& child) {
  for (;;) {
    ORV_ASSIGN_OR_RETURN(std::optional<ChildExit> exit, child.try_wait());
    if (exit) return *exit;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST(ChildProcess, LooksUpOnlyAbsolutePathEntries) {
  const std::string saved = std::getenv("PATH");
  ::setenv("PATH", "relative:.::/bin:/usr/bin", 1);
  Result<std::filesystem::path> sh = find_program_on_path("sh");
  ASSERT_TRUE(sh.ok()) << sh.error().full_text();
  EXPECT_TRUE(sh->is_absolute());
  EXPECT_FALSE(find_program_on_path("./sh").ok());
  ::setenv("PATH", "", 1);
  Result<std::filesystem::path> none = find_program_on_path("sh");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().full_text(), "sh not found on PATH");
}

TEST(ChildProcess, ExitStatusesAndTermination) {
  Result<std::filesystem::path> sh = find_program_on_path("sh");
  ASSERT_TRUE(sh.ok());
  Result<ChildProcess> seven = ChildProcess::spawn(*sh, {"-c", "exit 7"});
  ASSERT_TRUE(seven.ok());
  Result<ChildExit> exit = wait_for_exit(*seven);
  ASSERT_TRUE(exit.ok());
  EXPECT_FALSE(exit->success());
  EXPECT_EQ(exit->describe(), "exit code: 7");

  Result<ChildProcess> sleeper = ChildProcess::spawn(*sh, {"-c", "exec sleep 600"});
  ASSERT_TRUE(sleeper.ok());
  Result<std::optional<ChildExit>> running = sleeper->try_wait();
  ASSERT_TRUE(running.ok());
  Result<ChildExit> killed = sleeper->terminate();
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->describe(), "signal: 9");
  // Reaped: a second look gives the same exit without waiting.
  Result<std::optional<ChildExit>> again = sleeper->try_wait();
  ASSERT_TRUE(again.ok() && again->has_value());

  Result<ChildProcess> missing = ChildProcess::spawn("/nonexistent/program", {});
  if (missing.ok()) {
    // posix_spawn may report a failed exec as the child's exit status 127.
    Result<ChildExit> status = wait_for_exit(*missing);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->describe(), "exit code: 127");
  }
}

// A wait is ended by the child's exit, not by its limit: with a limit of ten minutes the test
// only finishes because the exit woke it. The handle it waits on moves with the child.
TEST(ChildProcess, WaitForEndsWhenTheChildEnds) {
  Result<std::filesystem::path> sh = find_program_on_path("sh");
  ASSERT_TRUE(sh.ok());
  Result<ChildProcess> sleeper = ChildProcess::spawn(*sh, {"-c", "exec sleep 600"});
  ASSERT_TRUE(sleeper.ok());
  Result<std::optional<ChildExit>> running = sleeper->wait_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(sleeper->terminate().ok());

  Result<ChildProcess> five = ChildProcess::spawn(*sh, {"-c", "exit 5"});
  ASSERT_TRUE(five.ok());
  // Most often still starting here, so the handle is opened before the move.
  Result<std::optional<ChildExit>> early = five->wait_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(early.ok());
  ChildProcess moved = std::move(*five);
  Result<std::optional<ChildExit>> ended = moved.wait_for(std::chrono::minutes(10));
  ASSERT_TRUE(ended.ok());
  ASSERT_TRUE(ended->has_value());
  EXPECT_EQ((*ended)->describe(), "exit code: 5");
}

TEST(ChildProcess, StreamsGoWhereTheOwnerSaysAndAReleasedChildLivesOn) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp ? tmp : "/tmp") + "/orv-child-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  FileOps& ops = file_ops();
  auto out = ops.create_exclusive(dir / "out", kOwnerOnlyFileMode);
  auto err = ops.create_exclusive(dir / "err", kOwnerOnlyFileMode);
  ASSERT_TRUE(out.ok() && *out && err.ok() && *err);
  Result<ChildProcess> child =
      ChildProcess::spawn("/bin/sh", {"-c", "echo to-out; echo to-err >&2"}, ChildStreams{-1, **out, **err});
  ops.close(**out);
  ops.close(**err);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE(wait_for_exit(*child).ok());
  EXPECT_EQ(*ops.read_file(dir / "out", 100), "to-out\n");
  EXPECT_EQ(*ops.read_file(dir / "err", 100), "to-err\n");

  pid_t pid = -1;
  {
    Result<ChildProcess> sleeper = ChildProcess::spawn("/bin/sleep", {"600"});
    ASSERT_TRUE(sleeper.ok());
    pid = sleeper->release();
  }
  EXPECT_EQ(::kill(pid, 0), 0);  // not killed with its object
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orv::platform
