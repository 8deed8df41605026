#include <gtest/gtest.h>

#include <filesystem>

#include "chain/genesis.h"
#include "storage/commit.h"
#include "storage/live_registry.h"
#include "storage/load_chain.h"
#include "storage/commit_fixture.h"

namespace orv::storage::testing {
namespace {

using LoadChainTest = CommitTest;

TEST_F(LoadChainTest, EmptyDirectoryGetsAGenesisGeneration) {
  std::filesystem::remove_all(dir_.path());
  EXPECT_FALSE(read_zad_identity(config_).value().has_value());
  auto loaded = load_chain(config_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
  ASSERT_EQ(loaded->blocks->size(), 1u);
  EXPECT_EQ(*loaded->blocks, builder_.blocks());
  EXPECT_TRUE(std::filesystem::is_regular_file(paths_.current_json));
  EXPECT_FALSE(std::filesystem::exists(paths_.previous_json));
  EXPECT_EQ(json_number(current(), "committed_height"), "0");
  EXPECT_TRUE(zad_matches_chain_and_mempool(config_, *loaded->blocks, {}));

  auto again = load_chain(config_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again->blocks, *loaded->blocks);
  EXPECT_EQ(json_number(current(), "state_revision"), "1");
}

TEST_F(LoadChainTest, MatchFollowsTheLastCommit) {
  ChainState chain = grow(2);
  EXPECT_FALSE(zad_matches_chain_and_mempool(config_, *chain.blocks, {}));
  ASSERT_TRUE(save_chain(config_, chain).ok());
  EXPECT_TRUE(zad_matches_chain_and_mempool(config_, *chain.blocks, {}));
  std::vector<chain::Transaction> mempool{dummy_transaction(7)};
  EXPECT_FALSE(zad_matches_chain_and_mempool(config_, *chain.blocks, mempool));
  std::vector<chain::Block> shorter(chain.blocks->begin(), chain.blocks->end() - 1);
  EXPECT_FALSE(zad_matches_chain_and_mempool(config_, shorter, {}));
  ASSERT_TRUE(save_chain(config_, chain_of(config_, *chain.blocks, *chain.utxos, mempool)).ok());
  EXPECT_TRUE(zad_matches_chain_and_mempool(config_, *chain.blocks, mempool));
}

TEST_F(LoadChainTest, TheLiveChainWinsOverTheFiles) {
  ASSERT_TRUE(save_chain(config_, grow(1)).ok());
  auto entry = std::make_shared<LiveChainEntry>(grow(3));
  ASSERT_TRUE(LiveChainRegistry::instance().register_entry(dir_.path(), entry).ok());
  auto loaded = load_chain(config_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->blocks->size(), builder_.blocks().size());
  EXPECT_EQ(loaded->blocks, entry->chain.blocks);
}

}  // namespace
}  // namespace orv::storage::testing
