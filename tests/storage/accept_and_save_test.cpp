// accept_block_and_save with the real save path: a connected block is committed and survives a
// reopen with replay; a block that fails, or a save that fails, leaves the committed tip.
#include <gtest/gtest.h>

#include <cerrno>

#include "records/hashing.h"
#include "storage/block_connect.h"
#include "storage/commit.h"
#include "storage/commit_fixture.h"
#include "storage/legacy_export.h"
#include "storage/live_registry.h"
#include "storage/load_chain.h"
#include "storage/open_engine.h"

namespace orv::storage::testing {
namespace {

using AcceptAndSaveTest = CommitTest;

TEST_F(AcceptAndSaveTest, CommittedBlocksSurviveAReopenAndFailuresKeepTheTip) {
  auto loaded = load_chain(config_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
  chain::ChainState chain = *loaded;

  const auto& miner = test::fixed_key(1);
  builder_.pay_coinbase_to(miner);
  ASSERT_TRUE(builder_.mine_empty_blocks(1, miner).ok());
  auto first = accept_block_and_save(config_, chain, builder_.blocks().back(), save_chain);
  ASSERT_TRUE(first.ok()) << first.error().full_text();
  EXPECT_EQ(*first, chain::block_header_hash(builder_.blocks().back().header));

  // A block that does not extend the tip is refused and nothing is committed.
  chain::Block stray = builder_.blocks().back();
  stray.header.prev_block_hash[0] ^= 1;
  test::mine_header(stray.header);
  EXPECT_FALSE(accept_block_and_save(config_, chain, stray, save_chain).ok());
  EXPECT_EQ(json_number(current(), "committed_height"), "1");

  // A save that fails at its first file step leaves both the caller's chain and the disk.
  ASSERT_TRUE(builder_.mine_empty_blocks(1, miner).ok());
  {
    // Background work of the earlier saves must not run into the injected faults.
    ASSERT_TRUE(wait_for_storage_workers(std::chrono::seconds(30)));
    ASSERT_TRUE(wait_for_live_chain_publishers(std::chrono::seconds(30)));
    ScopedFaultOps faults;
    faults->fail_nth(platform::FaultFileOps::Op::kCreate, 1, ENOSPC);
    EXPECT_FALSE(accept_block_and_save(config_, chain, builder_.blocks().back(), save_chain).ok());
  }
  EXPECT_EQ(chain.blocks->size(), 2u);
  EXPECT_EQ(json_number(current(), "committed_height"), "1");

  auto second = accept_block_and_save(config_, chain, builder_.blocks().back(), save_chain);
  ASSERT_TRUE(second.ok()) << second.error().full_text();
  auto reopened = open_fast_chain_engine(config_, paths_, true);
  ASSERT_TRUE(reopened.ok()) << reopened.error().full_text();
  EXPECT_EQ(*reopened->chain.blocks, builder_.blocks());
  EXPECT_EQ(*reopened->chain.utxos, builder_.utxos());
}

}  // namespace
}  // namespace orv::storage::testing
