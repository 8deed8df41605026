#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/open_engine.h"
#include "storage/storage_counters.h"

namespace orv::storage::testing {
namespace {

uint64_t taken_ahead() { return storage_counters().journal_appends_written_ahead.load(); }

class JournalAheadTest : public CommitTest {
 protected:
  // The committed base of two blocks, and the run of three blocks the builder adds on it.
  void SetUp() override {
    ASSERT_TRUE(save_chain(config_, grow(2)).ok());
    base_ = chain_of(config_, builder_.blocks(), builder_.utxos());
    fork_ = builder_;
    extended_ = grow(3);
    run_ = std::vector<chain::Block>(extended_.blocks->begin() + 3, extended_.blocks->end());
  }

  std::filesystem::path journal() const {
    return paths_.engine_dir / json_text(current(), "blocks_file");
  }
  uint64_t committed_bytes() const { return std::stoull(json_number(current(), "journal_bytes")); }

  // The journal a directory holds once `chain` is committed onto the base the plain way.
  std::string plain_journal(const chain::ChainState& chain) {
    TempDir other;
    config::Config config = config_;
    config.node.data_dir = other.path().string();
    EXPECT_TRUE(save_chain(config, base_).ok());
    EXPECT_TRUE(save_chain(config, chain).ok());
    const DataDirPaths paths = data_dir_paths(other.path());
    std::string text =
        read_text(paths.engine_dir / json_text(read_text(paths.current_json), "blocks_file"));
    // The saves' maintenance may still be at work in the directory about to go.
    request_storage_workers_stop();
    platform::join_background_threads();
    resume_storage_workers();
    return text;
  }

  void expect_opens_as(const chain::ChainState& chain) {
    auto opened = open_fast_chain_engine(config_, paths_, true);
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    EXPECT_EQ(*opened->chain.blocks, *chain.blocks);
  }

  chain::ChainState base_;
  // The builder at the base, for other chains on it.
  test::ChainBuilder fork_{config_};
  chain::ChainState extended_;
  std::vector<chain::Block> run_;
};

// The lines are written past the committed prefix, where nothing reads them, and the commit
// of the chain they belong to takes them as they are: its journal is byte for byte the one a
// plain commit writes.
TEST_F(JournalAheadTest, TheCommitOfTheRunTakesItsLinesWrittenAhead) {
  const uint64_t before = committed_bytes();
  write_journal_ahead(config_, base_, run_);
  EXPECT_GT(std::filesystem::file_size(journal()), before);
  EXPECT_EQ(committed_bytes(), before);
  expect_opens_as(base_);

  const uint64_t taken = taken_ahead();
  ASSERT_TRUE(save_chain(config_, extended_).ok());
  EXPECT_EQ(taken_ahead(), taken + 1);
  EXPECT_EQ(read_text(journal()), plain_journal(extended_));
  EXPECT_EQ(std::filesystem::file_size(journal()), committed_bytes());
  expect_opens_as(extended_);
}

// The blocks compared are equal ones, not the same lists: a chain whose blocks were made apart
// (as blocks decoded twice are) finds its lines as well.
TEST_F(JournalAheadTest, EqualBlocksMadeApartFindTheirLinesToo) {
  write_journal_ahead(config_, base_, run_);
  std::vector<chain::Block> apart = *extended_.blocks;
  for (chain::Block& block : apart) {
    block.transactions = std::vector<chain::Transaction>(block.transactions.items());
  }
  ASSERT_NE(apart.back().transactions.data(), run_.back().transactions.data());
  const chain::ChainState committed = chain_of(config_, apart, *extended_.utxos);
  const uint64_t taken = taken_ahead();
  ASSERT_TRUE(save_chain(config_, committed).ok());
  EXPECT_EQ(taken_ahead(), taken + 1);
  EXPECT_EQ(read_text(journal()), plain_journal(committed));
}

// What may come between the lines written ahead and the commit that would take them.
enum class Between { kMempoolCommit, kBytesAdded, kLinesCut, kOtherBlocks, kPartOfTheRun };

class JournalAheadBetweenTest : public JournalAheadTest,
                                public ::testing::WithParamInterface<Between> {};

// Whatever comes between, the commit writes its own lines when those written ahead are not
// exactly the ones its blocks need, and the journal is the one a plain commit leaves.
TEST_P(JournalAheadBetweenTest, TheCommitWritesItsOwnLinesUnlessTheyAreExactlyThere) {
  write_journal_ahead(config_, base_, run_);
  chain::ChainState committed = extended_;
  switch (GetParam()) {
    case Between::kMempoolCommit:
      // A commit of no new block cuts off what follows the committed prefix.
      ASSERT_TRUE(
          save_chain(config_, chain_of(config_, *base_.blocks, *base_.utxos, {dummy_transaction(7)}))
              .ok());
      committed.mempool = std::make_shared<std::vector<chain::Transaction>>(
          std::vector<chain::Transaction>{dummy_transaction(7)});
      break;
    case Between::kBytesAdded:
      std::ofstream(journal(), std::ios::binary | std::ios::app) << "{}\n";
      break;
    case Between::kLinesCut:
      std::filesystem::resize_file(journal(), std::filesystem::file_size(journal()) - 1);
      break;
    case Between::kOtherBlocks:
      ASSERT_TRUE(fork_.mine_empty_blocks(3, test::fixed_key(2)).ok());
      committed = chain_of(config_, fork_.blocks(), fork_.utxos());
      break;
    case Between::kPartOfTheRun:
      ASSERT_TRUE(fork_.append(run_.front()).ok());
      committed = chain_of(config_, fork_.blocks(), fork_.utxos());
      break;
  }
  const uint64_t taken = taken_ahead();
  ASSERT_TRUE(save_chain(config_, committed).ok());
  EXPECT_EQ(taken_ahead(), taken);
  EXPECT_EQ(read_text(journal()), plain_journal(committed));
  EXPECT_EQ(std::filesystem::file_size(journal()), committed_bytes());
  expect_opens_as(committed);
}

INSTANTIATE_TEST_SUITE_P(Cases, JournalAheadBetweenTest,
                         ::testing::Values(Between::kMempoolCommit, Between::kBytesAdded,
                                           Between::kLinesCut, Between::kOtherBlocks,
                                           Between::kPartOfTheRun));

// Lines for a run that does not follow the committed tip would not be the commit's: none are
// written.
TEST_F(JournalAheadTest, NothingIsWrittenForARunOffTheCommittedTip) {
  const uint64_t size = std::filesystem::file_size(journal());
  const chain::ChainState below =
      chain_of(config_, std::vector<chain::Block>(base_.blocks->begin(), base_.blocks->end() - 1),
               *base_.utxos);
  write_journal_ahead(config_, below, run_);
  std::vector<chain::Block> gapped(run_.begin() + 1, run_.end());
  write_journal_ahead(config_, base_, gapped);
  EXPECT_EQ(std::filesystem::file_size(journal()), size);
}

// Lines written ahead of a run that is never committed are the tail of an interrupted append:
// the directory opens at its committed chain, and the next commit cuts them off.
TEST_F(JournalAheadTest, LinesOfARunNeverCommittedAreCutOffByTheNextCommit) {
  write_journal_ahead(config_, base_, run_);
  expect_opens_as(base_);
  ASSERT_TRUE(fork_.mine_empty_blocks(1, test::fixed_key(3)).ok());
  const chain::ChainState other = chain_of(config_, fork_.blocks(), fork_.utxos());
  ASSERT_TRUE(save_chain(config_, other).ok());
  EXPECT_EQ(read_text(journal()), plain_journal(other));
  expect_opens_as(other);
}

}  // namespace
}  // namespace orv::storage::testing
