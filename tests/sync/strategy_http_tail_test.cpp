// Strategy official-http-tail-strong: the tail order, the candidate a tail gives against the
// local chain, and whole runs against a fake curl serving tails of a mined chain.
#include "sync/strategies/strategy_http_tail.h"

#include <gtest/gtest.h>

#include "official_strategy_fixture.h"

namespace orv::sync {
namespace {

// Tests the tail strategy at three levels: the order in which tail files are tried, the candidate
// chain one tail gives against a local chain, and whole runs with downloads from a fake curl. The
// candidate tests build a tail from a mined chain, pass it through the JSON reader and join it to
// a shorter, equal or forked local chain. The whole runs save a local chain, publish a tip and
// tails, and compare the report with what is stored afterwards. This helper turns a list of URLs
// into their tail sizes, so that the order can be compared as numbers.
std::vector<uint32_t> sizes(const std::vector<std::string>& urls) {
  std::vector<uint32_t> out;
  for (const auto& u : urls) out.push_back(tail_size_from_url(u));
  return out;
}

// The smallest tail that covers the gap comes first, then the larger ones, then those too small
// for it. A gap of 64 still fits the tail of 64, a gap of 65 starts at 256 and puts 64 last. For
// 3000 just 4096 is enough, so the rest follow in ascending order; for 5000 no tail reaches and
// the list starts at 64.
TEST(TailOrder, LargestNeededFirstThenTheSmallerOnes) {
  const std::vector<std::string> urls = official_tail_urls("testnet");
  struct Case {
    uint32_t gap;
    std::vector<uint32_t> order;
  } cases[] = {
      {1, {64, 256, 1024, 2048, 4096}},     {40, {64, 256, 1024, 2048, 4096}},
      {64, {64, 256, 1024, 2048, 4096}},    {65, {256, 1024, 2048, 4096, 64}},
      {100, {256, 1024, 2048, 4096, 64}},   {3000, {4096, 64, 256, 1024, 2048}},
      {5000, {64, 256, 1024, 2048, 4096}},
  };
  for (const Case& c : cases) EXPECT_EQ(sizes(order_tail_urls(urls, c.gap)), c.order) << c.gap;
}

class TailCandidateTest : public ::testing::Test {
 protected:
  TailCandidateTest() : config_(test::official_test_config()), canonical_(config_), local_(config_) {
    EXPECT_TRUE(canonical_.mine_empty_blocks(12, test::fixed_key(1)).ok());
    // Copies the canonical blocks instead of mining new ones, so both chains share their hashes up
    // to height 8. Genesis is in the builder from the start.
    for (uint32_t h = 1; h <= 8; ++h) EXPECT_TRUE(local_.append(canonical_.blocks()[h]).ok());
  }

  // Builds the tail from height `from` up to the tip and sends it through the real reader, so the
  // candidate tests work on parsed data.
  OfficialTailSnapshot tail_from(const test::ChainBuilder& chain, size_t from) const {
    Result<OfficialTailSnapshot> t =
        read_official_tail_snapshot(test::tail_json("testnet", chain.blocks(), from));
    EXPECT_TRUE(t.ok());
    return *t;
  }

  config::Config config_;
  test::ChainBuilder canonical_;  // height 12
  test::ChainBuilder local_;      // its first 8 blocks
};

TEST_F(TailCandidateTest, JoinsWhereTheTailMeetsTheLocalChain) {
  const chain::ChainState local = test::in_memory_chain(local_);
  // Overlapping the local tip: only the four new blocks are connected.
  Result<TailCandidate> overlap = candidate_from_tail(config_, local, tail_from(canonical_, 5));
  ASSERT_TRUE(overlap.ok()) << overlap.error().full_text();
  EXPECT_EQ(overlap->blocks_added, 4u);
  EXPECT_EQ(chain::chain_tip_height(overlap->chain), 12u);
  // Contiguous (starting at the local next height) without a shared block.
  Result<TailCandidate> contiguous = candidate_from_tail(config_, local, tail_from(canonical_, 9));
  ASSERT_TRUE(contiguous.ok()) << contiguous.error().full_text();
  EXPECT_EQ(contiguous->blocks_added, 4u);
  // Not ahead: the local chain itself.
  Result<TailCandidate> behind = candidate_from_tail(config_, test::in_memory_chain(canonical_),
                                                     tail_from(canonical_, 3));
  ASSERT_TRUE(behind.ok());
  EXPECT_EQ(behind->blocks_added, 0u);
  EXPECT_EQ(*behind->chain.blocks, canonical_.blocks());

  // Forked below the local tip at height 6: blocks 0..6 and the tail above, replayed.
  test::ChainBuilder fork(config_);
  for (uint32_t h = 1; h <= 6; ++h) ASSERT_TRUE(fork.append(canonical_.blocks()[h]).ok());
  ASSERT_TRUE(fork.mine_empty_blocks(5, test::fixed_key(2)).ok());
  // The fork's tail runs from 4 to 11. It agrees with the local chain up to 6, so local heights 7
  // and 8 give way and the five fork blocks 7 to 11 are added.
  Result<TailCandidate> forked = candidate_from_tail(config_, local, tail_from(fork, 4));
  ASSERT_TRUE(forked.ok()) << forked.error().full_text();
  EXPECT_EQ(forked->blocks_added, 5u);
  EXPECT_EQ(chain_tip_hex(forked->chain), test::tip_hex(fork.blocks()));
}

TEST_F(TailCandidateTest, FaultsOfATail) {
  const chain::ChainState local = test::in_memory_chain(local_);
  const std::vector<chain::Block>& blocks = canonical_.blocks();
  const std::string tip = test::tip_hex(blocks);
  // The start, tip height and hash are claims written as given, independent of the blocks, so one
  // of them can be made wrong while the rest holds. Unlike blocks(), `to` is inclusive: 9 to 12
  // gives four blocks.
  auto raw = [&](std::string_view network, uint32_t start, uint32_t tip_height,
                 std::string_view hash, size_t from, size_t to) {
    std::vector<chain::Block> part(blocks.begin() + from, blocks.begin() + to + 1);
    Result<OfficialTailSnapshot> t =
        read_official_tail_snapshot(test::tail_json_raw(network, start, tip_height, hash, part));
    EXPECT_TRUE(t.ok());
    return *t;
  };
  std::vector<chain::Block> gapped(blocks.begin() + 9, blocks.end());
  // Removes height 10, which leaves 9, 11 and 12. Block 11 then lands in the place of 10, and its
  // previous hash does not name block 9.
  gapped.erase(gapped.begin() + 1);
  test::ChainBuilder stranger(test::official_test_config());
  ASSERT_TRUE(stranger.mine_empty_blocks(12, test::fixed_key(3)).ok());
  // Heights 5 to 12 of a chain mined with another key. Starting at 5, at or below the local next
  // height of 9, the tail gets past the check on its start and fails for want of a shared block.
  std::vector<chain::Block> foreign(stranger.blocks().begin() + 5, stranger.blocks().end());

  struct Case {
    const char* name;
    OfficialTailSnapshot tail;
    std::string error;
  } cases[] = {
      {"network", raw("mainnet", 9, 12, tip, 9, 12), "tail network mismatch"},
      {"empty", [&] { auto t = raw("testnet", 9, 12, tip, 9, 12); t.blocks.clear(); return t; }(),
       "empty tail snapshot"},
      {"starts too high", raw("testnet", 10, 12, tip, 10, 12),
       "tail starts at #10 but local next height is #9"},
      // Heights follow from the position in the tail, so a skipped block is a block that does
      // not connect to the one before it.
      {"skipped block", [&] { auto t = raw("testnet", 9, 12, tip, 9, 12); t.blocks = gapped; return t; }(),
       "bad prev hash"},
      {"no ancestor",
       [&] { auto t = raw("testnet", 5, 12, tip, 5, 12); t.blocks = foreign; return t; }(),
       "official tail has no common ancestor with local chain"},
      {"metadata height", raw("testnet", 9, 13, tip, 9, 12),
       "tail metadata height #13 does not match repaired height #12"},
      {"metadata hash", raw("testnet", 9, 12, std::string(64, 'f'), 9, 12),
       "tail metadata hash " + std::string(64, 'f') + " does not match repaired tip " + tip},
  };
  for (const Case& c : cases) {
    // The full error text is compared, so each faulty tail has to fail at its own check and not at
    // an earlier or later one.
    Result<TailCandidate> got = candidate_from_tail(config_, local, c.tail);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().full_text(), c.error) << c.name;
  }
}

class TailStrategyTest : public test::OfficialStrategyTest {
 protected:
  TailStrategyTest() : OfficialStrategyTest(50) {}

  // May be called again after the chain has grown: the tip and tail-64 are then served anew. The
  // other tail sizes are left unserved, so requests for them fail.
  void publish(const test::ChainBuilder& chain) {
    curl_.serve("testnet/snapshots/tip.json", test::tip_json(test::tip_of("testnet", chain.blocks())));
    const size_t n = chain.blocks().size();
    // Up to 64 blocks the tail is the whole chain, which also avoids an unsigned wrap: 51 blocks
    // start at 0, not at 51 - 64.
    curl_.serve("testnet/snapshots/tail-64.json", test::tail_json("testnet", chain.blocks(), n > 64 ? n - 64 : 0));
  }
};

TEST_F(TailStrategyTest, LaggingNodeAdoptsTheTail) {
  // Local height 10 against a tip of 50 is a gap of 40, so tail-64 is tried first and heights 11
  // to 50 are connected.
  save_local(10);
  publish(canonical_);
  Result<SyncReport> report = sync_official_http_tail(config_, 60000);
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_EQ(report->chains_adopted, 1u);
  EXPECT_EQ(report->blocks_connected, 40u);
  EXPECT_EQ(report->peers_contacted, 1u);
  EXPECT_EQ(report->peer_errors, 0u);
  EXPECT_EQ(report->height, 50u);
  EXPECT_EQ(report->sync_reason, "official-http-tail");
  EXPECT_EQ(report->terminal, "progress");
  EXPECT_EQ(chain_tip_hex(stored()), test::tip_hex(canonical_.blocks()));
  // The ordering tip, then tip and tail of the one bound download.
  EXPECT_EQ(curl_.requested_paths(),
            (std::vector<std::string>{"testnet/snapshots/tip.json", "testnet/snapshots/tip.json",
                                      "testnet/snapshots/tail-64.json"}));
  EXPECT_TRUE(curl_.leftover_files().empty());
}

TEST_F(TailStrategyTest, UnusableTailsCountAndTheNextOneIsTried) {
  save_local(10);
  publish(canonical_);
  // tail-64 is missing; tail-256 holds the whole chain and is taken instead.
  curl_.serve("testnet/snapshots/tail-256.json", test::tail_json("testnet", canonical_.blocks(), 0));
  ::unlink((curl_.root() / "files/testnet/snapshots/tail-64.json").c_str());
  Result<SyncReport> report = sync_official_http_tail(config_, 60000);
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  // The missing tail-64 counts as a contact and as an error. tail-256 is the second contact, and
  // the run ends there with the chain adopted.
  EXPECT_EQ(report->peers_contacted, 2u);
  EXPECT_EQ(report->peer_errors, 1u);
  EXPECT_EQ(report->chains_adopted, 1u);
  EXPECT_EQ(report->height, 50u);
}

TEST_F(TailStrategyTest, HeavierForkReplacesTheLocalChainAndLighterOneDoesNot) {
  save_local(50);
  test::ChainBuilder fork(config_);
  for (uint32_t h = 1; h <= 45; ++h) ASSERT_TRUE(fork.append(canonical_.blocks()[h]).ok());
  // The fork leaves the stored chain at 45 and ends two blocks short of its tip. Its tail-64 can
  // be read, but a lighter chain does not replace the local one, and that is no error of the run.
  ASSERT_TRUE(fork.mine_empty_blocks(3, test::fixed_key(2)).ok());  // height 48: lighter
  publish(fork);
  Result<SyncReport> lighter = sync_official_http_tail(config_, 60000);
  ASSERT_TRUE(lighter.ok()) << lighter.error().full_text();
  EXPECT_EQ(lighter->chains_adopted, 0u);
  EXPECT_EQ(lighter->peers_contacted, 5u);  // no tail was adopted, so all five were tried
  EXPECT_EQ(lighter->height, 50u);
  EXPECT_EQ(chain_tip_hex(stored()), test::tip_hex(canonical_.blocks()));

  // Continues the same fork with the same key, so heights 46 to 48 stay as published before and 49
  // to 52 are added.
  ASSERT_TRUE(fork.mine_empty_blocks(4, test::fixed_key(2)).ok());  // height 52: heavier
  publish(fork);
  Result<SyncReport> heavier = sync_official_http_tail(config_, 60000);
  ASSERT_TRUE(heavier.ok()) << heavier.error().full_text();
  EXPECT_EQ(heavier->chains_adopted, 1u);
  // Local heights 46 to 50 are replaced by 46 to 52. The count covers the blocks connected above
  // the fork point, not the height gain of two.
  EXPECT_EQ(heavier->blocks_connected, 7u);  // the seven fork blocks above height 45
  EXPECT_EQ(chain_tip_hex(stored()), test::tip_hex(fork.blocks()));
}

TEST_F(TailStrategyTest, NetworkWithoutFilesOpensNoSession) {
  config_.network.name = "regtest";
  Result<SyncReport> report = sync_official_http_tail(config_, 60000);
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  // The run ends before the writer is taken and before curl is called, and it reports completion
  // instead of missing progress.
  EXPECT_FALSE(report->writer_acquired);
  EXPECT_EQ(report->terminal, "completed");
  EXPECT_TRUE(curl_.calls().empty());
}

}  // namespace
}  // namespace orv::sync
