/*
 * Exercises load_chain against the sources it can draw on: an empty directory, committed engine
 * files, a legacy chain.json and a live registry entry. Chains come from grow, which extends the
 * fixture's one builder, so a later call returns a longer chain than an earlier one. Commits go
 * through save_chain, and the tests then read the pointer files, the committed height and the
 * names left in the engine directory. Tests of a refused load also look at the disk, since a
 * refusal must not start a new chain.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "chain/genesis.h"
#include "chain/records_json.h"
#include "records/hashing.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/fast_storage_json.h"
#include "storage/live_registry.h"
#include "storage/load_chain.h"
#include "storage/maintenance.h"
#include "storage/zad_files.h"

namespace orv::storage::testing {
namespace {

using LoadChainTest = CommitTest;

TEST_F(LoadChainTest, EmptyDirectoryGetsAGenesisGeneration) {
  std::filesystem::remove_all(dir_.path());
  // A missing directory is reported as success without an identity, not as an error.
  EXPECT_FALSE(read_zad_identity(config_).value().has_value());
  auto loaded = load_chain(config_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
  ASSERT_EQ(loaded->blocks->size(), 1u);
  EXPECT_EQ(*loaded->blocks, builder_.blocks());
  EXPECT_TRUE(std::filesystem::is_regular_file(paths_.current_json));
  // The first generation has no predecessor, so only CURRENT.json is written.
  EXPECT_FALSE(std::filesystem::exists(paths_.previous_json));
  EXPECT_EQ(json_number(current(), "committed_height"), "0");
  EXPECT_TRUE(zad_matches_chain_and_mempool(config_, *loaded->blocks, {}));

  auto again = load_chain(config_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again->blocks, *loaded->blocks);
  // The second load only reads. A revision above 1 would mean that it had committed again.
  EXPECT_EQ(json_number(current(), "state_revision"), "1");
}

// With both pointers gone the chain's files are still there: no new chain may hide them, and
// no maintenance pass may remove them.
TEST_F(LoadChainTest, UnnamedEngineFilesAreNeverReplacedByANewChain) {
  // One commit and a finished pass leave one state and one journal, which gives the count of 2
  // asserted below.
  ASSERT_TRUE(save_chain(config_, grow(3)).ok());
  ASSERT_TRUE(run_storage_maintenance_pass(make_storage_job(config_)).ok());
  std::filesystem::remove(paths_.current_json);
  std::filesystem::remove(paths_.previous_json);
  // The chain's own files; a detached export may still come and go beside them.
  auto chain_files = [&] {
    std::vector<std::string> names;
    for (const std::string& name : entries(paths_.engine_dir))
      if (name.starts_with("state-") || name.starts_with("blocks-")) names.push_back(name);
    return names;
  };
  const auto before = chain_files();
  ASSERT_EQ(before.size(), 2u);
  // The second round shows that a refusal changes nothing that would let a later attempt through.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto loaded = load_chain(config_);
    ASSERT_FALSE(loaded.ok());
    const std::string text = loaded.error().full_text();
    EXPECT_NE(text.find(paths_.engine_dir.string() + " holds "), std::string::npos) << text;
    EXPECT_NE(text.find("that neither CURRENT.json nor PREVIOUS.json names (blocks-"),
              std::string::npos) << text;
    EXPECT_NE(text.find("Restore CURRENT.json or PREVIOUS.json, or move " +
                        paths_.engine_dir.string() + " aside"),
              std::string::npos) << text;
    // A commit is refused as well, because its new CURRENT.json would name other files and leave
    // the old chain open to removal.
    EXPECT_FALSE(save_chain(config_, grow(1)).ok());
    EXPECT_FALSE(run_storage_maintenance_pass(make_storage_job(config_)).ok());
    EXPECT_EQ(chain_files(), before);
  }
}

// A first commit killed before its pointer leaves files of the genesis block alone: they hold
// nothing a new first generation lacks, so the next load writes it again, and maintenance
// may remove them. Leftovers that hold more, or cannot be read, are still refused.
TEST_F(LoadChainTest, LeftoversOfAKilledGenesisCommitAreWrittenAgain) {
  auto genesis = chain::new_chain_from_genesis(config_);
  ASSERT_TRUE(genesis.ok());
  const chain::ChainState longer = grow(1);
  auto state_of = [&](const chain::ChainState& chain) {
    // The 7 and 1 are the numbers in state_name, so the extra state's content agrees with its file
    // name and its generation differs from the genesis one.
    auto state = build_fast_storage_state(chain, 7, 1, 100);
    EXPECT_TRUE(state.ok());
    return serialize_fast_storage_state(*state);
  };
  const std::string state_name = "state-00000000000000000007-00000000000000000001.json";
  const std::string journal_name = "blocks-00000000000000000007.jsonl";
  // Tells which of the two genesis files to delete, to imitate a kill before both were in place.
  enum Remove { kNothing, kState, kJournal };
  struct Case {
    const char* name;
    Remove remove;
    std::string extra_name;  // written beside what the killed commit left
    std::string extra;
    bool restarted;
  };
  // A case restarts only if the leftovers hold genesis and nothing else. A longer chain, a mempool
  // transaction or a state that cannot be parsed makes the load refuse. The journal case has empty
  // extra text because its file is written from the longer chain's blocks.
  const std::vector<Case> cases = {
      {"state and journal", kNothing, "", "", true},
      {"journal alone", kState, "", "", true},
      {"state alone", kJournal, "", "", true},
      {"a state past genesis beside them", kNothing, state_name, state_of(longer), false},
      {"a genesis state with a transaction", kNothing, state_name,
       state_of(chain_of(config_, *genesis->blocks, *genesis->utxos, {dummy_transaction(1)})),
       false},
      {"an unreadable state", kNothing, state_name, "{\"schema_version\":1", false},
      {"a journal past genesis", kState, journal_name, "", false},
  };
  // The maintenance a load starts in the background ends before the files are looked at.
  auto settle = [] {
    // The join must come between the two requests: workers are told to stop, waited for, and then
    // allowed again so that the next load can start maintenance.
    request_storage_workers_stop();
    platform::join_background_threads();
    resume_storage_workers();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a complete genesis generation. Deleting CURRENT.json afterwards gives
    // the state of a commit killed just before its pointer was written.
    std::filesystem::remove_all(paths_.engine_dir);
    ASSERT_TRUE(load_chain(config_).ok());
    settle();
    std::filesystem::remove(paths_.current_json);
    for (const std::string& name : entries(paths_.engine_dir)) {
      if ((c.remove == kState && name.starts_with("state-")) ||
          (c.remove == kJournal && name.starts_with("blocks-")))
        std::filesystem::remove(paths_.engine_dir / name);
    }
    if (c.extra_name == journal_name) {
      ASSERT_TRUE(write_blocks_journal_file(paths_.engine_dir / journal_name, *longer.blocks).ok());
    } else if (!c.extra_name.empty()) {
      write_text(paths_.engine_dir / c.extra_name, c.extra);
    }
    // Counted before the load, because the refusal has to report this number. With nothing removed
    // and one extra state it is 3; in the last case, the genesis journal and the longer one make
    // 2.
    std::vector<std::string> left;
    for (const std::string& name : entries(paths_.engine_dir))
      if (name.starts_with("state-") || name.starts_with("blocks-")) left.push_back(name);

    auto loaded = load_chain(config_);
    if (!c.restarted) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_NE(loaded.error().full_text().find(paths_.engine_dir.string() + " holds " +
                                                std::to_string(left.size()) + " state or journal"),
                std::string::npos)
          << loaded.error().full_text();
      // A refused load must not leave a pointer behind, or the next load would accept a chain that
      // hides these files.
      EXPECT_FALSE(std::filesystem::exists(paths_.current_json));
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
    settle();
    EXPECT_EQ(*loaded->blocks, *genesis->blocks);
    EXPECT_EQ(json_number(current(), "committed_height"), "0");
    // Maintenance, refused while the pointers were gone, runs again.
    EXPECT_TRUE(run_storage_maintenance_pass(make_storage_job(config_)).ok());
    EXPECT_TRUE(load_chain(config_).ok());
    settle();
  }
}

TEST_F(LoadChainTest, MatchFollowsTheLastCommit) {
  chain::ChainState chain = grow(2);
  // Nothing is committed yet, so even the right chain does not match.
  EXPECT_FALSE(zad_matches_chain_and_mempool(config_, *chain.blocks, {}));
  ASSERT_TRUE(save_chain(config_, chain).ok());
  EXPECT_TRUE(zad_matches_chain_and_mempool(config_, *chain.blocks, {}));
  // The match is exact on both parts: one extra mempool transaction or one block fewer is enough
  // to fail it.
  std::vector<chain::Transaction> mempool{dummy_transaction(7)};
  EXPECT_FALSE(zad_matches_chain_and_mempool(config_, *chain.blocks, mempool));
  std::vector<chain::Block> shorter(chain.blocks->begin(), chain.blocks->end() - 1);
  EXPECT_FALSE(zad_matches_chain_and_mempool(config_, shorter, {}));
  // Same blocks, new mempool: the save must still commit, or the check after it would compare with
  // the empty mempool.
  ASSERT_TRUE(save_chain(config_, chain_of(config_, *chain.blocks, *chain.utxos, mempool)).ok());
  EXPECT_TRUE(zad_matches_chain_and_mempool(config_, *chain.blocks, mempool));
}

TEST_F(LoadChainTest, TheLiveChainWinsOverTheFiles) {
  ASSERT_TRUE(save_chain(config_, grow(1)).ok());
  // The files hold genesis and one block, 2 in all, while the live chain has 5. The registry does
  // not own the entry, so the registration lapses when this local pointer goes.
  auto entry = std::make_shared<LiveChainEntry>(grow(3));
  ASSERT_TRUE(LiveChainRegistry::instance().register_entry(dir_.path(), entry).ok());
  auto loaded = load_chain(config_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->blocks->size(), builder_.blocks().size());
  // Pointer equality proves that the live blocks were shared and not read back from disk.
  EXPECT_EQ(loaded->blocks, entry->chain.blocks);
}

}  // namespace
}  // namespace orv::storage::testing

namespace orv::storage::testing {
namespace {

// A legacy "chain.json" holding `chain`, in the record's object form.
std::string legacy_chain_json(const chain::ChainState& chain) {
  // The network name is inserted without escaping, so it has to be free of quotes and backslashes.
  std::string out = "{\"network\":\"" + chain.network + "\",\"blocks\":[";
  for (size_t i = 0; i < chain.blocks->size(); ++i) {
    if (i) out += ",";
    chain::append_json(out, (*chain.blocks)[i]);
  }
  out += "],\"utxos\":[";
  bool first = true;
  // A map has no index to test, so a flag decides where the commas go; coins are written in the
  // set's own order.
  for (const auto& [outpoint, coin] : *chain.utxos) {
    if (!first) out += ",";
    first = false;
    chain::append_json(out, chain::PersistedUtxo{outpoint, coin});
  }
  // The mempool is written empty whatever the chain holds, so callers cannot use this to test its
  // migration.
  out += "],\"mempool\":[]}";
  return out;
}

TEST_F(LoadChainTest, LegacyChainFileIsMigratedOnce) {
  chain::ChainState legacy = grow(3);
  write_text(paths_.chain_json, legacy_chain_json(legacy));
  auto loaded = load_chain(config_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
  EXPECT_EQ(*loaded->blocks, *legacy.blocks);
  EXPECT_EQ(json_number(current(), "committed_height"), "3");
  // The status has the export's own form, byte for byte.
  const std::string status = read_text(paths_.legacy_export_status_json);
  const std::string tip = chain::hash32_to_hex(chain::block_header_hash(legacy.blocks->back().header));
  // Searching backwards from position 0 makes this a prefix test. The export time varies, so of
  // the rest only the closing brace is checked.
  EXPECT_EQ(status.rfind("{\"schema_version\":1,\"network\":\"" + config_.network.name +
                             "\",\"height\":3,\"tip_hash\":\"" + tip + "\",\"exported_at_unix\":",
                         0),
            0u)
      << status;
  EXPECT_EQ(status.back(), '}');

  // Once the engine exists the legacy file is never read again.
  write_text(paths_.chain_json, "not json");
  EXPECT_TRUE(load_chain(config_).ok());
}

TEST_F(LoadChainTest, FirstSaveMigratesTheLegacyChainFile) {
  // The legacy file ends at height 2 and the chain saved next adds one block, hence the committed
  // height of 3.
  chain::ChainState legacy = grow(2);
  write_text(paths_.chain_json, legacy_chain_json(legacy));
  ASSERT_TRUE(save_chain(config_, grow(1)).ok());
  EXPECT_EQ(json_number(current(), "committed_height"), "3");
  EXPECT_TRUE(std::filesystem::is_regular_file(paths_.legacy_export_status_json));
}

TEST_F(LoadChainTest, LegacyChainFileWithWrongCoinsWritesNothing) {
  chain::ChainState legacy = grow(2);
  // The coin set is held through a shared pointer, so it is copied first; erasing in place would
  // also change it for other holders.
  legacy.utxos = std::make_shared<chain::UtxoSet>(*legacy.utxos);
  // Replaying the blocks yields one coin more than the file lists, and that difference is what
  // must stop the migration.
  legacy.utxos->erase(legacy.utxos->begin());
  write_text(paths_.chain_json, legacy_chain_json(legacy));
  auto loaded = load_chain(config_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().full_text().find("UTXO mismatch after replay"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(paths_.engine_dir / "CURRENT.json"));
}

}  // namespace
}  // namespace orv::storage::testing
