// The equal-height re-anchor on a mainnet-named configuration: how the evidence is counted
// and scored, a tail re-anchor through the verified equal-work path, tails passed over or
// failed, the snapshot phase, and the cases that change nothing.
#include <gtest/gtest.h>

#include "records/hashing.h"
#include "support/chain_builder.h"
#include "sync/adoption/adoption.h"
#include "sync/coordinator/equal_height_reanchor.h"

namespace orv::sync {
namespace {

// `height` is used directly as the index into the builder's blocks, so index 0 has to be the
// genesis block and the caller must stay at or below the tip; nothing checks the range.
std::string hash_at(const test::ChainBuilder& builder, uint32_t height) {
  return chain::hash32_to_hex(chain::block_header_hash(builder.blocks()[height].header));
}

// Holds two chains that share blocks 0 to 4 and part at block 5, so their tips have equal height
// but different hashes: T0 is the local tip, W its rival. The sources set here are lambdas that
// read the fixture's members when called, so a test may change `relay_`, `official_` or `dial_`
// between runs without rebuilding them. Tail and snapshot sources are left to the tests that need
// them. GoogleTest builds a new fixture for each test, so counters start at zero.
class ReanchorTest : public ::testing::Test {
 protected:
  ReanchorTest() : local_(test::regtest_test_config()), fork_(test::regtest_test_config()) {
    EXPECT_TRUE(local_.mine_empty_blocks(5, test::fixed_key(1)).ok());
    // Starts at 1 because the builder already has its block 0. Copying the blocks, rather than
    // mining them again, keeps the hashes up to height 4 identical; the different key in the next
    // step then gives a different block 5.
    for (uint32_t h = 1; h <= 4; ++h) EXPECT_TRUE(fork_.append(local_.blocks()[h]).ok());
    EXPECT_TRUE(fork_.mine_empty_blocks(1, test::fixed_key(2)).ok());
    t0_ = hash_at(local_, 5);
    w_ = hash_at(fork_, 5);
    current_ = test::in_memory_chain(local_);
    config_ = test::regtest_test_config();
    // Renamed only after both chains are built from the regtest configuration. The re-anchor acts
    // on mainnet alone, so under the old name the runs would do nothing.
    config_.network.name = "mainnet";

    EvidenceSources& ev = sources_.evidence;
    ev.now = [] { return std::chrono::steady_clock::now(); };
    ev.official_tip = [this](std::string_view, uint64_t) -> Result<std::optional<OfficialTip>> {
      return official_;
    };
    ev.dial_list = [this](const config::Config&, size_t) {
      return Result<std::vector<std::string>>(dial_);
    };
    ev.local_version = [](const config::Config&) { return Result<p2p::VersionMessage>(p2p::VersionMessage{}); };
    // An address absent from `direct_answers_` refuses the connection. Those present all report
    // height 5, so a test varies just the hash a peer claims.
    ev.probe_peer_version = [this](const config::Config&, std::string_view address,
                                   std::chrono::nanoseconds,
                                   const p2p::VersionMessage&) -> Result<p2p::VersionMessage> {
      const auto it = direct_answers_.find(std::string(address));
      if (it == direct_answers_.end()) return Error("connection refused");
      p2p::VersionMessage v;
      v.height = 5;
      v.tip_hash = it->second;
      return v;
    };
    ev.publish_network_tip = [this](std::string_view, const chain::ChainState&) { ++published_; };
    // Compares with the tip of the chain passed in, not with `t0_`, so once W has been adopted the
    // same record no longer matches. Without a record the answer is false.
    ev.pending_relay_matches_tip = [this](const config::Config&, const chain::ChainState& chain) {
      return relay_ && relay_->block_hash == chain_tip_hex(chain);
    };
    sources_.load_chain = [this](const config::Config&) {
      return Result<chain::ChainState>(current_);
    };
    sources_.load_pending_relay = [this](const config::Config&) {
      return Result<std::optional<p2p::PendingBlockRelay>>(relay_);
    };
    sources_.probe_peer_targets = [this](const config::Config&, uint64_t) { return targets_; };
    sources_.is_self_or_quarantined = [](const config::Config&, std::string_view a) {
      return a == "self:1";
    };
    sources_.tail_size = [](std::string_view url) {
      return static_cast<uint32_t>(std::stoul(std::string(url.substr(url.find('-') + 1))));
    };
    sources_.replay = [](const config::Config& c, std::vector<chain::Block> blocks) {
      config::Config rules = c;
      rules.network.name = "regtest";  // the builder's chains follow regtest rules
      return build_candidate_chain(std::move(blocks), rules);
    };
    sources_.checkpoint = [](std::string_view, uint32_t, const chain::Hash32&) { return Status{}; };
    // Both commit paths replace `current_`, so a later `load_chain` sees the new tip. Separate
    // counters let a test tell which path was taken.
    sources_.save_chain = [this](const config::Config&, const chain::ChainState& c) {
      ++saved_;
      current_ = c;
      return Status{};
    };
    sources_.verify_equal_work_reanchor = [this](const config::Config&, const chain::ChainState& c) {
      ++verified_;
      current_ = c;
      return Status{};
    };
    // Records the hash but leaves `relay_` in place, so a second run in the same test would still
    // find the record.
    sources_.clear_pending_relay = [this](const config::Config&, std::string_view hash) {
      cleared_.emplace_back(hash);
      return Status{};
    };
  }

  // The relay heard `reports` stale-parent answers naming W, `official` of them from seeds.
  void relay_reports(uint64_t reports, uint64_t official) {
    // Naming T0 as the record's block makes the local tip a pending one, while the stale-parent
    // fields name W at the same height 5. Both are needed: the first permits leaving the tip, the
    // second says where to go.
    p2p::PendingBlockRelay r;
    r.network = "mainnet";
    r.height = 5;
    r.block_hash = t0_;
    r.last_stale_parent_height = 5;
    r.last_stale_parent_tip = w_;
    r.last_stale_parent_reports = reports;
    r.last_official_stale_parent_reports = official;
    relay_ = r;
  }
  // With `start` 3 the tail carries blocks 3, 4 and 5, so it overlaps the local chain by two
  // blocks before the fork at 5.
  OfficialTailSnapshot fork_tail(uint32_t start) const {
    OfficialTailSnapshot t;
    t.network = "mainnet";
    t.start_height = start;
    t.tip_height = 5;
    t.tip_hash = w_;
    t.blocks.assign(fork_.blocks().begin() + start, fork_.blocks().end());
    return t;
  }
  EqualHeightEvidenceMap gather() { return gather_equal_height_evidence(config_, 5, t0_, sources_); }
  Result<SyncReport> run() { return sync_reanchor_equal_height(config_, 35000, sources_); }

  test::ChainBuilder local_;
  test::ChainBuilder fork_;
  std::string t0_, w_;
  chain::ChainState current_;
  config::Config config_;
  ReanchorSources sources_;
  std::optional<p2p::PendingBlockRelay> relay_;
  std::optional<OfficialTip> official_;
  std::vector<std::string> dial_;
  // Keyed by dial address; the value is the tip hash that peer claims.
  std::map<std::string, std::string> direct_answers_;
  std::vector<p2p::PeerTipProbe> targets_;
  // These add up over all runs within one test, so a test that runs twice must expect totals.
  int published_ = 0, saved_ = 0, verified_ = 0;
  std::vector<std::string> cleared_;
};

// Official reports are taken out of the total: 3 reports with 2 official count as 2 official and 1
// direct. The scores fit weights of 100 for an official report, 25 for the HTTP tip and 1 for a
// direct peer: 2 × 100 + 1 = 201, and later 25 + 2 × 1 = 27.
TEST_F(ReanchorTest, EvidenceIsCountedPerReportedTextAndScored) {
  relay_reports(3, 2);
  EqualHeightEvidenceMap map = gather();
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[w_].official_tcp, 2u);
  EXPECT_EQ(map[w_].direct, 1u);
  EXPECT_TRUE(map[w_].qualifies());
  EXPECT_EQ(map[w_].score(), 201u);

  relay_.reset();
  official_ = OfficialTip{5, w_};
  // "self:1" would answer W if it were dialled, so a direct count of 2 would expose the mistake.
  // "b:1" has no answer yet and its refusal adds nothing.
  dial_ = {"self:1", "a:1", "b:1"};
  direct_answers_ = {{"self:1", w_}, {"a:1", w_}};
  map = gather();
  EXPECT_EQ(map[w_].http, 1u);
  EXPECT_EQ(map[w_].direct, 1u);  // the node itself is never asked
  EXPECT_FALSE(map[w_].qualifies());
  EXPECT_FALSE(winning_equal_height_evidence(map).has_value());

  // The second direct peer tips the balance: the HTTP tip with one direct answer did not qualify,
  // with two it does.
  direct_answers_["b:1"] = w_;
  map = gather();
  EXPECT_TRUE(map[w_].qualifies());
  EXPECT_EQ(map[w_].score(), 27u);

  // The same hash with other white space is another entry; the local tip and other heights
  // are no evidence.
  official_ = OfficialTip{5, " " + w_};
  dial_ = {};
  // Just the first target counts: the second names the local tip and the third is at height 6.
  // With the dial list empty, the answers still in `direct_answers_` are not asked for.
  targets_ = {{0, "s:1", w_, 5, "n1"}, {0, "s:2", t0_, 5, "n2"}, {0, "s:3", w_, 6, "n3"}};
  map = gather();
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map[" " + w_].http, 1u);
  EXPECT_EQ(map[w_].official_tcp, 1u);
}

TEST_F(ReanchorTest, ATailAtTheEvidenceReanchorsThroughTheEqualWorkPath) {
  relay_reports(3, 2);
  // Listed out of order on purpose; the fetches are expected from the smallest tail to the
  // largest, 64, 256, then 4096.
  sources_.tail_urls = [](std::string_view) {
    return std::vector<std::string>{"https://h/tail-4096.json", "https://h/tail-64.json",
                                    "https://h/tail-256.json"};
  };
  std::vector<std::string> fetched;
  sources_.fetch_tail = [&](const config::Config&, std::string_view url,
                            uint64_t budget) -> Result<OfficialTailSnapshot> {
    fetched.emplace_back(url);
    // The whole run has a budget of 35000, yet a single tail may get no more than 8000 of it.
    EXPECT_LE(budget, 8000u);
    if (url.find("tail-64") != std::string_view::npos) return Error("exit code: 22");
    if (url.find("tail-256") != std::string_view::npos) {
      OfficialTailSnapshot other = fork_tail(3);
      other.tip_hash = std::string(64, 'e');  // another tip than the evidence: passed over
      return other;
    }
    return fork_tail(3);
  };
  Result<SyncReport> report = run();
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_EQ(fetched, (std::vector<std::string>{"https://h/tail-64.json", "https://h/tail-256.json",
                                               "https://h/tail-4096.json"}));
  EXPECT_EQ(verified_, 1);
  EXPECT_EQ(saved_, 0);
  EXPECT_EQ(cleared_, std::vector<std::string>{t0_});
  EXPECT_EQ(published_, 1);
  EXPECT_EQ(report->chains_adopted, 1u);
  // The tail holds three blocks, but 3 and 4 are already on the local chain, so block 5 alone is
  // new.
  EXPECT_EQ(report->blocks_connected, 1u);
  // Only the failed download is an error; the tail with another tip is skipped without being
  // counted.
  EXPECT_EQ(report->peer_errors, 1u);
  // Fits three counted reports (2 official, 1 direct) plus the three tails requested.
  EXPECT_EQ(report->peers_contacted, 3u + 3u);
  EXPECT_EQ(report->height, 5u);
  EXPECT_EQ(report->tip_hash, w_);
}

TEST_F(ReanchorTest, FailedTailsCountAndTheSnapshotPhaseTakesOver) {
  relay_reports(2, 2);
  sources_.tail_urls = [](std::string_view) {
    return std::vector<std::string>{"https://h/tail-64.json", "https://h/tail-256.json"};
  };
  sources_.fetch_tail = [&](const config::Config&, std::string_view url,
                            uint64_t) -> Result<OfficialTailSnapshot> {
    OfficialTailSnapshot t = fork_tail(3);
    if (url.find("tail-64") != std::string_view::npos) t.network = "testnet";
    return t;
  };
  // The checkpoint stands in for mainnet's: the fork's block 5 fails it.
  const chain::Hash32 fork_tip = chain::block_header_hash(fork_.blocks()[5].header);
  // Looks at the hash alone and ignores network and height, so the shared blocks pass and W fails
  // wherever it is checked.
  sources_.checkpoint = [fork_tip](std::string_view, uint32_t, const chain::Hash32& h) {
    return h == fork_tip ? Status(Error("fork-safety checkpoint mismatch")) : Status{};
  };
  sources_.snapshot_urls = [](std::string_view) { return std::vector<std::string>{"chain.json"}; };
  sources_.fetch_snapshot = [&](const config::Config&, std::string_view, uint64_t,
                                const chain::ChainState&) {
    ReanchorSnapshot s;
    s.downloaded = true;
    // Blocks 0 to 5 make six. The second run reports this figure as connected, unlike a tail,
    // which counts just the blocks beyond the shared part.
    s.blocks_applied = 6;
    s.candidate = test::in_memory_chain(fork_);
    return s;
  };
  // Both tails fail: one on its network, one on the checkpoint; the snapshot then hits the
  // same checkpoint and its phase ends without an error for the caller.
  Result<SyncReport> report = run();
  ASSERT_TRUE(report.ok());
  // The two tails account for both errors; the snapshot's checkpoint failure adds none.
  EXPECT_EQ(report->peer_errors, 2u);
  EXPECT_EQ(report->chains_adopted, 0u);
  EXPECT_EQ(report->tip_hash, t0_);
  EXPECT_EQ(verified_, 0);

  // With the checkpoint satisfied the tails still fail on the network, and the snapshot at
  // the evidence height and hash is committed through the equal-work path.
  sources_.checkpoint = [](std::string_view, uint32_t, const chain::Hash32&) { return Status{}; };
  sources_.fetch_tail = [&](const config::Config&, std::string_view, uint64_t) -> Result<OfficialTailSnapshot> {
    OfficialTailSnapshot t = fork_tail(3);
    t.network = "testnet";
    return t;
  };
  // The first run committed nothing, so the chain is still at T0 and the relay record still
  // stands. That is why the totals below are those of this run alone.
  report = run();
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(verified_, 1);
  EXPECT_EQ(report->chains_adopted, 1u);
  EXPECT_EQ(report->blocks_connected, 6u);
  EXPECT_EQ(report->tip_hash, w_);
  EXPECT_EQ(cleared_, std::vector<std::string>{t0_});
}

TEST_F(ReanchorTest, AReplayFailureEndsTheSnapshotPhaseQuietly) {
  relay_reports(2, 2);
  sources_.snapshot_urls = [](std::string_view) {
    return std::vector<std::string>{"chain.json", "canonical-chain.json"};
  };
  int asked = 0;
  sources_.fetch_snapshot = [&](const config::Config&, std::string_view, uint64_t,
                                const chain::ChainState&) {
    ++asked;
    ReanchorSnapshot s;
    s.downloaded = true;
    // The download itself succeeds and the failure sits in the candidate, which separates a bad
    // replay from a failed fetch. It stops the phase: the second URL is never asked for, hence
    // `asked` is 1.
    s.candidate = Error("block 3: bad merkle root");
    return s;
  };
  Result<SyncReport> report = run();
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(report->chains_adopted, 0u);
  EXPECT_EQ(report->tip_hash, t0_);
}

TEST_F(ReanchorTest, NothingHappensOffMainnetWithoutAPendingTipOrWithoutEvidence) {
  int fetched = 0;
  sources_.tail_urls = [](std::string_view) { return std::vector<std::string>{"https://h/tail-64.json"}; };
  // This tail would be usable, so a run that wrongly got past its checks would show up in
  // `fetched`, which is checked once for all three runs.
  sources_.fetch_tail = [&](const config::Config&, std::string_view, uint64_t) -> Result<OfficialTailSnapshot> {
    ++fetched;
    return fork_tail(3);
  };
  // No pending relay record: the local tip is not ours to abandon.
  Result<SyncReport> report = run();
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(report->terminal, "completed");
  // Pending, but one official report alone does not qualify.
  relay_reports(1, 1);
  ASSERT_TRUE(run().ok());
  // Strong evidence, but not on mainnet.
  relay_reports(3, 2);
  config_.network.name = "testnet";
  ASSERT_TRUE(run().ok());
  EXPECT_EQ(fetched, 0);
  // Neither counter can go below zero, so a sum of zero means that no commit path was used.
  EXPECT_EQ(verified_ + saved_, 0);
}

}  // namespace
}  // namespace orv::sync
