/*
 * Checks the process-wide registry that links a data directory to the live chain of the node
 * serving it. The fixture registers one entry for a scratch directory; the tests look it up,
 * snapshot it or publish chains to it, then compare what the entry holds. A publication is applied
 * at once when the entry's mutex is free and is otherwise parked for a background publisher, so a
 * test that relies on parked chains waits for the publishers before it reads the result.
 */
#include "storage/live_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "records/hashing.h"
#include "storage/block_connect_fixture.h"
#include "storage/data_dir_fixture.h"

namespace orv::storage {
namespace {

namespace fs = std::filesystem;
using testing::chain_of;
using testing::funded_builder;
using testing::HeldElsewhere;
using testing::side_spend;
using testing::TempDir;

// Upper limit for a wait on the background publishers; a wait that reports false fails the test.
constexpr std::chrono::seconds kPublisherWait{10};

// Needs at least one block, because back() on an empty vector is undefined.
chain::Hash32 tip_of(const chain::ChainState& chain) {
  return chain::block_header_hash(chain.blocks->back().header);
}

// A node serving a scratch data directory with the funded fixture chain.
class LiveRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory has to exist before it is registered: a missing one is keyed by its plain
    // absolute spelling, and lookups through a link would then compute a different key.
    fs::create_directories(data_dir());
    config_ = base_.config();
    config_.node.data_dir = data_dir().string();
    entry_ = std::make_shared<LiveChainEntry>(chain_of(base_));
    ASSERT_TRUE(LiveChainRegistry::instance().register_entry(data_dir(), entry_).ok());
  }
  // A publisher still at work here could carry a parked chain over into the next test.
  void TearDown() override { EXPECT_TRUE(wait_for_live_chain_publishers(kPublisherWait)); }

  fs::path data_dir() const { return dir_.path() / "node"; }
  // The fixture chain with `extra` more empty blocks.
  chain::ChainState longer(size_t extra) const {
    // Mines on a copy, so base_ stays the common starting point. The fixed key makes two calls
    // with the same count end in the same tip, which the merge of parked mempools below depends
    // on.
    test::ChainBuilder b = base_;
    EXPECT_TRUE(b.mine_empty_blocks(extra, test::fixed_key(5)).ok());
    return chain_of(b);
  }

  TempDir dir_;
  const test::ChainBuilder base_ = funded_builder();
  config::Config config_;
  std::shared_ptr<LiveChainEntry> entry_;
};

TEST_F(LiveRegistry, EverySpellingOfTheDirectoryFindsTheEntry) {
  fs::create_directories(dir_.path() / "other");
  fs::create_directory_symlink(data_dir(), dir_.path() / "link");
  const std::vector<fs::path> spellings = {
      data_dir(),
      dir_.path() / "." / "node",
      dir_.path() / "other" / ".." / "node" / ".",
      dir_.path() / "link",
      fs::relative(data_dir(), fs::current_path()),
  };
  const std::string key = canonical_registry_key(data_dir());
  for (const fs::path& spelling : spellings) {
    SCOPED_TRACE(spelling.string());
    EXPECT_EQ(canonical_registry_key(spelling), key);
    EXPECT_EQ(live_chain_registry_get(spelling), entry_);
  }
}

TEST(CanonicalRegistryKey, MissingDirectoryKeepsItsAbsoluteSpelling) {
  TempDir dir;
  // Only the parent is made canonical, so a temporary directory behind a link does not upset the
  // comparison. The "." in the middle is expected to survive in the key.
  const fs::path missing = fs::canonical(dir.path()) / "not-yet" / "." / "node";
  EXPECT_EQ(canonical_registry_key(missing), missing.string());
  const fs::path relative = fs::path("no-such-orv-dir") / "x";
  EXPECT_EQ(canonical_registry_key(relative), (fs::current_path() / relative).string());
}

TEST_F(LiveRegistry, EndedNodeIsForgottenAndSnapshotsFindNothing) {
  // Drops the last strong reference. The registry does not keep an entry alive, and a snapshot
  // without an entry is a success holding no value, not an error.
  entry_.reset();
  EXPECT_EQ(live_chain_registry_get(data_dir()), nullptr);
  auto snapshot = try_snapshot_live_chain(data_dir());
  ASSERT_TRUE(snapshot.ok());
  EXPECT_FALSE(snapshot->has_value());
}

TEST_F(LiveRegistry, SnapshotSharesTheChainOrReportsBusyAndPoisoned) {
  auto free = try_snapshot_live_chain(data_dir());
  ASSERT_TRUE(free.ok());
  ASSERT_TRUE(free->has_value());
  // Compares the shared pointers, not the contents: a snapshot shares the blocks and mempool
  // instead of copying them.
  EXPECT_EQ((*free)->blocks, entry_->chain.blocks);
  EXPECT_EQ((*free)->mempool, entry_->chain.mempool);
  {
    HeldElsewhere node_loop(entry_->mutex);
    auto busy = try_snapshot_live_chain(data_dir());
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().full_text(),
              "live chain snapshot is busy; retry after the active writer");
  }
  // Comes last because the poison stays, and no snapshot of this entry can succeed after it.
  entry_->mutex.lock()->poison();
  auto poisoned = try_snapshot_live_chain(data_dir());
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error().full_text(), "live chain mutex poisoned");
}

TEST_F(LiveRegistry, PublicationNeverGoesBackToLessWork) {
  const chain::ChainState two_more = longer(2);
  publish_live_chain(config_, two_more);
  EXPECT_EQ(tip_of(entry_->chain), tip_of(two_more));
  // Both later chains are prefixes with less work, one block and two blocks short, so the tip must
  // stay where the first call put it.
  publish_live_chain(config_, longer(1));
  publish_live_chain(config_, chain_of(base_));
  EXPECT_EQ(tip_of(entry_->chain), tip_of(two_more));
}

TEST_F(LiveRegistry, SameTipWithAnExtraTransactionMergesTheMempools) {
  const chain::Transaction live_tx = side_spend(base_, 1, 3, 1000);
  const chain::Transaction new_tx = side_spend(base_, 2, 4, 1000);
  entry_->chain = chain_of(base_, {live_tx});

  // An empty mempool on the same tip removes nothing: the result is a union, with live
  // transactions first and new ones after them.
  publish_live_chain(config_, chain_of(base_, {}));
  EXPECT_EQ(*entry_->chain.mempool, std::vector<chain::Transaction>{live_tx});

  publish_live_chain(config_, chain_of(base_, {new_tx}));
  EXPECT_EQ(*entry_->chain.mempool, (std::vector<chain::Transaction>{live_tx, new_tx}));
  EXPECT_EQ(*entry_->chain.blocks, base_.blocks());
}

TEST_F(LiveRegistry, BusyEntryParksTheBestChainAndThePublisherAppliesIt) {
  const chain::Transaction tx_a = side_spend(base_, 1, 3, 1000);
  const chain::Transaction tx_b = side_spend(base_, 2, 4, 1000);
  const chain::ChainState one_more = longer(1);
  chain::ChainState two_more_a = longer(2);
  two_more_a.mempool = std::make_shared<std::vector<chain::Transaction>>(std::vector{tx_a});
  chain::ChainState two_more_b = longer(2);
  two_more_b.mempool = std::make_shared<std::vector<chain::Transaction>>(std::vector{tx_b});
  {
    HeldElsewhere node_loop(entry_->mutex);
    // Returns at once although the entry is held: the chains are parked.
    publish_live_chain(config_, two_more_a);
    // Arrives between the two heavier chains and must not displace the one already parked.
    publish_live_chain(config_, one_more);
    publish_live_chain(config_, two_more_b);
    EXPECT_EQ(*entry_->chain.blocks, base_.blocks());
  }
  ASSERT_TRUE(wait_for_live_chain_publishers(kPublisherWait));
  auto snapshot = try_snapshot_live_chain(data_dir());
  ASSERT_TRUE(snapshot.ok() && snapshot->has_value());
  EXPECT_EQ(tip_of(**snapshot), tip_of(two_more_a));
  // Both parked mempools of the winning tip, merged.
  EXPECT_EQ(*(*snapshot)->mempool, (std::vector<chain::Transaction>{tx_a, tx_b}));
}

TEST_F(LiveRegistry, PoisonedEntryIsNeverReplaced) {
  entry_->mutex.lock()->poison();
  publish_live_chain(config_, longer(1));
  // Without the wait, a publisher that replaced the chain late would go unnoticed.
  ASSERT_TRUE(wait_for_live_chain_publishers(kPublisherWait));
  EXPECT_EQ(*entry_->chain.blocks, base_.blocks());
}

TEST_F(LiveRegistry, ChainOfAnotherDirectoryIsNotPublished) {
  config::Config elsewhere = config_;
  elsewhere.node.data_dir = (dir_.path() / "elsewhere").string();
  publish_live_chain(elsewhere, longer(1));
  EXPECT_EQ(*entry_->chain.blocks, base_.blocks());
}

// The registry is process-wide and a poisoned mutex stays poisoned, so this runs in a child.
TEST(LiveRegistryDeathTest, PoisonedRegistryAnswersNothingAndRefusesRegistration) {
  // This style runs the child from a fresh start of the test binary, so threads started by earlier
  // tests do not matter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The entry is registered before the poisoning, so the null lookup comes from the poisoned
  // registry and not from a missing entry. One failed check turns the exit code into 1.
  EXPECT_EXIT(
      {
        TempDir dir;
        auto entry = std::make_shared<LiveChainEntry>(chain::ChainState{});
        bool ok = LiveChainRegistry::instance().register_entry(dir.path(), entry).ok();
        LiveChainRegistry::instance().mutex().lock()->poison();
        ok = ok && live_chain_registry_get(dir.path()) == nullptr;
        Status again = LiveChainRegistry::instance().register_entry(dir.path(), entry);
        ok = ok && !again.ok() && again.error().full_text() == "live chain registry poisoned";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orv::storage
