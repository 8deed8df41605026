// A commit that fails on the disk: its error names the file, it is said once per failure and
// kept for the node's status until a commit succeeds; a refused candidate is no failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "records/hashing.h"
#include "storage/block_connect.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/commit_memory.h"
#include "storage/load_chain.h"
#include "util/warning.h"

namespace orv::storage::testing {
namespace {

using Op = platform::FaultFileOps::Op;

class CommitFailureTest : public CommitTest {
 protected:
  void SetUp() override {
    auto loaded = load_chain(config_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
    chain_ = *loaded;
    builder_.pay_coinbase_to(test::fixed_key(1));
  }
  // Background work of a save must never meet faults meant for another step.
  static void settle() {
    ASSERT_TRUE(wait_for_storage_workers(std::chrono::seconds(30)));
    ASSERT_TRUE(wait_for_live_chain_publishers(std::chrono::seconds(30)));
  }
  chain::ChainState chain_;
};

TEST_F(CommitFailureTest, EveryFailedCommitNamesItsFileAndStaysKnownUntilACommitSucceeds) {
  const std::string data_dir = paths_.data_dir.string();
  for (Op op : {Op::kCreate, Op::kWrite, Op::kSync, Op::kRename, Op::kOpenAppend, Op::kStat,
                Op::kCreateDirs, Op::kLock, Op::kOpenDir}) {
    int failures = 0;
    for (int n = 1; n <= 8; ++n) {
      SCOPED_TRACE(::testing::Message() << "operation " << static_cast<int>(op) << ", call " << n);
      ASSERT_TRUE(builder_.mine_empty_blocks(1, test::fixed_key(1)).ok());
      const chain::Block block = builder_.blocks().back();
      const size_t height_before = chain_.blocks->size();
      settle();
      ScopedWarningRecorder warnings;
      Result<chain::Hash32> saved = Error("not run");
      {
        ScopedFaultOps faults;
        faults->fail_nth(op, n, ENOSPC);
        saved = accept_block_and_save(config_, chain_, block, save_chain);
        settle();
      }
      if (saved.ok()) {
        EXPECT_EQ(last_commit_failure(paths_), std::nullopt);
        continue;
      }
      ++failures;
      const std::string text = saved.error().full_text();
      EXPECT_NE(text.find(" " + data_dir), std::string::npos) << text;
      EXPECT_NE(text.find("No space left on device"), std::string::npos) << text;
      const std::optional<std::string> kept = last_commit_failure(paths_);
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ(*kept, text);
      EXPECT_EQ(warnings.warnings(),
                std::vector<std::string>{"chain commit failed, nothing new is stored: " + *kept});
      EXPECT_EQ(chain_.blocks->size(), height_before);

      // The same block again, once the disk has room: committed, and the failure is over.
      auto again = accept_block_and_save(config_, chain_, block, save_chain);
      ASSERT_TRUE(again.ok()) << again.error().full_text();
      EXPECT_EQ(last_commit_failure(paths_), std::nullopt);
    }
    EXPECT_GT(failures, 0) << "operation " << static_cast<int>(op) << " never failed a commit";
  }
}

TEST_F(CommitFailureTest, AnUnreadableCommittedStateIsAFailureAndAStaleCandidateIsNot) {
  ASSERT_TRUE(builder_.mine_empty_blocks(2, test::fixed_key(1)).ok());
  const chain::ChainState longer = chain_of(config_, builder_.blocks(), builder_.utxos());
  ASSERT_TRUE(save_chain(config_, longer).ok());
  settle();

  // A shorter chain is refused: the engine's answer, not a failure of the disk.
  {
    ScopedWarningRecorder warnings;
    EXPECT_FALSE(save_chain(config_, chain_).ok());
    EXPECT_EQ(last_commit_failure(paths_), std::nullopt);
    EXPECT_TRUE(warnings.warnings().empty());
  }

  // Nothing of the committed state can be read, as with a damaged journal or state file.
  ASSERT_TRUE(builder_.mine_empty_blocks(1, test::fixed_key(1)).ok());
  const chain::ChainState next = chain_of(config_, builder_.blocks(), builder_.utxos());
  forget_commit_memory();
  {
    ScopedFaultOps faults;
    for (int n = 1; n <= 64; ++n) faults->fail_nth(Op::kOpenRead, n, EIO);
    for (int n = 1; n <= 64; ++n) faults->fail_nth(Op::kReadFile, n, EIO);
    Status saved = save_chain(config_, next);
    ASSERT_FALSE(saved.ok());
    settle();
    const std::optional<std::string> kept = last_commit_failure(paths_);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->rfind("read the committed chain in " + paths_.engine_dir.string() + ": ", 0), 0u)
        << *kept;
  }
  ASSERT_TRUE(save_chain(config_, next).ok());
  EXPECT_EQ(last_commit_failure(paths_), std::nullopt);
}

}  // namespace
}  // namespace orv::storage::testing
