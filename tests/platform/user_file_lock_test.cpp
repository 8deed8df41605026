#include "platform/user_file_lock.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/held_lock_watch.h"
#include "util/environment.h"

namespace orv::platform {
namespace {

namespace fs = std::filesystem;

// Another process's view of the lock: a separate open file of the same lock file.
FileLockState probe(const fs::path& lock_path) {
  FileOps& ops = posix_file_ops();
  auto fd = ops.open_read(lock_path, UINT64_MAX);
  EXPECT_TRUE(fd.ok());
  FileHandle file(ops, *fd);
  auto state = ops.try_lock(*fd, /*exclusive=*/true);
  EXPECT_TRUE(state.ok());
  return *state;
}

TEST(UserFileLockTest, HeldUntilDroppedAndTheLockFileStays) {
  std::string pattern = (fs::temp_directory_path() / "orv-user-lock-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  const fs::path target = dir / "sub" / "wallet.json";
  const fs::path lock_path = user_file_lock_path(target);
  EXPECT_EQ(lock_path, dir / "sub" / "wallet.json.lock");
  for (int round = 0; round < 2; ++round) {  // the second round reuses the existing file
    std::optional<UserFileLock> held;
    {
      auto lock = lock_user_file(target);
      ASSERT_TRUE(lock.ok()) << lock.error().full_text();
      held.emplace(std::move(lock).value());
    }
    EXPECT_EQ(probe(lock_path), FileLockState::kHeldElsewhere);
    held.reset();
    EXPECT_EQ(probe(lock_path), FileLockState::kAcquired);
    EXPECT_TRUE(fs::exists(lock_path));
    EXPECT_FALSE(fs::exists(target));
  }
  fs::remove_all(dir);
}

// A lock whose holders keep it a while (a command's load, build and save): another holder, of
// this process too, is waited for, but only within the patience.
TEST(UserFileLockTest, LockWithinWaitsForTheHolderOnlyWithinItsPatience) {
  using namespace std::chrono_literals;
  std::string pattern = (fs::temp_directory_path() / "orv-user-lock-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  const fs::path lock_path = dir / "sub" / "chain-update.lock";
  auto ops = std::make_shared<test::HeldLockWatch>();
  ScopedEnvironment env([&](Environment& e) { e.file_ops = ops; });

  auto first = lock_file_within(lock_path, 0ms);
  ASSERT_TRUE(first.ok()) << first.error().full_text();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(probe(lock_path), FileLockState::kHeldElsewhere);

  auto refused = lock_file_within(lock_path, 0ms);
  ASSERT_TRUE(refused.ok()) << refused.error().full_text();
  EXPECT_FALSE(refused->has_value());

  std::optional<Result<std::optional<UserFileLock>>> waited;
  std::thread waiter([&] { waited.emplace(lock_file_within(lock_path, 10min)); });
  const bool waiting = ops->wait_until_held_seen(2);  // the refusal's try, then the waiter's
  first->reset();
  waiter.join();
  EXPECT_TRUE(waiting);
  ASSERT_TRUE(waited->ok()) << (*waited).error().full_text();
  ASSERT_TRUE((*waited)->has_value());
  EXPECT_EQ(probe(lock_path), FileLockState::kHeldElsewhere);
  waited.reset();
  EXPECT_EQ(probe(lock_path), FileLockState::kAcquired);
  EXPECT_TRUE(fs::exists(lock_path));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace orv::platform
