// The coordinator's decisions over fake strategies, fake evidence and a clock the fakes move:
// networks it leaves alone, the writer's busy and priority-deadline refusals, a node already
// at the tip, plan choice by gap, the row time floor, stalls and strategy errors.
#include <gtest/gtest.h>

#include <future>

#include "records/hashing.h"
#include "support/chain_builder.h"
#include "sync/coordinator/sync_coordinator.h"

namespace orv::sync {
namespace {

using namespace std::chrono_literals;

// `blocks()` starts with the genesis block, so the index is the height itself. `height` must not
// pass the builder's tip, because the access is not range-checked.
std::string hash_at(const test::ChainBuilder& builder, uint32_t height) {
  return chain::hash32_to_hex(chain::block_header_hash(builder.blocks()[height].header));
}

// One strategy run as the fakes saw it: the name given to `record` and the budget the coordinator
// handed over. Tests compare both, since two plans can start with the same strategy and differ
// only in its budget.
struct Call {
  std::string strategy;
  uint64_t budget_ms;
};

// The fakes capture `this` and read the members when they are called, not when they are built. A
// test therefore steers a run by assigning `official_`, `effect_`, `current_` or the offsets
// beforehand, and an effect can change `current_` in the middle of a run.
class CoordinatorTest : public ::testing::Test {
 protected:
  CoordinatorTest() : local_(test::regtest_test_config()) {
    EXPECT_TRUE(local_.mine_empty_blocks(5, test::fixed_key(1)).ok());
    // Copied before the further mining, so both chains share blocks 0 to 5 and the longer one
    // reaches height 15. An official tip at height 9 is then a plain extension of the local chain,
    // 4 blocks ahead.
    ahead_ = std::make_unique<test::ChainBuilder>(local_);
    EXPECT_TRUE(ahead_->mine_empty_blocks(10, test::fixed_key(2)).ok());
    current_ = test::in_memory_chain(local_);

    config_ = test::regtest_test_config();
    // The coordinator leaves regtest alone, so the regtest configuration has to carry another
    // network name before a run does anything.
    config_.network.name = "testnet";
    config_.p2p.enabled = true;

    EvidenceSources& ev = services_.evidence;
    // Time stands still unless an offset changes, which makes the time left in a run an exact
    // number that tests can place on either side of a limit.
    ev.now = [this] { return base_ + offset_; };
    ev.official_tip = [this](std::string_view, uint64_t) -> Result<std::optional<OfficialTip>> {
      ++official_fetches_;
      // `max` keeps the clock from going back and keeps repeated fetches from adding up: with
      // 97500 set, the first fetch moves the clock to 97500 ms and later ones leave it there.
      offset_ = std::max(offset_, offset_after_fetch_);
      return official_;
    };
    ev.probe_peer_tips = [](const config::Config&, uint64_t) { return p2p::PeerTipSummary{}; };
    ev.dial_list = [](const config::Config&, size_t) {
      return Result<std::vector<std::string>>(std::vector<std::string>{});
    };
    ev.direct_versions = [](const config::Config&, MonotonicInstant) {
      return std::vector<p2p::PeerVersionProbe>{};
    };
    ev.peer_tasks = [](const config::Config&, uint32_t, std::string_view, uint64_t) {
      return p2p::TipEvidence{};
    };
    ev.quick_sync_with_peer = {};
    ev.publish_network_tip = [this](std::string_view, const chain::ChainState&) { ++published_; };
    ev.read_network_tip = [] { return std::optional<p2p::NetworkTipRecord>{}; };
    ev.pending_relay_matches_tip = [](const config::Config&, const chain::ChainState&) {
      return false;
    };
    // Hands out whatever `current_` holds at that moment. This is how the coordinator learns that
    // a strategy changed the chain, even when the strategy's own report is empty.
    services_.load_chain = [this](const config::Config&) {
      return Result<chain::ChainState>(current_);
    };
    services_.writer = &writer_;

    // Builds a fake strategy that logs the call first and then asks `effect_` for the outcome, so
    // a failing strategy is recorded too. `name` is captured by value because the closure outlives
    // this constructor.
    const auto record = [this](std::string name) {
      return [this, name](const config::Config&, uint64_t budget) {
        calls_.push_back({name, budget});
        return effect_(name);
      };
    };
    strategies_.official_suffix_strong = record("official-suffix-strong");
    strategies_.official_http_tail_strong = record("official-http-tail-strong");
    strategies_.official_direct_full_chain = record("official-direct-full-chain");
    strategies_.official_p2p_overlap_snapshot = record("official-p2p-overlap-snapshot");
    strategies_.official_http_full_snapshot = record("official-http-full-snapshot");
    // This strategy and the adaptive one take a third argument, which is dropped so that they log
    // in the same form as the others. `record` is a local, hence the capture by value.
    strategies_.direct_force_anchor = [record](const config::Config& c, uint64_t b, uint32_t) {
      return record("direct-force-anchor")(c, b);
    };
    strategies_.adaptive_direct_peers = [record](const config::Config& c, uint64_t b, size_t) {
      return record("adaptive-direct-peers")(c, b);
    };
    services_.strategies = &strategies_;
    // By default a strategy succeeds without touching the chain, which the coordinator sees as a
    // pass without progress.
    effect_ = [](const std::string&) { return Result<SyncReport>(SyncReport{}); };
  }

  // The official tip names block `height` of the chain ahead.
  void official_at(uint32_t height) { official_ = OfficialTip{height, hash_at(*ahead_, height)}; }
  // Makes the local chain the chain ahead cut at `height`.
  void adopt_ahead(uint32_t height) {
    // A new builder already holds the genesis block, so appending starts at 1. `height` can be at
    // most 15, the tip of `ahead_`.
    test::ChainBuilder cut(test::regtest_test_config());
    for (uint32_t h = 1; h <= height; ++h) EXPECT_TRUE(cut.append(ahead_->blocks()[h]).ok());
    current_ = test::in_memory_chain(cut);
  }
  Result<SyncReport> run(uint32_t budget_ms, std::string_view mode) {
    return run_sync_coordinator(config_, budget_ms, mode, services_);
  }

  test::ChainBuilder local_;
  std::unique_ptr<test::ChainBuilder> ahead_;
  chain::ChainState current_;
  config::Config config_;
  CoordinatorServices services_;
  SyncStrategies strategies_;
  CatchupWriter writer_;
  MonotonicInstant base_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds offset_{0};
  std::chrono::milliseconds offset_after_fetch_{0};
  std::optional<OfficialTip> official_;
  std::function<Result<SyncReport>(const std::string&)> effect_;
  std::vector<Call> calls_;
  int official_fetches_ = 0;
  int published_ = 0;
};

// The official tip is set ahead of the node on purpose: a run that looked at evidence would find
// work to do. Zero fetches show that the decision falls before any evidence is gathered.
TEST_F(CoordinatorTest, LeavesOtherNetworksAndADisabledNetworkAlone) {
  official_at(9);
  for (const char* network : {"regtest", "testnet"}) {
    config_.network.name = network;
    // Networking stays on for regtest and goes off for testnet, so each round has just one reason
    // to be left alone.
    config_.p2p.enabled = std::string(network) != "testnet";
    Result<SyncReport> report = run(60000, "manual");
    ASSERT_TRUE(report.ok()) << report.error().full_text();
    EXPECT_EQ(report->terminal, "completed");
    EXPECT_EQ(report->height, 5u);
    EXPECT_EQ(report->tip_hash, hash_at(local_, 5));
    EXPECT_FALSE(report->writer_acquired);
  }
  EXPECT_EQ(official_fetches_, 0);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(CoordinatorTest, AnAutoRunIsBusyWhileAnotherThreadHoldsTheWriter) {
  std::promise<void> release;
  std::promise<void> holding;
  std::thread holder([&] {
    auto guard = writer_.acquire(false, std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(guard.ok());
    holding.set_value();
    release.get_future().wait();
  });
  // Without this wait the run could reach the writer before the holder does and would not be busy.
  holding.get_future().wait();
  Result<SyncReport> report = run(60000, "auto");
  // Released only after the run has returned, so the writer was held for the whole run.
  release.set_value();
  holder.join();
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->terminal, "busy");
  EXPECT_TRUE(report->writer_busy);
  EXPECT_FALSE(report->progressed);
  EXPECT_EQ(report->sync_reason, "auto");
  EXPECT_EQ(report->height, 5u);
  EXPECT_EQ(official_fetches_, 0);
}

// With the clock at rest the budget equals the time left, so 2999 and 3000 test the limit exactly.
// The limit applies to the manual run but not to the automatic one.
TEST_F(CoordinatorTest, APriorityRunWithLessThanThreeSecondsLeftRefuses) {
  official_at(5);
  Result<SyncReport> manual = run(2999, "manual");
  ASSERT_TRUE(manual.ok());
  EXPECT_EQ(manual->sync_reason, "priority-deadline");
  EXPECT_EQ(manual->terminal, "busy");
  EXPECT_TRUE(manual->writer_busy);
  EXPECT_EQ(official_fetches_, 0);

  Result<SyncReport> automatic = run(2999, "auto");  // goes on to the final evidence
  ASSERT_TRUE(automatic.ok());
  EXPECT_EQ(automatic->sync_reason, "auto");
  EXPECT_NE(automatic->terminal, "busy");
  EXPECT_GT(official_fetches_, 0);

  Result<SyncReport> enough = run(3000, "manual");
  ASSERT_TRUE(enough.ok());
  EXPECT_EQ(enough->sync_reason, "manual");
}

// The official tip is the node's own block 5, so there is nothing to fetch: the run publishes the
// tip and proves it without calling a strategy.
TEST_F(CoordinatorTest, ANodeAtTheOfficialTipEndsInTheFirstPassWithAProvenTip) {
  official_ = OfficialTip{5, hash_at(local_, 5)};
  Result<SyncReport> report = run(60000, "manual");
  ASSERT_TRUE(report.ok());
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(published_, 1);
  EXPECT_TRUE(report->canonical_tip_proven);
  EXPECT_TRUE(report->fresh_at_tip);
  EXPECT_EQ(report->terminal, "fresh-at-tip");
  EXPECT_EQ(report->peers_contacted, 1u);
}

TEST_F(CoordinatorTest, TheGapChoosesThePlan) {
  struct Case {
    uint32_t target;
    const char* first_row;
    uint64_t budget;
  } cases[] = {
      {8, "official-suffix-strong", 35000},     // 3 ahead: NEAR_TIP_PLAN
      {9, "official-http-tail-strong", 45000},  // 4 ahead: CATCH_UP_PLAN
  };
  for (const Case& c : cases) {
    calls_.clear();
    // The previous case left the chain at its target; without this reset the gap would be 9 - 8 =
    // 1 instead of 4.
    current_ = test::in_memory_chain(local_);
    official_at(c.target);
    // Reaching the target in the first row ends the run after a single call. The returned report
    // is empty, so the "progress" below comes from the reloaded chain. The closure refers to `c`
    // and is replaced before it is used again after the loop.
    effect_ = [&](const std::string&) {
      adopt_ahead(c.target);
      return Result<SyncReport>(SyncReport{});
    };
    Result<SyncReport> report = run(600000, "manual");
    ASSERT_TRUE(report.ok());
    ASSERT_EQ(calls_.size(), 1u) << c.target;
    EXPECT_EQ(calls_[0].strategy, c.first_row);
    EXPECT_EQ(calls_[0].budget_ms, c.budget);
    EXPECT_EQ(report->terminal, "progress");
    EXPECT_EQ(report->height, c.target);
  }

  // A target that is not ahead but not held either: the at-tip plan.
  calls_.clear();
  current_ = test::in_memory_chain(local_);
  official_ = OfficialTip{4, std::string(64, 'c')};  // below the tip, on another branch
  effect_ = [](const std::string&) { return Result<SyncReport>(SyncReport{}); };
  ASSERT_TRUE(run(600000, "manual").ok());
  ASSERT_FALSE(calls_.empty());
  EXPECT_EQ(calls_[0].strategy, "official-suffix-strong");
  // The budget tells the plans apart: the near-tip plan starts with the same strategy but gives it
  // 35000.
  EXPECT_EQ(calls_[0].budget_ms, 25000u);
}

// The clock does not move here, so it is the count of stalled passes that ends the loop, not the
// budget. Seven rows in three passes give calls 0 to 20, and the two fallbacks are calls 21 and
// 22.
TEST_F(CoordinatorTest, StalledPassesEndAfterThreeAndTheFallbacksRun) {
  official_at(9);
  Result<SyncReport> report = run(600000, "manual");
  ASSERT_TRUE(report.ok());
  // Pass 1 CATCH_UP (gap 4), passes 2 and 3 CATCH_UP again (stalled), no fourth pass; then
  // the full snapshot and the full chain against the final target.
  ASSERT_EQ(calls_.size(), 7u * 3 + 2);
  EXPECT_EQ(calls_[7].strategy, "official-http-tail-strong");
  EXPECT_EQ(calls_[21].strategy, "official-http-full-snapshot");
  EXPECT_EQ(calls_[22].strategy, "official-direct-full-chain");
  EXPECT_EQ(official_fetches_, 4);  // three passes and the final gather
  EXPECT_EQ(report->terminal, "no-progress");
  EXPECT_EQ(report->best_peer_height, 9u);
}

// The target is 12 - 5 = 7 blocks ahead, so the catch-up plan runs. Its first row fails, the
// second adopts the chain, and the counters of that row's report end up in the report of the run.
TEST_F(CoordinatorTest, AStrategyErrorCountsOnePeerErrorAndTheNextRowRuns) {
  official_at(12);
  effect_ = [this](const std::string& name) -> Result<SyncReport> {
    if (name == "official-http-tail-strong") return Error("tail download failed");
    adopt_ahead(12);
    SyncReport r;
    r.chains_adopted = 1;
    return r;
  };
  Result<SyncReport> report = run(600000, "manual");
  ASSERT_TRUE(report.ok());
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].strategy, "official-http-full-snapshot");
  EXPECT_EQ(report->peer_errors, 1u);
  EXPECT_EQ(report->chains_adopted, 1u);
  EXPECT_EQ(report->height, 12u);
  EXPECT_EQ(published_, 1);
}

TEST_F(CoordinatorTest, ARowRunsWith2500MillisecondsLeftAndNotWith2499) {
  official_at(12);
  for (const uint64_t left : {2500u, 2499u}) {
    calls_.clear();
    // The next run must start at zero. Left at 97500, its deadline would be 197500, and the fetch
    // moving the clock to 97501 would leave 99999 ms rather than 2499.
    offset_ = 0ms;
    offset_after_fetch_ = std::chrono::milliseconds(100000 - left);
    ASSERT_TRUE(run(100000, "auto").ok());
    if (left == 2500) {
      ASSERT_FALSE(calls_.empty());
      EXPECT_EQ(calls_[0].strategy, "official-http-tail-strong");
      // The row would normally get 45000 ms; the time left cuts that to 2500.
      EXPECT_EQ(calls_[0].budget_ms, 2500u);
    } else {
      EXPECT_TRUE(calls_.empty());
    }
  }
}

TEST_F(CoordinatorTest, AConflictAtAPendingTipRunsTheEqualHeightReanchorFirst) {
  config_.network.name = "mainnet";
  test::ChainBuilder fork(test::regtest_test_config());
  for (uint32_t h = 1; h <= 4; ++h) ASSERT_TRUE(fork.append(local_.blocks()[h]).ok());
  // The fork shares blocks 1 to 4 and has its own block 5, so the official tip conflicts with the
  // local one at equal height.
  ASSERT_TRUE(fork.mine_empty_blocks(1, test::fixed_key(3)).ok());
  official_ = OfficialTip{5, hash_at(fork, 5)};
  services_.evidence.pending_relay_matches_tip = [this](const config::Config&,
                                                        const chain::ChainState& c) {
    // True only while the original local tip is in place. Once the re-anchor switches to the fork
    // the tip no longer counts as pending, and it can be published.
    return chain_tip_hex(c) == hash_at(local_, 5);
  };
  int reanchors = 0;
  services_.reanchor_equal_height = [&](const config::Config&, uint32_t budget) {
    ++reanchors;
    EXPECT_EQ(budget, 35000u);
    current_ = test::in_memory_chain(fork);
    SyncReport r;
    r.chains_adopted = 1;
    return Result<SyncReport>(r);
  };
  Result<SyncReport> report = run(600000, "manual");
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(reanchors, 1);
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(published_, 1);
  EXPECT_EQ(report->chains_adopted, 1u);
  EXPECT_EQ(report->tip_hash, hash_at(fork, 5));
  // The height stays at 5, so it is the changed tip hash that makes this progress.
  EXPECT_EQ(report->terminal, "progress");

  // A re-anchor that changes nothing leaves the conflict to the catch-up plan.
  current_ = test::in_memory_chain(local_);
  services_.reanchor_equal_height = [&](const config::Config&, uint32_t) {
    ++reanchors;
    return Result<SyncReport>(SyncReport{});
  };
  ASSERT_TRUE(run(600000, "manual").ok());
  ASSERT_FALSE(calls_.empty());
  // The gap is zero, yet the plan is the catch-up one, unlike the case of a target below the tip,
  // which gets the at-tip plan.
  EXPECT_EQ(calls_[0].strategy, "official-http-tail-strong");
}

// Height zero accepts any text and a blank hash checks the height alone, but a height above the
// tip fails even then. A given hash is compared untrimmed, so a leading space breaks the match.
TEST(ChainHasTipTest, HeightZeroBlankHashesAndExactText) {
  test::ChainBuilder builder(test::regtest_test_config());
  ASSERT_TRUE(builder.mine_empty_blocks(3, test::fixed_key(1)).ok());
  const chain::ChainState chain = test::in_memory_chain(builder);
  const std::string h2 = hash_at(builder, 2);
  EXPECT_TRUE(chain_has_tip(chain, 0, "anything"));
  EXPECT_TRUE(chain_has_tip(chain, 2, h2));
  EXPECT_TRUE(chain_has_tip(chain, 3, " "));
  EXPECT_FALSE(chain_has_tip(chain, 4, ""));
  EXPECT_FALSE(chain_has_tip(chain, 2, " " + h2));
  EXPECT_FALSE(chain_has_tip(chain, 2, std::string(64, '0')));
}

}  // namespace
}  // namespace orv::sync
