// Reading only the blocks a commit appended to the journal of the commit before it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "records/hashing.h"
#include "storage/block_journal.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/zad_reader.h"

namespace orv::storage {
namespace {

using testing::CommitTest;

// Commits growing chains through the real save path, then reads the journal from a chosen byte,
// height and hash, which stand for the commit the reader already knows.
class BlockJournalTailTest : public CommitTest {
 protected:
  // Returns the pointer as read back from disk. The function returns a value, so it cannot use
  // ASSERT; on failure it records the error and returns a blank pointer.
  FastStoragePointer commit(chain::ChainState chain) {
    EXPECT_TRUE(save_chain(config_, chain).ok());
    Result<FastStoragePointer> pointer = read_zad_pointer(paths_.engine_dir, config_, paths_.current_json);
    EXPECT_TRUE(pointer.ok());
    return pointer.ok() ? *pointer : FastStoragePointer{};
  }

  // A failed open gives a handle on -1 and a recorded failure, so callers need no check of their
  // own.
  platform::FileHandle open_journal(const FastStoragePointer& pointer) {
    platform::FileOps& ops = platform::file_ops();
    Result<int> fd = ops.open_read(paths_.engine_dir / pointer.blocks_file, kMaxJournalFileBytes);
    EXPECT_TRUE(fd.ok());
    return platform::FileHandle(ops, fd.ok() ? *fd : -1);
  }

  // Opens the file anew, hence the 0 for where it stands; the reader has to get to from_bytes by
  // itself.
  Result<std::vector<chain::Block>> tail(const FastStoragePointer& pointer, uint64_t from_bytes,
                                         uint32_t from_height, const chain::Hash32& from_hash) {
    platform::FileHandle file = open_journal(pointer);
    return deserialize_block_journal_tail(config_, pointer, file, 0, from_bytes, from_height,
                                          from_hash);
  }
};

TEST_F(BlockJournalTailTest, ReadsTheAppendedBlocksAndGoesOnFromWhereItStopped) {
  // With genesis at height 0, the three commits end at heights 3, 5 and 6.
  const FastStoragePointer first = commit(grow(3));
  const FastStoragePointer second = commit(grow(2));
  const FastStoragePointer third = commit(grow(1));
  // The test makes sense only while later commits append to the same file.
  ASSERT_EQ(first.blocks_file, third.blocks_file);
  const std::vector<chain::Block>& blocks = builder_.blocks();

  platform::FileHandle file = open_journal(third);
  // The file already holds the third commit's block, but the second pointer bounds the read, so it
  // yields heights 4 and 5 and stops.
  Result<std::vector<chain::Block>> appended =
      deserialize_block_journal_tail(config_, second, file, 0, first.journal_bytes, 3, first.tip_hash);
  ASSERT_TRUE(appended.ok()) << appended.error().full_text();
  EXPECT_EQ(*appended, std::vector<chain::Block>(blocks.begin() + 4, blocks.begin() + 6));
  // The file stands where the second commit ends: the third one's block follows.
  Result<std::vector<chain::Block>> next = deserialize_block_journal_tail(
      config_, third, file, second.journal_bytes, second.journal_bytes, 5, second.tip_hash);
  ASSERT_TRUE(next.ok()) << next.error().full_text();
  EXPECT_EQ(*next, std::vector<chain::Block>(blocks.begin() + 6, blocks.end()));
}

TEST_F(BlockJournalTailTest, RefusesWhatDoesNotContinueTheCommitBefore) {
  const FastStoragePointer first = commit(grow(3));
  const FastStoragePointer second = commit(grow(2));
  chain::Hash32 other = first.tip_hash;
  other[0] ^= 1;
  FastStoragePointer claims_more = second;
  // The tip moves from 5 to 6, so seven blocks counted from genesis are expected while the journal
  // gives six.
  claims_more.committed_height += 1;
  FastStoragePointer other_tip = second;
  other_tip.tip_hash[0] ^= 1;
  struct Case {
    const char* name;
    FastStoragePointer pointer;
    uint64_t from_bytes;
    uint32_t from_height;
    chain::Hash32 from_hash;
    std::string error;
  };
  const Case cases[] = {
      {"another parent", second, first.journal_bytes, 3, other,
       "Zori Rorev Avuroz hash-link mismatch at #4"},
      {"more blocks claimed", claims_more, first.journal_bytes, 3, first.tip_hash,
       "Zori Rorev Avuroz block count mismatch: expected 7, got 6"},
      {"another tip", other_tip, first.journal_bytes, 3, first.tip_hash,
       "Zori Rorev Avuroz tip hash mismatch"},
      {"no higher tip", first, 0, 3, first.tip_hash,
       "Zori Rorev Avuroz commit at #3 does not continue #3"},
  };
  // Each case spoils one thing and leaves the other arguments right, so the exact text shows which
  // check answered.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<chain::Block>> read = tail(c.pointer, c.from_bytes, c.from_height, c.from_hash);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().full_text(), c.error);
  }
  // Starting inside a line reads no block from half of it.
  Result<std::vector<chain::Block>> inside = tail(second, first.journal_bytes - 2, 3, first.tip_hash);
  // Two bytes before the end of the first commit is still inside block 3's line. The remainder is
  // taken as record #4, the height after from_height, and fails to parse.
  ASSERT_FALSE(inside.ok());
  EXPECT_NE(inside.error().full_text().find("parse block journal record #4"), std::string::npos)
      << inside.error().full_text();
}

}  // namespace
}  // namespace orv::storage
