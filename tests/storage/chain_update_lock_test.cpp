#include "storage/chain_update_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "storage/data_dir_fixture.h"

namespace orv::storage {
namespace {

using namespace std::chrono_literals;

// One command at a time per data directory: the next one is refused once its patience is
// spent, with a text that says who holds what, and gets the lock once the holder is done.
TEST(ChainUpdateLockTest, OneCommandAtATimePerDataDirectory) {
  testing::TempDir dir;
  config::Config config;
  config.node.data_dir = (dir.path() / "data").string();
  config::Config other = config;
  other.node.data_dir = (dir.path() / "other").string();
  const std::filesystem::path path = chain_update_lock_path(config.node.data_dir);
  EXPECT_EQ(path, dir.path() / "data" / "chain-update.lock");

  std::optional<Result<platform::UserFileLock>> held(lock_chain_update(config, 0ms));
  ASSERT_TRUE(held->ok()) << held->error().full_text();

  Result<platform::UserFileLock> refused = lock_chain_update(config, 0ms);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(),
            "another command of this data directory is still changing its chain (it holds " +
                path.string() + " for more than 0 s); try again once it has finished");
  EXPECT_TRUE(lock_chain_update(other, 0ms).ok());

  held.reset();
  EXPECT_TRUE(lock_chain_update(config, 0ms).ok());
}

}  // namespace
}  // namespace orv::storage
