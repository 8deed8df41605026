// The report rules: noting tips, proving, merging and finishing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "records/hashing.h"
#include "support/chain_builder.h"
#include "sync/run/sync_report.h"

namespace orv::sync {
namespace {

using namespace std::chrono_literals;

// As long as a real hash in hex, so these pass for tips without belonging to a mined block.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

chain::ChainState chain_of_height(uint32_t height) {
  test::ChainBuilder builder(test::regtest_test_config());
  EXPECT_TRUE(builder.mine_empty_blocks(height, test::fixed_key(1)).ok());
  return test::in_memory_chain(builder);
}

// The steps build on one report, so their order matters: each call starts from the best tip and
// the proof left by the one before.
TEST(SyncReportTest, CandidateTipsRaiseTheBestAndDropAContradictedProof) {
  const MonotonicInstant now = std::chrono::steady_clock::now();
  SyncReport report;
  // Height zero is not a candidate, and its hash is ignored along with it.
  report_note_candidate_tip(report, 0, kHashA);
  EXPECT_EQ(report.best_peer_height, 0u);
  EXPECT_EQ(report.best_peer_tip_hash, "");

  report_note_candidate_tip(report, 10, "");
  EXPECT_EQ(report.best_peer_height, 10u);
  EXPECT_EQ(report.best_peer_tip_hash, "");  // copied even when blank
  report_note_candidate_tip(report, 10, kHashA);
  EXPECT_EQ(report.best_peer_tip_hash, kHashA);
  // At equal height a blank hash does not wipe out a known one.
  report_note_candidate_tip(report, 10, "  ");
  EXPECT_EQ(report.best_peer_tip_hash, kHashA);
  report_note_candidate_tip(report, 9, kHashB);
  EXPECT_EQ(report.best_peer_tip_hash, kHashA);

  ASSERT_TRUE(report_set_seed_verdict(report, SeedVerdict::kProvenFresh, 10, kHashA, now));
  EXPECT_TRUE(report.canonical_tip_proven);
  report_note_candidate_tip(report, 10, " ");  // same height, blank hash: kept
  EXPECT_TRUE(report.proven_tip.has_value());
  report_note_candidate_tip(report, 10, kHashB);  // same height, other hash: dropped
  EXPECT_FALSE(report.proven_tip.has_value());
  EXPECT_FALSE(report.canonical_tip_proven);

  // The conflicting hash dropped the proof, so it has to be set again before the higher candidate
  // can be tested.
  report_set_seed_verdict(report, SeedVerdict::kProvenFresh, 10, kHashA, now);
  report_note_candidate_tip(report, 11, "");  // higher: dropped
  EXPECT_FALSE(report.proven_tip.has_value());

  EXPECT_FALSE(report_set_seed_verdict(report, SeedVerdict::kNotConfirmed, 10, kHashA, now));
  // The return value says that the verdict confirms the tip, not that a proof was stored: only
  // `kProvenFresh` leaves one.
  EXPECT_TRUE(report_set_seed_verdict(report, SeedVerdict::kConfirmed, 10, kHashA, now));
  EXPECT_FALSE(report.proven_tip.has_value());
  EXPECT_FALSE(report.canonical_tip_proven);
}

// The limit is inclusive, and a proof dated after `now` is not treated as expired. The proof must
// also match the local height and hash, and a true fourth argument rules it out whatever its age.
TEST(SyncReportTest, AProofCountsForFortyFiveSecondsExactly) {
  const MonotonicInstant seen = std::chrono::steady_clock::now();
  SyncReport report;
  report_set_seed_verdict(report, SeedVerdict::kProvenFresh, 7, kHashA, seen);
  EXPECT_TRUE(proven_tip_is_local_tip(report, 7, kHashA, false, seen + 45000ms));
  EXPECT_FALSE(proven_tip_is_local_tip(report, 7, kHashA, false, seen + 45001ms));
  EXPECT_TRUE(proven_tip_is_local_tip(report, 7, kHashA, false, seen - 5s));  // clock behind
  EXPECT_FALSE(proven_tip_is_local_tip(report, 7, kHashA, true, seen));
  EXPECT_FALSE(proven_tip_is_local_tip(report, 7, kHashB, false, seen));
  EXPECT_FALSE(proven_tip_is_local_tip(report, 8, kHashA, false, seen));
}

TEST(SyncReportTest, MergeAddsCountersAndTakesTheNewerProofAndTheBetterTip) {
  const MonotonicInstant t0 = std::chrono::steady_clock::now();
  SyncReport into;
  // Adding 5 would wrap around to 3; the merge has to stop at the maximum instead.
  into.peers_contacted = UINT64_MAX - 1;
  into.height = 5;
  into.tip_hash = kHashA;
  into.terminal = "keep";
  into.sync_reason = "auto";
  report_set_seed_verdict(into, SeedVerdict::kProvenFresh, 5, kHashA, t0);

  SyncReport from;
  from.peers_contacted = 5;
  from.peer_errors = 2;
  from.chains_adopted = 1;
  from.blocks_connected = 3;
  from.txs_accepted = 4;
  from.best_peer_height = 6;
  from.best_peer_tip_hash = kHashB;
  from.height = 5;
  from.tip_hash = kHashB;
  from.terminal = "progress";
  // One second newer than the proof in `into`, which is what lets it win at the same height.
  report_set_seed_verdict(from, SeedVerdict::kProvenFresh, 5, kHashB, t0 + 1s);

  merge_sync_report(into, std::move(from));
  EXPECT_EQ(into.peers_contacted, UINT64_MAX);
  EXPECT_EQ(into.peer_errors, 2u);
  EXPECT_EQ(into.chains_adopted, 1u);
  EXPECT_EQ(into.blocks_connected, 3u);
  EXPECT_EQ(into.txs_accepted, 4u);
  EXPECT_EQ(into.best_peer_height, 6u);
  EXPECT_EQ(into.best_peer_tip_hash, kHashB);
  // Equal height with a non-blank other hash replaces the tip.
  EXPECT_EQ(into.tip_hash, kHashB);
  // The proof at height 5 survives although the merged best peer height is 6. Noting that tip
  // through `report_note_candidate_tip` would have dropped it.
  ASSERT_TRUE(into.proven_tip.has_value());
  EXPECT_EQ(into.proven_tip->hash, kHashB);
  EXPECT_TRUE(into.canonical_tip_proven);
  // The outcome and the reason belong to the receiving run, so a strategy's "progress" does not
  // replace them.
  EXPECT_EQ(into.terminal, "keep");
  EXPECT_EQ(into.sync_reason, "auto");

  // An older proof and a lower tip change nothing.
  SyncReport older;
  older.height = 4;
  older.tip_hash = kHashA;
  report_set_seed_verdict(older, SeedVerdict::kProvenFresh, 4, kHashA, t0);
  merge_sync_report(into, std::move(older));
  EXPECT_EQ(into.proven_tip->hash, kHashB);
  EXPECT_EQ(into.height, 5u);
  EXPECT_EQ(into.tip_hash, kHashB);
}

TEST(SyncReportTest, FinishSetsTheOutcome) {
  const chain::ChainState chain = chain_of_height(3);
  const std::string tip = chain_tip_hex(chain);
  const MonotonicInstant now = std::chrono::steady_clock::now();

  SyncReport busy;
  report_set_busy(busy, "auto");
  // Set to show that a busy report loses its progress flag when it is finished, while height and
  // tip are still filled in from the chain.
  busy.progressed = true;
  SyncReport done = finish_sync_report_at(busy, chain, false, now);
  EXPECT_EQ(done.terminal, "busy");
  EXPECT_FALSE(done.progressed);
  EXPECT_FALSE(done.fresh_at_tip);
  EXPECT_EQ(done.height, 3u);
  EXPECT_EQ(done.tip_hash, tip);

  // A report that never went through `begin_sync_report` ends as "completed", unless it already
  // carries a label, which is kept.
  EXPECT_EQ(finish_sync_report_at(SyncReport{}, chain, false, now).terminal, "completed");
  SyncReport labelled;
  labelled.terminal = "custom";
  EXPECT_EQ(finish_sync_report_at(labelled, chain, false, now).terminal, "custom");

  struct Case {
    const char* name;
    uint32_t before_height;
    std::string before_hash;
    uint32_t best_height;
    std::string best_hash;
    bool proven;
    bool pending;
    const char* terminal;
    bool fresh;
  };
  // The chain is at height 3 in all cases. Progress takes precedence over freshness: "moved up" is
  // proven at the target and still ends as "progress". A blank earlier hash at the same height is
  // unknown rather than different, so it does not count as a move.
  const Case cases[] = {
      {"moved up", 2, kHashA, 3, tip, true, false, "progress", false},
      {"other tip same height", 3, kHashA, 0, "", false, false, "progress", false},
      {"blank before hash", 3, "", 0, "", false, false, "no-progress", false},
      {"proven at target", 3, tip, 3, tip, true, false, "fresh-at-tip", true},
      {"proven above best", 3, tip, 2, "", true, false, "fresh-at-tip", true},
      {"proven but peer higher", 3, tip, 4, kHashA, true, false, "no-progress", false},
      {"proven, peer same height other hash", 3, tip, 3, kHashA, true, false, "no-progress", false},
      {"tip is the pending relay block", 3, tip, 3, tip, true, true, "no-progress", false},
      {"not proven", 3, tip, 3, tip, false, false, "no-progress", false},
  };
  for (const Case& c : cases) {
    SyncReport report;
    // Runs before the assignments below so that the values of the case have the last word.
    begin_sync_report(report, "manual", chain);
    report.before_height = c.before_height;
    report.before_tip_hash = c.before_hash;
    // Written directly rather than through `report_note_candidate_tip`, so a better peer tip does
    // not touch the proof and the finishing step has to weigh the two itself.
    report.best_peer_height = c.best_height;
    report.best_peer_tip_hash = c.best_hash;
    if (c.proven) report_prove_local_tip(report, chain, now);
    const SyncReport out = finish_sync_report_at(report, chain, c.pending, now);
    EXPECT_EQ(out.terminal, c.terminal) << c.name;
    EXPECT_EQ(out.fresh_at_tip, c.fresh) << c.name;
    // Proof and freshness are separate: with a peer at height 4 the tip at 3 remains proven but is
    // not fresh. A pending relay block takes away both.
    EXPECT_EQ(out.canonical_tip_proven, c.proven && !c.pending) << c.name;
  }
}

}  // namespace
}  // namespace orv::sync
