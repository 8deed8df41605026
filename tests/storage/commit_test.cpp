/*
 * Drives the commit functions against a scratch directory and judges them by the CURRENT and
 * PREVIOUS texts left on disk, often also by reopening the engine. A typical test saves one chain,
 * keeps the pointer text, saves a second chain and compares. The chains come from one shared
 * builder, so each grow call extends the line of the call before it, and the order of those calls
 * decides heights and work. Tests of a refused commit match the error text and, in several cases,
 * check that the files stayed as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/load_chain.h"
#include "storage/open_engine.h"
#include "storage/writer_lock.h"
#include "util/operation_context.h"
#include "util/warning.h"

namespace orv::storage::testing {
namespace {

using CommitChainTest = CommitTest;

TEST_F(CommitChainTest, ResavingTheCommittedChainAppendsNothingAndKeepsHistory) {
  ASSERT_TRUE(save_chain(config_, grow(3)).ok());
  const std::string first = current();
  // Rebuilt from the builder without mining, so blocks, coins and the empty mempool equal what was
  // just saved.
  chain::ChainState same = chain_of(config_, builder_.blocks(), builder_.utxos());
  ASSERT_TRUE(save_chain(config_, same).ok());

  // An identical chain still counts as a commit: the first save is revision 1, this one 2, while
  // the journal length and file name stay put.
  EXPECT_EQ(json_number(current(), "state_revision"), "2");
  EXPECT_EQ(json_number(current(), "journal_bytes"), json_number(first, "journal_bytes"));
  EXPECT_EQ(json_text(current(), "blocks_file"), json_text(first, "blocks_file"));
  EXPECT_EQ(previous(), first);
  const auto journal = paths_.engine_dir / json_text(first, "blocks_file");
  // The pointer alone would not show stray bytes after the committed length, so the size of the
  // file itself is compared too.
  EXPECT_EQ(std::to_string(std::filesystem::file_size(journal)), json_number(first, "journal_bytes"));
}

TEST_F(CommitChainTest, ExtendingAppendsToTheJournalAndMempoolChangesMakeANewRevision) {
  ASSERT_TRUE(save_chain(config_, grow(2)).ok());
  const std::string first = current();
  ASSERT_TRUE(save_chain(config_, grow(2)).ok());
  const std::string second = current();
  EXPECT_EQ(json_text(second, "blocks_file"), json_text(first, "blocks_file"));
  // Two blocks from each grow call: 2 + 2 = 4.
  EXPECT_EQ(json_number(second, "committed_height"), "4");
  EXPECT_GT(std::stoull(json_number(second, "journal_bytes")),
            std::stoull(json_number(first, "journal_bytes")));

  // Built with chain_of instead of grow, so the tip stays at height 4 and a changed digest can
  // come from the mempool alone.
  chain::ChainState with_mempool =
      chain_of(config_, builder_.blocks(), builder_.utxos(), {dummy_transaction(1)});
  ASSERT_TRUE(save_chain(config_, with_mempool).ok());
  EXPECT_EQ(json_number(current(), "state_revision"), "3");
  EXPECT_EQ(json_number(current(), "journal_bytes"), json_number(second, "journal_bytes"));
  EXPECT_NE(json_text(current(), "mempool_digest"), json_text(second, "mempool_digest"));
  EXPECT_TRUE(zad_matches_chain_and_mempool(config_, builder_.blocks(), *with_mempool.mempool));
  // The same blocks with an empty mempool must not match, which shows that the comparison covers
  // both parts.
  EXPECT_FALSE(zad_matches_chain_and_mempool(config_, builder_.blocks(), {}));

  auto opened = open_fast_chain_engine(config_, paths_, true);
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  EXPECT_EQ(*opened->chain.blocks, builder_.blocks());
  EXPECT_EQ(*opened->chain.mempool, *with_mempool.mempool);
  EXPECT_EQ(opened->summary.state_revision, 3u);
}

// An append flushes the journal, the state file and CURRENT.json once each and the directory
// twice (the new names, then CURRENT's); PREVIOUS.json becomes the CURRENT.json this process
// flushed, by a second name. A CURRENT.json it did not write is copied and flushed instead.
TEST_F(CommitChainTest, AppendFlushesEachNewFileOnceAndKeepsTheFlushedCurrentAsPrevious) {
  using Op = platform::FaultFileOps::Op;
  // The engine functions are called directly because save_chain starts background work, whose own
  // flushes could be added to the counts below.
  ASSERT_TRUE(write_zad_full_generation(config_.network.name, paths_, grow(2), false).ok());
  const std::string first = current();
  // Equal text cannot tell a second name from a copy; an equal inode can.
  const uint64_t first_inode = platform::posix_file_ops().stat(paths_.current_json)->inode;
  {
    ScopedFaultOps faults;
    ASSERT_TRUE(commit_chain_to_zad(config_, paths_, grow(1), false).ok());
    EXPECT_EQ(faults->calls(Op::kSync), 3);
    EXPECT_EQ(faults->calls(Op::kSyncDir), 2);
  }
  EXPECT_EQ(previous(), first);
  EXPECT_EQ(platform::posix_file_ops().stat(paths_.previous_json)->inode, first_inode);

  // The same bytes in a file of someone else's: its content may never have reached the disk.
  const std::string second = current();
  write_text(paths_.engine_dir / "copy", second);
  // The rename puts a new inode under CURRENT's name with unchanged bytes, so a writer that
  // compared content alone would take the file for its own.
  std::filesystem::rename(paths_.engine_dir / "copy", paths_.current_json);
  const uint64_t copy_inode = platform::posix_file_ops().stat(paths_.current_json)->inode;
  {
    ScopedFaultOps faults;
    ASSERT_TRUE(commit_chain_to_zad(config_, paths_, grow(1), false).ok());
    // One more than the three flushes of the append above: the copy that becomes PREVIOUS.json
    // needs its own.
    EXPECT_EQ(faults->calls(Op::kSync), 4);
  }
  EXPECT_EQ(previous(), second);
  EXPECT_NE(platform::posix_file_ops().stat(paths_.previous_json)->inode, copy_inode);
  auto opened = open_fast_chain_engine(config_, paths_, true);
  ASSERT_TRUE(opened.ok()) << opened.error().full_text();
  EXPECT_EQ(*opened->chain.blocks, builder_.blocks());
}

TEST_F(CommitChainTest, ShorterCandidateIsRejectedAsStaleAndNothingChanges) {
  // Mined first, so it ends at height 2 and the next chain at height 3. chain_of copies the
  // blocks, so later mining does not lengthen this one.
  chain::ChainState shorter = grow(2);
  chain::ChainState longer = grow(1);
  ASSERT_TRUE(save_chain(config_, longer).ok());
  const std::string before = current();
  Status stale = save_chain(config_, shorter);
  ASSERT_FALSE(stale.ok());
  const std::string text = stale.error().full_text();
  // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
  // The work values are left out of the expected text.
  EXPECT_EQ(text.rfind("stale Zori Rorev Avuroz persistence rejected: candidate #2 " +
                           chain::hash32_to_hex(chain::block_header_hash(shorter.blocks->back().header)) +
                           " work=",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(" cannot replace committed #3 " +
                      chain::hash32_to_hex(chain::block_header_hash(longer.blocks->back().header)) +
                      " work="),
            std::string::npos)
      << text;
  EXPECT_EQ(current(), before);
  // A single save has no predecessor to keep, so a PREVIOUS here would mean that the refused save
  // had moved the pointers.
  EXPECT_FALSE(std::filesystem::exists(paths_.previous_json));
}

TEST_F(CommitChainTest, ACommitOverAnIdentityGoesAheadOnlyWhileItIsStillCommitted) {
  ASSERT_TRUE(save_chain(config_, grow(2)).ok());
  // The outer dereference takes the value out of the result, the inner one out of the optional.
  // The identity is held across the next save so that it becomes outdated.
  const ZadCommitSummary read = **read_zad_identity(config_);
  // Another writer commits after the read.
  ASSERT_TRUE(save_chain(config_, grow(0, {dummy_transaction(1)})).ok());
  const std::string theirs = current();

  chain::ChainState mine = grow(1);
  // Losing the race is not an error: the result is ok and holds an empty optional, which a caller
  // must check apart from failure.
  Result<std::optional<ZadCommitSummary>> refused = commit_chain_over_identity(config_, paths_, mine, read);
  ASSERT_TRUE(refused.ok()) << refused.error().full_text();
  EXPECT_FALSE(*refused);
  EXPECT_EQ(current(), theirs);
  // The refused path must release the writer lock as well, or the retry below would meet it.
  EXPECT_FALSE(std::filesystem::exists(paths_.write_lock));

  Result<std::optional<ZadCommitSummary>> written =
      commit_chain_over_identity(config_, paths_, mine, **read_zad_identity(config_));
  ASSERT_TRUE(written.ok()) << written.error().full_text();
  ASSERT_TRUE(*written);
  EXPECT_EQ(**written, **read_zad_identity(config_));
  EXPECT_EQ((*written)->committed_height, 3u);
}

// Equal work at equal height with another tip: a test network takes it, mainnet only through
// the verified re-anchor, which starts a new generation.
TEST_F(CommitChainTest, EqualWorkOtherTipFollowsTheNetworkRule) {
  chain::ChainState base = grow(2);
  test::ChainBuilder other(config_);
  // Both lines end at height 3, this one as 1 + 2 blocks and the builder's as 2 + 1. They part at
  // height 2, where this one starts paying another key, so work is equal and the tips differ.
  ASSERT_TRUE(other.mine_empty_blocks(1, test::fixed_key(1)).ok());
  ASSERT_TRUE(other.mine_empty_blocks(2, test::fixed_key(2)).ok());
  ASSERT_TRUE(builder_.mine_empty_blocks(1, test::fixed_key(1)).ok());
  chain::ChainState main_tip = chain_of(config_, builder_.blocks(), builder_.utxos());
  chain::ChainState fork_tip = chain_of(config_, other.blocks(), other.utxos());

  for (const char* network : {"regtest", "mainnet"}) {
    SCOPED_TRACE(network);
    // A directory for each network, so neither round sees the other's generation.
    TempDir dir;
    DataDirPaths paths = data_dir_paths(dir.path());
    config::Config config = config_;
    config.network.name = network;
    config.node.data_dir = dir.path().string();
    chain::ChainState committed = main_tip;
    committed.network = network;
    chain::ChainState candidate = fork_tip;
    candidate.network = network;
    ASSERT_TRUE(write_zad_full_generation(network, paths, committed, false).ok());
    const std::string generation = json_number(read_text(paths.current_json), "generation");

    auto plain = commit_chain_to_zad(config, paths, candidate, false);
    if (std::string(network) == "mainnet") {
      ASSERT_FALSE(plain.ok());
      EXPECT_EQ(plain.error().message().rfind("stale Zori Rorev Avuroz persistence rejected", 0), 0u);
      auto reanchor = commit_chain_to_zad(config, paths, candidate, true);
      ASSERT_TRUE(reanchor.ok()) << reanchor.error().full_text();
      EXPECT_EQ(reanchor->generation, std::stoull(generation) + 1);
      // Revisions count within a generation, so a new one starts again at 1.
      EXPECT_EQ(reanchor->state_revision, 1u);
      // The committed chain is now the candidate itself: no longer a re-anchor.
      auto again = commit_chain_to_zad(config, paths, candidate, true);
      ASSERT_FALSE(again.ok());
      EXPECT_EQ(again.error().message().rfind("verified equal-work re-anchor rejected: candidate #3 ", 0), 0u)
          << again.error().full_text();
    } else {
      ASSERT_TRUE(plain.ok()) << plain.error().full_text();
      EXPECT_EQ(plain->generation, std::stoull(generation) + 1);
    }
  }
}

TEST_F(CommitChainTest, VerifiedReanchorWithMoreWorkIsRejected) {
  ASSERT_TRUE(save_chain(config_, grow(1)).ok());
  // The flag asks for a re-anchor, which demands equal work. Height 2 over height 1 has more, so
  // it is refused although a plain commit would accept such an extension.
  auto more = commit_chain_to_zad(config_, paths_, grow(1), true);
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().message().rfind("verified equal-work re-anchor rejected: candidate #2 ", 0), 0u);
}

TEST_F(CommitChainTest, JournalCutBelowItsCommittedLengthStopsTheNextAppend) {
  ASSERT_TRUE(save_chain(config_, grow(2)).ok());
  const auto journal = paths_.engine_dir / json_text(current(), "blocks_file");
  const uint64_t committed = std::stoull(json_number(current(), "journal_bytes"));
  // The pointer still names the old length, so the file is now 5 bytes shorter than what was
  // committed. The error must give the actual size first, then the committed one.
  std::filesystem::resize_file(journal, committed - 5);
  Status appended = save_chain(config_, grow(1));
  ASSERT_FALSE(appended.ok());
  EXPECT_NE(appended.error().full_text().find(
                "Zori Rorev Avuroz journal shortened below committed prefix: " +
                std::to_string(committed - 5) + " < " + std::to_string(committed)),
            std::string::npos)
      << appended.error().full_text();
}

TEST_F(CommitChainTest, UnusableCurrentIsRecoveredFromPreviousByTheWriter) {
  ASSERT_TRUE(save_chain(config_, grow(1)).ok());
  ASSERT_TRUE(save_chain(config_, grow(1)).ok());
  const std::string old_previous = previous();
  // At this point PREVIOUS names height 1 and CURRENT named height 2. Text that does not parse
  // leaves PREVIOUS as the one usable pointer.
  write_text(paths_.current_json, "{broken");
  ScopedWarningRecorder recorder;
  Status saved = save_chain(config_, grow(1));
  const std::string warnings = recorder.text();
  ASSERT_TRUE(saved.ok()) << saved.error().full_text();
  EXPECT_NE(warnings.find("warning: Zori Rorev Avuroz writer recovered the last valid PREVIOUS "
                          "commit at #1 ("),
            std::string::npos)
      << warnings;
  // The broken CURRENT must not be rotated into PREVIOUS, as that would destroy the pointer the
  // writer has just recovered from. The new commit goes from #1 straight to #3.
  EXPECT_EQ(previous(), old_previous);
  EXPECT_EQ(json_number(current(), "committed_height"), "3");
}

TEST_F(CommitChainTest, CancelledSaveTouchesNoFile) {
  CancelToken token;
  token.set();
  OperationContext request;
  request.first_cancel_token = token;
  // The token is already set when the scope begins, and the scope lasts to the end of the test, so
  // the save runs under a cancelled request from its first step.
  OperationScope scope(request);
  Status saved = save_chain(config_, grow(1));
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().full_text(), "mining operation cancelled");
  // The whole data directory is checked, so even a leftover lock file or an empty engine directory
  // would fail the test.
  EXPECT_TRUE(entries(dir_.path()).empty());
}

TEST_F(CommitChainTest, FirstSaveWithoutEngineRefusesAnInvalidChain) {
  chain::ChainState chain = grow(2);
  // Replaces the set in this chain alone. Replaying the two mined blocks yields coins, which an
  // empty set cannot match.
  chain.utxos = std::make_shared<chain::UtxoSet>();
  Status saved = save_chain(config_, chain);
  ASSERT_FALSE(saved.ok());
  EXPECT_NE(saved.error().full_text().find("UTXO mismatch after replay"), std::string::npos);
  // The refusal has to come before any pointer is written, leaving the directory without a
  // committed chain.
  EXPECT_FALSE(std::filesystem::exists(paths_.current_json));
}

}  // namespace
}  // namespace orv::storage::testing
