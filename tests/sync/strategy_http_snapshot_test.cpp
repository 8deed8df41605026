// Strategy official-http-full-snapshot and the snapshot rebuild, against a fake curl serving
// full snapshots of mined chains.
#include "sync/strategies/strategy_http_snapshot.h"

#include <gtest/gtest.h>

#include "official_strategy_fixture.h"
#include "storage/persisted_chain.h"

namespace orv::sync {
namespace {

// Runs the full-snapshot strategy against a fake curl and checks when a published chain is
// adopted, what is counted and which snapshots are refused. A test saves a local chain, publishes
// another one under one of two snapshot paths together with its tip record, runs the strategy and
// compares the report and the stored tip. The last test calls the rebuild step directly, without
// downloads. The fixture mines a canonical chain to height 30 and keeps its prefix up to height 20
// as the usual local chain.
constexpr const char* kTip = "testnet/snapshots/tip.json";
constexpr const char* kChain = "testnet/snapshots/chain.json";
constexpr const char* kCanonical = "testnet/canonical-chain.json";

class SnapshotStrategyTest : public test::OfficialStrategyTest {
 protected:
  SnapshotStrategyTest() : OfficialStrategyTest(30), local_(canonical_prefix(20)) {}

  // Publishes `chain` as the full snapshot at `path`, with its tip record.
  void publish(const test::ChainBuilder& chain, const char* path = kChain) {
    // The tip record is made from the same string that is served afterwards, so record and
    // snapshot describe the same bytes.
    const std::string snapshot = test::snapshot_json("testnet", chain);
    curl_.serve(kTip, test::tip_json(test::tip_of("testnet", chain.blocks(), &snapshot)));
    curl_.serve(path, snapshot);
  }
  std::string stored_tip() { return chain_tip_hex(stored()); }

  test::ChainBuilder local_;  // the first 20 blocks of the canonical chain's 30
};

TEST_F(SnapshotStrategyTest, SnapshotAheadExtendsTheLocalTip) {
  save_local(local_);
  publish(canonical_);
  Result<SyncReport> report = sync_official_http_snapshot(config_, 60000);
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_EQ(report->peers_contacted, 1u);
  EXPECT_EQ(report->chains_adopted, 1u);
  EXPECT_EQ(report->blocks_connected, 10u);
  EXPECT_EQ(report->height, 30u);
  EXPECT_EQ(report->sync_reason, "official-http-snapshot");
  EXPECT_EQ(stored_tip(), test::tip_hex(canonical_.blocks()));
  EXPECT_TRUE(curl_.leftover_files().empty());
}

TEST_F(SnapshotStrategyTest, SnapshotEqualToTheLocalChainIsNotAdopted) {
  save_local(canonical_);
  publish(canonical_);
  Result<SyncReport> report = sync_official_http_snapshot(config_, 60000);
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  // A snapshot that was read but brings nothing new ends the run after one contact. Compare the
  // tests where the first download fails and a second contact follows.
  EXPECT_EQ(report->peers_contacted, 1u);
  EXPECT_EQ(report->chains_adopted, 0u);
  EXPECT_EQ(report->terminal, "no-progress");
}

TEST_F(SnapshotStrategyTest, HeavierForkBelowTheTipReplacesTheChain) {
  save_local(canonical_);
  test::ChainBuilder fork(config_);
  // Genesis is already in the new builder, so copying starts at height 1. The fork shares heights
  // up to 25 with the stored chain.
  for (uint32_t h = 1; h <= 25; ++h) ASSERT_TRUE(fork.append(canonical_.blocks()[h]).ok());
  ASSERT_TRUE(fork.mine_empty_blocks(8, test::fixed_key(2)).ok());  // height 33
  publish(fork, kCanonical);  // only the second URL has it
  Result<SyncReport> report = sync_official_http_snapshot(config_, 60000);
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_EQ(report->peers_contacted, 2u);
  EXPECT_EQ(report->peer_errors, 1u);
  EXPECT_EQ(report->chains_adopted, 1u);
  // Eight blocks above the fork point are new to the node, yet the count is 3, the gain from
  // height 30 to 33.
  EXPECT_EQ(report->blocks_connected, 3u);  // max(height gain 3, S - L = 3)
  EXPECT_EQ(stored_tip(), test::tip_hex(fork.blocks()));
}

TEST_F(SnapshotStrategyTest, FailedDownloadsCountAndShortBudgetsStartNone) {
  save_local(local_);
  Result<SyncReport> report = sync_official_http_snapshot(config_, 60000);
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_EQ(report->peers_contacted, 2u);
  EXPECT_EQ(report->peer_errors, 2u);
  EXPECT_EQ(report->chains_adopted, 0u);

  // The fake curl's log still holds the calls of the first run, so the short budget is checked by
  // the count staying the same: 1999 ms must not start a single download.
  const size_t calls = curl_.calls().size();
  Result<SyncReport> short_budget = sync_official_http_snapshot(config_, 1999);
  ASSERT_TRUE(short_budget.ok()) << short_budget.error().full_text();
  EXPECT_EQ(short_budget->peers_contacted, 0u);
  EXPECT_EQ(curl_.calls().size(), calls);

  config_.network.name = "regtest";
  // A directory of its own keeps the testnet chain saved above out of the regtest run.
  config_.node.data_dir = (curl_.root() / "regtest").string();
  Result<SyncReport> regtest = sync_official_http_snapshot(config_, 60000);
  ASSERT_TRUE(regtest.ok()) << regtest.error().full_text();
  EXPECT_EQ(regtest->terminal, "completed");
}

TEST_F(SnapshotStrategyTest, SnapshotWithAnotherGenesisIsAnError) {
  save_local(local_);
  storage::PersistedChainState state;
  state.network = "testnet";
  state.blocks = canonical_.blocks();
  // Changes a transaction inside genesis and leaves its header alone, so the tip record, made from
  // the same headers, still fits. The replay has to notice the difference, and the strategy
  // returns an error instead of counting a peer error.
  state.blocks.front().transactions.edit().front().locktime = 1;  // the header hashes stay the same
  // The coins are those of the canonical chain, so the snapshot differs from a good one in its
  // genesis transaction alone.
  for (const auto& [outpoint, coin] : canonical_.utxos()) state.utxos.push_back({outpoint, coin});
  const std::string snapshot = storage::serialize_persisted_chain_state(state);
  curl_.serve(kTip, test::tip_json(test::tip_of("testnet", canonical_.blocks(), &snapshot)));
  curl_.serve(kChain, snapshot);
  Result<SyncReport> report = sync_official_http_snapshot(config_, 60000);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().full_text(),
            "snapshot failed consensus repair from https://fake.test/testnet/snapshots/chain.json: "
            "genesis mismatch");
  EXPECT_EQ(stored_tip(), test::tip_hex(local_.blocks()));
}

TEST_F(SnapshotStrategyTest, RebuildRefusals) {
  const chain::ChainState local = test::in_memory_chain(local_);
  // The coin list stays empty. The first two cases are refused for other reasons, while the third
  // replays real blocks and finds coins that the snapshot does not list.
  auto state_of = [&](std::string network, std::vector<chain::Block> blocks) {
    storage::PersistedChainState s;
    s.network = std::move(network);
    s.blocks = std::move(blocks);
    return s;
  };
  struct Case {
    const char* name;
    storage::PersistedChainState snapshot;
    const char* error;
  } cases[] = {
      {"network", state_of("mainnet", canonical_.blocks()), "network mismatch"},
      {"empty", state_of("testnet", {}), "empty snapshot"},
      {"coins not the replay's", state_of("testnet", local_.blocks()), "UTXO mismatch after replay"},
  };
  for (Case& c : cases) {
    // The snapshot is moved out of the table, which is why the loop takes its cases by non-const
    // reference and each can be used once.
    Result<SnapshotRebuild> got = chain_from_snapshot(config_, local, std::move(c.snapshot));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().full_text().find(c.error), std::string::npos)
        << c.name << " -> " << got.error().full_text();
  }
}

}  // namespace
}  // namespace orv::sync
