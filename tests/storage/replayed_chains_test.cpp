#include "storage/replayed_chains.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "storage/block_connect.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/commit_memory.h"
#include "storage/fast_storage_json.h"
#include "storage/load_chain.h"
#include "storage/readonly_load.h"
#include "storage/storage_counters.h"
#include "storage/storage_mutex.h"

namespace orv::storage::testing {
namespace {

using Op = platform::FaultFileOps::Op;

uint64_t replays() { return storage_counters().process_replays.load(); }

// What a load gave: the chain's collections, or the error.
struct Outcome {
  bool ok = false;
  std::string error;
  std::vector<chain::Block> blocks;
  chain::UtxoSet utxos;
  std::vector<chain::Transaction> mempool;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome outcome_of(const Result<chain::ChainState>& loaded) {
  if (!loaded.ok()) return Outcome{false, loaded.error().full_text(), {}, {}, {}};
  return Outcome{true, "", *loaded->blocks, *loaded->utxos, *loaded->mempool};
}

// What a new process would load: nothing remembered.
Outcome fresh_load(const config::Config& config) {
  forget_replayed_chains();
  forget_commit_memory();
  return outcome_of(load_chain(config));
}

class ReplayedChainsTest : public CommitTest {
 protected:
  void SetUp() override {
    forget_replayed_chains();
    forget_commit_memory();
  }
  std::filesystem::path state_path() { return paths_.engine_dir / json_text(current(), "state_file"); }
  std::filesystem::path journal_path() { return paths_.engine_dir / json_text(current(), "blocks_file"); }
};

TEST_F(ReplayedChainsTest, AnUnchangedCommitIsReplayedOnceAndGivesTheReplayedChain) {
  ASSERT_TRUE(save_chain(config_, grow(4, {dummy_transaction(1)})).ok());
  const uint64_t before = replays();
  auto first = load_chain(config_);
  ASSERT_TRUE(first.ok()) << first.error().full_text();
  EXPECT_EQ(replays(), before + 1);

  auto second = load_chain(config_);
  auto snapshot = load_chain_snapshot(config_);
  ASSERT_TRUE(second.ok() && snapshot.ok());
  EXPECT_EQ(replays(), before + 1);
  EXPECT_EQ(second->blocks, first->blocks);  // the very chain, not a new replay
  EXPECT_EQ(snapshot->utxos, first->utxos);

  const Outcome replayed = fresh_load(config_);
  EXPECT_EQ(replays(), before + 2);
  EXPECT_TRUE(replayed.ok);
  EXPECT_EQ(outcome_of(second), replayed);
  EXPECT_EQ(outcome_of(snapshot), replayed);
  EXPECT_EQ(second->network, config_.network.name);
}

// Whatever of the commit's identity changed, the next load replays and gives what a new
// process would give, including its error or its fall-back to PREVIOUS.
TEST_F(ReplayedChainsTest, AnyChangeOfTheCommitsIdentityReplays) {
  const std::vector<std::pair<std::string, std::function<void(config::Config&)>>> changes = {
      {"pointer bytes", [&](config::Config&) { write_text(paths_.current_json, current() + "\n"); }},
      {"state file bytes of the same size",
       [&](config::Config&) {
         std::string bytes = read_text(state_path());
         const size_t at = bytes.find("\"mempool\"");
         ASSERT_NE(at, std::string::npos);
         bytes[at + 1] = 'M';
         write_text(state_path(), bytes);
       }},
      {"state file rewritten in place, its size and modification time kept",
       [&](config::Config&) {
         std::string bytes = read_text(state_path());
         const size_t at = bytes.find("\"mempool\"");
         ASSERT_NE(at, std::string::npos);
         bytes[at + 1] = 'M';
         rewrite_in_place(state_path(), bytes);
       }},
      {"journal size (an interrupted append's tail)",
       [&](config::Config&) {
         std::filesystem::path journal = journal_path();
         write_text(journal, read_text(journal) + "{\"hea");
       }},
      {"journal cut below its committed prefix",
       [&](config::Config&) {
         std::filesystem::path journal = journal_path();
         std::filesystem::resize_file(journal, std::filesystem::file_size(journal) - 10);
       }},
      {"journal put back as a copy",
       [&](config::Config&) {
         std::filesystem::path journal = journal_path();
         std::filesystem::copy_file(journal, journal.string() + ".copy");
         std::filesystem::rename(journal.string() + ".copy", journal);
       }},
      {"another configuration", [&](config::Config& config) { config.p2p.max_peer_errors += 1; }},
  };
  uint32_t tag = 0;
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    // Two commits, so that PREVIOUS holds a chain too (a damaged CURRENT falls back to it).
    ASSERT_TRUE(save_chain(config_, grow(1)).ok());
    ASSERT_TRUE(save_chain(config_, grow(1, {dummy_transaction(++tag)})).ok());
    forget_replayed_chains();
    ASSERT_TRUE(load_chain(config_).ok());
    // No maintenance pass of those saves may look at the files while they change.
    platform::join_background_threads();
    const std::vector<std::filesystem::path> files = {paths_.current_json, state_path(), journal_path()};
    std::vector<std::string> kept;
    for (const auto& file : files) kept.push_back(read_text(file));
    config::Config config = config_;
    change(config);
    const uint64_t before = replays();
    const Outcome loaded = outcome_of(load_chain(config));
    EXPECT_EQ(replays(), before + 1);
    EXPECT_EQ(loaded, fresh_load(config));
    for (size_t i = 0; i < files.size(); ++i) write_text(files[i], kept[i]);
  }
}

// A look at an unchanged commit hashes its state file only when the file was not hashed
// under the stamp it has: not after the load that read it, once after a commit of this
// process (its stamp moved when it took its name), never twice.
TEST_F(ReplayedChainsTest, ALookHashesTheStateFileOnlyUnderANewStamp) {
  ASSERT_TRUE(save_chain(config_, grow(3, {dummy_transaction(1)})).ok());
  forget_replayed_chains();
  auto loaded = load_chain(config_);
  ASSERT_TRUE(loaded.ok());
  platform::join_background_threads();
  // The reads a look makes of open files: those of the state file, when it hashes it.
  auto reads_by_look = [&] {
    ScopedFaultOps faults;
    EXPECT_TRUE(load_chain_snapshot(config_).ok());
    return faults->calls(Op::kRead);
  };
  const uint64_t before = replays();
  EXPECT_EQ(reads_by_look(), 0);

  chain::ChainState with_tx = *loaded;
  with_tx.mutable_mempool().push_back(dummy_transaction(2));
  ASSERT_TRUE(save_chain(config_, with_tx).ok());
  platform::join_background_threads();
  EXPECT_GT(reads_by_look(), 0);
  EXPECT_EQ(reads_by_look(), 0);
  EXPECT_EQ(replays(), before);
}

// The load leaves the state file as the known one of the next commit, members and all, so
// that the commit proves it by its identity and hash; with or without it, the commit never
// reads the state file whole.
TEST_F(ReplayedChainsTest, TheCommitAfterALoadDoesNotReadTheLoadedStateAgain) {
  ASSERT_TRUE(save_chain(config_, grow(3, {dummy_transaction(1)})).ok());
  forget_commit_memory();
  auto loaded = load_chain(config_);
  ASSERT_TRUE(loaded.ok());
  const std::shared_ptr<const KnownStateFile> known = known_state_file(paths_.engine_dir);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->state_file, json_text(current(), "state_file"));
  EXPECT_EQ(known->sha256_hex, json_text(current(), "state_sha256"));
  auto parsed = read_fast_storage_state(read_text(state_path()));
  ASSERT_TRUE(parsed.ok());
  parsed->utxos.clear();
  EXPECT_EQ(known->head, *parsed);
  EXPECT_EQ(known->identity.size, std::filesystem::file_size(state_path()));

  uint32_t tag = 10;
  // The whole-file reads of a commit of one more mempool transaction after a load.
  auto whole_reads_of_commit_after_load = [&](bool keep_known) {
    forget_replayed_chains();
    forget_commit_memory();
    auto chain = load_chain(config_);
    EXPECT_TRUE(chain.ok());
    if (!keep_known) forget_commit_memory();
    chain->mutable_mempool().push_back(dummy_transaction(++tag));
    // Only the commit's own reads count: the maintenance of earlier saves has ended.
    platform::join_background_threads();
    auto guard = lock_storage_mutex();
    ScopedFaultOps faults;
    EXPECT_TRUE(commit_chain_to_zad(config_, paths_, *chain, false).ok());
    return faults->calls(Op::kReadFile);
  };
  EXPECT_EQ(whole_reads_of_commit_after_load(true), whole_reads_of_commit_after_load(false));
}

TEST_F(ReplayedChainsTest, CommitsOfTheReplayedChainKeepItAndOthersForgetIt) {
  ASSERT_TRUE(save_chain(config_, grow(3)).ok());
  auto held = load_chain(config_);
  ASSERT_TRUE(held.ok());
  const uint64_t before = replays();

  // A block validated onto the replayed chain.
  auto block = builder_.assemble();
  ASSERT_TRUE(block.ok());
  ASSERT_TRUE(accept_block_and_save(config_, *held, *block, save_chain).ok());
  ASSERT_TRUE(builder_.append(*block).ok());
  auto after_block = load_chain(config_);
  ASSERT_TRUE(after_block.ok());
  EXPECT_EQ(replays(), before);
  EXPECT_EQ(after_block->blocks, held->blocks);

  // The same chain with another mempool.
  chain::ChainState with_tx = *after_block;
  with_tx.mutable_mempool().push_back(dummy_transaction(5));
  ASSERT_TRUE(save_chain(config_, with_tx).ok());
  auto after_mempool = load_chain(config_);
  ASSERT_TRUE(after_mempool.ok());
  EXPECT_EQ(replays(), before);
  EXPECT_EQ(outcome_of(after_mempool), fresh_load(config_));
  EXPECT_EQ(after_mempool->mempool->size(), 1u);

  // Equal blocks and coins that no replay or validated block gave.
  ASSERT_TRUE(load_chain(config_).ok());
  const uint64_t remembered = replays();
  ASSERT_TRUE(save_chain(config_, chain_of(config_, builder_.blocks(), builder_.utxos())).ok());
  ASSERT_TRUE(load_chain(config_).ok());
  EXPECT_EQ(replays(), remembered + 1);
}

// A block onto the replayed chain changes its collections in place, where a copy of the
// whole block list and coin set was the price before. A block refused (by the rules or by
// the save) is taken out again and the memory keeps the replayed chain as it was: the next
// load neither replays nor shows the block. An accepted one is remembered with it.
TEST_F(ReplayedChainsTest, ABlockOntoTheReplayedChainChangesItInPlaceAndARefusalGivesItBack) {
  ASSERT_TRUE(save_chain(config_, grow(3)).ok());
  forget_replayed_chains();
  auto loaded = load_chain(config_);
  ASSERT_TRUE(loaded.ok());
  const Outcome replayed = outcome_of(loaded);
  const uint64_t before = replays();
  auto block = builder_.assemble();
  ASSERT_TRUE(block.ok());
  chain::Block bad_merkle = *block;
  bad_merkle.header.merkle_root[0] ^= 1;
  const ChainSaver refusing = [](const config::Config&, const chain::ChainState&) -> Status {
    return Error("disk full");
  };
  const struct {
    const char* name;
    chain::Block block;
    ChainSaver save;
  } refusals[] = {{"refused by the rules", bad_merkle, save_chain},
                  {"refused by the save", *block, refusing}};
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    chain::ChainState held = *load_chain(config_);
    loaded = Error("dropped");  // `held` alone shares the memory's collections
    EXPECT_FALSE(accept_block_and_save(config_, held, refusal.block, refusal.save).ok());
    EXPECT_EQ(outcome_of(held), replayed);
    auto again = load_chain(config_);
    EXPECT_EQ(replays(), before);
    EXPECT_EQ(outcome_of(again), replayed);
    EXPECT_EQ(again->blocks, held.blocks);
  }

  chain::ChainState held = *load_chain(config_);
  const std::vector<chain::Block>* blocks = held.blocks.get();
  const chain::UtxoSet* coins = held.utxos.get();
  ASSERT_TRUE(accept_block_and_save(config_, held, *block, save_chain).ok());
  EXPECT_EQ(held.blocks.get(), blocks);
  EXPECT_EQ(held.utxos.get(), coins);
  ASSERT_TRUE(builder_.append(*block).ok());
  auto after = load_chain(config_);
  EXPECT_EQ(replays(), before);
  EXPECT_EQ(after->blocks, held.blocks);
  EXPECT_EQ(outcome_of(after), fresh_load(config_));
  EXPECT_EQ(*after->blocks, builder_.blocks());
}

}  // namespace
}  // namespace orv::storage::testing
