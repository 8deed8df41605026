#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "storage/commit.h"
#include "storage/load_chain.h"
#include "storage/open_engine.h"
#include "storage/commit_fixture.h"
#include "util/operation_context.h"
#include "util/warning.h"

namespace orv::storage::testing {
namespace {

using OpenEngineTest = CommitTest;

TEST_F(OpenEngineTest, DamagedCurrentFallsBackToPreviousWithAWarning) {
  chain::ChainState older = grow(1);
  ASSERT_TRUE(save_chain(config_, older).ok());
  ASSERT_TRUE(save_chain(config_, grow(1)).ok());
  write_text(paths_.current_json, "{\"schema_version\":1");

  for (bool replay : {false, true}) {
    ScopedWarningRecorder recorder;
    auto opened = open_fast_chain_engine(config_, paths_, replay);
    const std::string warnings = recorder.text();
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    EXPECT_EQ(*opened->chain.blocks, *older.blocks);
    EXPECT_EQ(warnings,
              "warning: Zori Rorev Avuroz CURRENT.json was unusable; recovered from PREVIOUS.json "
              "at #1 (" + chain::hash32_to_hex(chain::block_header_hash(older.blocks->back().header)) +
                  ")\n");
  }
  auto loaded = load_chain(config_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded->blocks, *older.blocks);
}

TEST_F(OpenEngineTest, BothPointersDamagedNameBothFailures) {
  ASSERT_TRUE(save_chain(config_, grow(1)).ok());
  ASSERT_TRUE(save_chain(config_, grow(1)).ok());
  write_text(paths_.current_json, "current junk");
  write_text(paths_.previous_json, "previous junk");
  auto opened = open_fast_chain_engine(config_, paths_, false);
  ASSERT_FALSE(opened.ok());
  const Error& error = opened.error();
  EXPECT_EQ(error.message().rfind("CURRENT Zori Rorev Avuroz commit is unusable (", 0), 0u);
  EXPECT_NE(error.message().find("); PREVIOUS commit is also unusable"), std::string::npos);
  EXPECT_GT(error.chain().size(), 1u);

  auto loaded = load_chain(config_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(),
            "Zori Rorev Avuroz load failed; explicit operator recovery is required");
  EXPECT_NE(loaded.error().full_text().find("PREVIOUS commit is also unusable"), std::string::npos);
}

TEST_F(OpenEngineTest, DamagedCurrentWithoutPreviousSaysSo) {
  ASSERT_TRUE(save_chain(config_, grow(1)).ok());
  write_text(paths_.current_json, "x");
  auto opened = open_fast_chain_engine(config_, paths_, false);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(),
            "CURRENT Zori Rorev Avuroz commit is unusable and PREVIOUS.json is unavailable");
}

TEST_F(OpenEngineTest, CancelledOpenReportsTheCancellation) {
  ASSERT_TRUE(save_chain(config_, grow(1)).ok());
  write_text(paths_.current_json, "x");
  CancelToken token;
  token.set();
  OperationContext request;
  request.second_cancel_token = token;
  OperationScope scope(request);
  auto opened = open_fast_chain_engine(config_, paths_, false);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().full_text(), "mining operation cancelled");
}

// The writers never replay, so a wrong UTXO set reaches the files; only the replay sees it.
TEST_F(OpenEngineTest, UtxoSetDisagreeingWithTheJournalFailsOnlyWithReplay) {
  chain::ChainState wrong = grow(2);
  wrong.utxos = std::make_shared<chain::UtxoSet>(*wrong.utxos);
  wrong.utxos->erase(wrong.utxos->begin());
  ASSERT_TRUE(write_zad_full_generation(config_.network.name, paths_, wrong, false).ok());
  EXPECT_TRUE(open_fast_chain_engine(config_, paths_, false).ok());
  auto replayed = open_fast_chain_engine(config_, paths_, true);
  ASSERT_FALSE(replayed.ok());
  EXPECT_NE(replayed.error().full_text().find("UTXO mismatch after replay"), std::string::npos);

  // With a good PREVIOUS the replay failure of CURRENT falls back to it.
  ASSERT_TRUE(save_chain(config_, grow(1)).ok());  // PREVIOUS: the wrong commit
  chain::ChainState wrong_again = grow(1);
  wrong_again.utxos = std::make_shared<chain::UtxoSet>();
  ASSERT_TRUE(commit_chain_to_zad(config_, paths_, wrong_again, false).ok());
  ScopedWarningRecorder recorder;
  auto recovered = open_fast_chain_engine(config_, paths_, true);
  // The recovery warning is checked above; here it is only kept off the output.
  ASSERT_TRUE(recovered.ok()) << recovered.error().full_text();
  EXPECT_EQ(recovered->chain.blocks->size(), 4u);
}

TEST(ChainFromZadState, RepeatedOutpointIsRefused) {
  config::Config config = test::regtest_test_config();
  FastStorageState state;
  state.network = config.network.name;
  chain::PersistedUtxo entry;
  entry.outpoint.vout = 3;
  state.utxos = {entry, entry};
  auto chain = chain_from_zad_state({}, state, config, false);
  ASSERT_FALSE(chain.ok());
  EXPECT_EQ(chain.error().full_text(), "duplicate Zori Rorev Avuroz persisted UTXO");
}

TEST(ErrorChainHasNotFound, LooksThroughEveryCause) {
  Error not_found = platform::system_error(ENOENT);
  EXPECT_TRUE(error_chain_has_not_found(not_found));
  EXPECT_TRUE(error_chain_has_not_found(Error("read state").caused_by(not_found)));
  EXPECT_TRUE(error_chain_has_not_found(not_found.context("open x")));
  EXPECT_FALSE(error_chain_has_not_found(platform::system_error(EACCES).context("open x")));
}

}  // namespace
}  // namespace orv::storage::testing
