/*
 * Runs the mining guards, the direct-height workflow and the mempool relay against scripted
 * network answers and compares their exact texts. FakeServices holds the chain, the peer and
 * official answers and a log of calls; a test sets its fields, calls a guard, then reads the
 * result, the log and the session depth. Quick syncs are the steps that can change the fake's
 * chain, by taking the next scripted move. Sessions nest, so several tests compare depth with 0
 * after a guard returns, on error paths too. Answers left unscripted confirm nothing and name no
 * peers.
 */
#include "mining/mining_guards.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <set>

#include "chain/epochs.h"
#include "records/hashing.h"
#include "support/chain_builder.h"

namespace orv::mining {
namespace {

// A chain of `count` blocks whose headers differ by `branch`; the guards only read heights
// and hashes.
chain::ChainState chain_of(size_t count, uint32_t branch = 0) {
  chain::ChainState chain;
  chain.network = "testnet";
  for (size_t i = 0; i < count; ++i) {
    chain::Block block;
    block.header.time = static_cast<uint32_t>(i);
    // Block 0 keeps nonce 0 on each branch, so branches share their first block and part at height
    // 1. With the time set to the height, chain_of(4) repeats the three headers of chain_of(3) and
    // adds one.
    block.header.nonce = i == 0 ? 0 : branch;
    chain.mutable_blocks().push_back(block);
  }
  return chain;
}

std::string hash_at(const chain::ChainState& chain, uint32_t height) {
  return chain::hash32_to_hex(chain::block_header_hash((*chain.blocks)[height].header));
}

// Scripted services: every answer is a field the test sets; a synchronisation run may
// replace the chain. Calls are logged by name.
class FakeServices final : public MiningGuardServices {
 public:
  chain::ChainState chain = chain_of(3);
  // By default the official source confirms nothing; a test can answer for one exact budget and so
  // pin the budget the guard passes.
  std::function<bool(uint64_t budget_ms)> official_ack = [](uint64_t) { return false; };
  PeerTipSample peer_tips;
  std::optional<OfficialTipSample> official_tip;
  std::deque<AgreementSample> agreements;  // taken in order; empty gives an empty sample
  std::optional<std::string> quorum_reason;
  bool writer_busy = false;
  bool pending_relay = false;
  // What each quick sync does to the chain (nothing when it runs out).
  std::deque<std::function<void(chain::ChainState&)>> quick_sync_moves;
  std::vector<std::string> calls;
  // Sessions open now: begin_sync_session raises it and leave_sync_scope lowers it. A value other
  // than 0 after a guard returns means an unbalanced session.
  int depth = 0;
  int max_depth = 0;
  std::vector<std::string> published;
  // The official-target slot.
  std::optional<std::pair<std::string, uint32_t>> slot;  // local tip hash, target
  uint64_t relayed_peers = 2;

  Result<chain::ChainState> read_chain(const config::Config&) override { return chain; }
  Result<PeerTipSample> probe_peer_tips(const config::Config&, uint64_t) override {
    calls.push_back("probe_peer_tips");
    return peer_tips;
  }
  Result<std::optional<OfficialTipSample>> fetch_official_tip(const config::Config&, uint64_t) override {
    calls.push_back("fetch_official_tip");
    return official_tip;
  }
  bool probe_official_seed_tip(const config::Config&, GuardReport&, const chain::ChainState&,
                               uint64_t budget_ms) override {
    calls.push_back("probe_official_seed_tip " + std::to_string(budget_ms));
    return official_ack(budget_ms);
  }
  Result<AgreementSample> probe_peer_agreement(const config::Config&, uint32_t height,
                                               std::string_view, uint64_t peers,
                                               uint32_t budget_ms) override {
    calls.push_back("probe_peer_agreement " + std::to_string(height) + " " + std::to_string(peers) +
                    " " + std::to_string(budget_ms));
    if (agreements.empty()) return AgreementSample{};
    AgreementSample a = agreements.front();
    agreements.pop_front();
    return a;
  }
  std::optional<std::string> check_direct_peer_quorum(const config::Config&, uint32_t,
                                                      const chain::Hash32&, uint64_t) override {
    calls.push_back("check_direct_peer_quorum");
    return quorum_reason;
  }
  Result<bool> begin_sync_session(const config::Config&, GuardReport& report, uint64_t, bool,
                                  std::string_view mode) override {
    calls.push_back("begin " + std::string(mode));
    report.mode = std::string(mode);
    // Only the outermost session can be refused: once depth is above 0, nested begins succeed even
    // with writer_busy set. A refusal leaves depth unchanged, so the caller must not call
    // leave_sync_scope for it.
    if (writer_busy && depth == 0) {
      report.writer_busy = true;
      return false;
    }
    max_depth = std::max(max_depth, ++depth);
    return true;
  }
  void leave_sync_scope() override { --depth; }
  Result<GuardReport> run_sync_coordinator(const config::Config&, uint64_t, std::string_view mode) override {
    calls.push_back("coordinator " + std::string(mode));
    return report_now();
  }
  Result<GuardReport> run_quick_sync(const config::Config&, uint64_t peers, uint64_t) override {
    calls.push_back("quick_sync " + std::to_string(peers));
    GuardReport r;
    // A scripted move counts as one connected block whatever it does to the chain, even nothing.
    // With no moves left the chain stays put and blocks_connected keeps its default, which the
    // workflow takes as a quiet cycle.
    if (!quick_sync_moves.empty()) {
      quick_sync_moves.front()(chain);
      quick_sync_moves.pop_front();
      r.blocks_connected = 1;
    }
    GuardReport now = report_now();
    r.height = now.height;
    r.tip_hash = now.tip_hash;
    return r;
  }
  Result<GuardReport> sync_reanchor_equal_height(const config::Config&, uint64_t) override {
    calls.push_back("reanchor");
    return report_now();
  }
  // The three official strategies, suffix, tail and snapshot, fail here, so a workflow that tries
  // them has to go on to its next means; the log shows which were reached.
  Result<GuardReport> sync_official_suffix_strong(const config::Config&, uint64_t) override {
    calls.push_back("suffix");
    return Error("no suffix");
  }
  Result<GuardReport> sync_official_http_tail(const config::Config&, uint64_t) override {
    calls.push_back("tail");
    return Error("no tail");
  }
  Result<GuardReport> sync_official_http_snapshot(const config::Config&, uint64_t) override {
    calls.push_back("snapshot");
    return Error("no snapshot");
  }
  // The target is only logged and the chain is left where it was, so a caller still finds itself
  // below the target afterwards.
  Result<GuardReport> sync_direct_force_anchor(const config::Config&, uint32_t target, uint64_t) override {
    calls.push_back("force_anchor " + std::to_string(target));
    return report_now();
  }
  bool accept_official_target(std::string_view, const chain::ChainState& c, uint32_t height) override {
    // A recorded target counts only for the tip it was recorded at, for heights above that tip and
    // up to the target. With 612 on record at tip #100, 612 passes and 613 does not; once the tip
    // moves, the record no longer applies.
    return slot && height > chain::chain_tip_height(c) && slot->first == tip_hash_text(c) &&
           slot->second >= height;
  }
  void note_official_target_height(std::string_view, const chain::ChainState& c, uint32_t height) override {
    slot = {tip_hash_text(c), height};
  }
  void publish_network_tip(std::string_view, const chain::ChainState& c) override {
    published.push_back(tip_hash_text(c));
  }
  bool pending_relay_matches_tip(const config::Config&, const chain::ChainState&) override {
    return pending_relay;
  }
  Result<uint64_t> relay_transactions_to_peers(const config::Config&, std::vector<chain::Transaction> txs,
                                               uint64_t limit, uint64_t peers) override {
    calls.push_back("relay " + std::to_string(txs.size()) + " " + std::to_string(limit) + " " +
                    std::to_string(peers));
    return relayed_peers;
  }
  std::vector<chain::Transaction> select_relay_transactions(const config::Config&,
                                                            const std::vector<chain::Transaction>& txs,
                                                            uint64_t) override {
    return txs;
  }
  void pause(std::chrono::milliseconds) override { calls.push_back("pause"); }

  // Matches by prefix, so a short name such as begin covers each mode, while a longer text also
  // pins the arguments.
  bool called(std::string_view prefix) const {
    for (const std::string& c : calls)
      if (c.rfind(prefix, 0) == 0) return true;
    return false;
  }
  int count(std::string_view prefix) const {
    int n = 0;
    for (const std::string& c : calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  GuardReport report_now() const {
    GuardReport r;
    r.height = chain::chain_tip_height(chain);
    r.tip_hash = tip_hash_text(chain);
    return r;
  }
};

// Starts from the regtest test configuration and changes the network name. The outbound limit of 8
// comes back as the peer count in logged probes and relays.
config::Config config_for(std::string network, bool p2p = true) {
  config::Config config = test::regtest_test_config();
  config.network.name = std::move(network);
  config.p2p.enabled = p2p;
  config.p2p.max_outbound_peers = 8;
  return config;
}

std::string error_of(const Result<GuardReport>& r) { return r.ok() ? "" : r.error().full_text(); }

TEST(MiningGuards, RegtestAndP2pOffAskNobody) {
  for (const auto& config : {config_for("regtest"), config_for("regtest-lan"), config_for("testnet", false)}) {
    FakeServices s;
    const chain::Hash32 tip = chain::chain_tip_hash(s.chain);
    auto safety = guard_mining_safety(config, s);
    ASSERT_TRUE(safety.ok()) << error_of(safety);
    EXPECT_EQ(safety->height, 2u);
    EXPECT_EQ(safety->tip_hash, hash_at(s.chain, 2));
    EXPECT_TRUE(guard_mining_candidate_parent(config, 2, tip, s).ok());
    EXPECT_TRUE(guard_mining_submit(config, 1, tip, s).ok());  // never looks at the parent
    // The candidate guard compares the parent with the tip even here: block 1 is on the chain, but
    // it is not the tip, so the candidate is stale.
    EXPECT_EQ(error_of(guard_mining_candidate_parent(config, 1, chain::block_header_hash((*s.chain.blocks)[1].header), s)),
              "mining candidate stale before submit: local tip is #2 " + hash_at(s.chain, 2) +
                  ", candidate parent is #1 " + hash_at(s.chain, 1));
    // The message is evaluated on failure only, so front() is not called on an empty log.
    EXPECT_TRUE(s.calls.empty()) << s.calls.front();
    EXPECT_EQ(relay_mempool_to_peers(config_for("testnet", false), s).value(), 0u);
  }
}

TEST(MiningGuards, BusyWriterPausesBothGuards) {
  FakeServices s;
  s.writer_busy = true;
  const auto config = config_for("testnet");
  EXPECT_EQ(error_of(guard_mining_safety(config, s)), "mining paused: canonical sync writer is busy");
  EXPECT_EQ(error_of(guard_mining_candidate_parent(config, 2, chain::chain_tip_hash(s.chain), s)),
            "mining candidate paused: canonical sync writer is busy");
  // The refused session was not opened, so the guard must not leave it; an extra leave would make
  // depth -1.
  EXPECT_EQ(s.depth, 0);
  EXPECT_FALSE(s.called("coordinator"));
}

TEST(MiningGuards, OfficialConfirmationPassesWithoutTheWriter) {
  FakeServices s;
  // Answers yes to a budget of 320 alone, so a pass shows that the guard probes with exactly that
  // budget.
  s.official_ack = [](uint64_t budget) { return budget == 320; };
  auto r = guard_mining_safety(config_for("testnet"), s);
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(r->peers_contacted, 1u);
  EXPECT_FALSE(s.called("begin"));
}

TEST(MiningGuards, Hf98GreenLightAtGap512ButNot513) {
  // The limit is inclusive. The tip is #100, so gap 512 puts the peer at 612 and passes, while 613
  // pauses.
  for (uint32_t gap : {512u, 513u}) {
    FakeServices s;
    s.chain = chain_of(101);
    s.peer_tips = {1, 100 + gap, "far"};
    testing::internal::CaptureStderr();
    auto r = guard_mining_safety(config_for("testnet"), s);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.depth, 0);
    if (gap == 512) {
      ASSERT_TRUE(r.ok()) << error_of(r);
      EXPECT_EQ(err,
                "HF98 liveness recovery: green-light local validated #100 while reported #612 "
                "remains uncatchable (gap 512, best_direct 0, contacted 0, context "
                "mining-greenlight-official-ahead).\n");
      EXPECT_EQ(r->best_peer_height, 100u);
      // Recorded for this tip: the next guard no longer runs the catch-up for that target.
      EXPECT_TRUE(s.accept_official_target("testnet", s.chain, 612));
    } else {
      EXPECT_EQ(error_of(r),
                "mining paused: reachable chain height 613 is 513 block(s) ahead of local height "
                "100; detached catch-up remains active");
      EXPECT_EQ(err, "");
    }
  }
  // A direct peer disagreeing at the local tip withholds the green light.
  FakeServices s;
  s.chain = chain_of(101);
  // A gap of 200 is well under 512, so the pause comes from the disagreement in the agreement
  // sample below, not from the distance.
  s.peer_tips = {1, 300, "far"};
  s.agreements = {AgreementSample{1, 0, {"other"}}};
  EXPECT_EQ(error_of(guard_mining_safety(config_for("testnet"), s)),
            "mining paused: reachable chain height 300 is 200 block(s) ahead of local height 100; "
            "detached catch-up remains active");
}

TEST(MiningGuards, Hf126TieAtTheLocalHeight) {
  FakeServices s;
  // The sample reads as peers contacted, height, tip hash: two peers at our height 2 with another
  // hash, which is a tie and not a chain ahead.
  s.peer_tips = {2, 2, "competing"};
  GuardReport report;
  chain::ChainState chain = s.chain;
  testing::internal::CaptureStderr();
  auto tie = check_reachable_chain_height(config_for("mainnet"), report, chain, 12000, s);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tie.ok());
  EXPECT_TRUE(*tie);
  EXPECT_EQ(err, "HF126 equal-height PoW tie at #2: local=" + hash_at(chain, 2) +
                     " observed=competing; continuing on the active validated tip until cumulative "
                     "work or verified re-anchor resolves it\n");
  EXPECT_EQ(report.peers_contacted, 2u);
  EXPECT_EQ(s.published.size(), 1u);

  // The tip still waiting for delivery and a mainnet peer below it on our branch: paused.
  FakeServices p;
  p.pending_relay = true;
  // The peer's hash equals our own block 1, so it is behind on the same branch and not a rival.
  // The pause then comes from the tip that waits for acknowledgement.
  p.peer_tips = {1, 1, hash_at(p.chain, 1)};
  GuardReport r2;
  chain::ChainState c2 = p.chain;
  auto paused = check_reachable_chain_height(config_for("mainnet"), r2, c2, 12000, p);
  EXPECT_EQ(paused.ok() ? "" : paused.error().full_text(),
            "mining paused: valid local tip #2 " + hash_at(c2, 2) +
                " is awaiting explicit peer acknowledgement; HF125 automatic block-delivery retry "
                "is active");
}

TEST(MiningGuards, MainnetBelowTheCheckpointPausesNamingIt) {
  FakeServices s;
  // The peer agrees with the local tip, so neither height nor hash gives a reason to pause; what
  // remains is tip #2 lying below checkpoint #10367.
  s.peer_tips = {1, 2, hash_at(s.chain, 2)};
  s.official_ack = [](uint64_t budget) { return budget == 700; };
  auto r = guard_mining_safety(config_for("mainnet"), s);
  EXPECT_EQ(error_of(r), "mining paused: catching up to mainnet checkpoint #10367 (" +
                             std::string(chain::kForkSafetyCheckpointHash) +
                             "). Current height #2. ORV Rure will keep syncing automatically; only "
                             "use chain-only repair if this does not progress.");
  EXPECT_TRUE(s.called("begin direct-height-workflow"));
  // The workflow is sent to the checkpoint height. The fake anchor moves nothing, so the tip is
  // still #2 and the guard pauses.
  EXPECT_TRUE(s.called("force_anchor 10367"));
  EXPECT_EQ(s.depth, 0);
  EXPECT_EQ(s.max_depth, 3);  // guard, workflow, converged scope
}

TEST(MiningGuards, SafetyGuardPausesOnDisagreementOutsideMainnet) {
  FakeServices s;
  s.peer_tips = {1, 2, hash_at(s.chain, 2)};
  // The sample reads as peers contacted, best direct height, differing hashes. Here two peers
  // answer with other hashes at our height.
  s.agreements = {AgreementSample{2, 0, {"x1", "x2"}}};
  EXPECT_EQ(error_of(guard_mining_safety(config_for("testnet"), s)),
            "mining paused: direct peer(s) report a different hash at local height #2: x1, x2. Do "
            "not mine until branches converge.");
  FakeServices ahead;
  ahead.peer_tips = {1, 2, hash_at(ahead.chain, 2)};
  ahead.agreements = {AgreementSample{2, 5, {}}};
  EXPECT_EQ(error_of(guard_mining_safety(config_for("testnet"), ahead)),
            "mining paused: direct peer height 5 is ahead of local height 2. HF98 catch-up will "
            "refresh before hashing.");
  FakeServices none;
  EXPECT_EQ(error_of(guard_mining_safety(config_for("testnet"), none)),
            "mining paused: no official/direct TCP seed reachable. Keep ORV Rure open; it will keep "
            "discovering seeds and retrying.");
}

TEST(MiningGuards, CandidateGuardStaleAndAdvancedTexts) {
  const auto config = config_for("testnet");
  FakeServices s;
  s.peer_tips = {1, 2, hash_at(s.chain, 2)};
  // The parent is a real block of the chain but one under the tip. With peers to ask, the
  // staleness is found after the sync step, hence a text that differs from the regtest one.
  const chain::Hash32 below = chain::block_header_hash((*s.chain.blocks)[1].header);
  EXPECT_EQ(error_of(guard_mining_candidate_parent(config, 1, below, s)),
            "mining candidate stale after sync: local tip is #2 " + hash_at(s.chain, 2) +
                ", candidate parent is #1 " + hash_at(s.chain, 1) + ". Rebuilding from fresh tip.");
  EXPECT_EQ(s.depth, 0);

  // A peer one block above the parent: the 14-cycle workflow runs and the chain moves.
  FakeServices moved;
  moved.peer_tips = {1, 2, hash_at(moved.chain, 2)};
  moved.agreements = {AgreementSample{1, 3, {}}};
  const chain::Hash32 parent = chain::chain_tip_hash(moved.chain);
  moved.quick_sync_moves.push_back([](chain::ChainState&) {});  // the guard's own quick sync
  // The next quick sync brings block 3. Blocks 0 to 2 are unchanged, so the old parent is still on
  // the chain; it is discarded because it is no longer the tip.
  moved.quick_sync_moves.push_back([](chain::ChainState& c) { c = chain_of(4); });
  const chain::ChainState after = chain_of(4);
  EXPECT_EQ(error_of(guard_mining_candidate_parent(config, 2, parent, moved)),
            "network advanced to #3 " + hash_at(after, 3) + "; candidate parent #2 " +
                chain::hash32_to_hex(parent) + " was discarded. Rebuilding from synced canonical tip.");
  EXPECT_TRUE(moved.called("begin direct-height-workflow"));
  EXPECT_EQ(moved.depth, 0);

  // The same with a green light already on record for this tip: no workflow, it passes.
  FakeServices green;
  green.peer_tips = {1, 2, hash_at(green.chain, 2)};
  green.agreements = {AgreementSample{1, 3, {}}};
  // Without this record the sample above would start the workflow, as in the previous case; the
  // record covers height 3 at this exact tip hash.
  green.note_official_target_height("testnet", green.chain, 3);
  auto ok = guard_mining_candidate_parent(config, 2, chain::chain_tip_hash(green.chain), green);
  ASSERT_TRUE(ok.ok()) << error_of(ok);
  EXPECT_FALSE(green.called("begin direct-height-workflow"));

  FakeServices split;
  split.peer_tips = {1, 2, hash_at(split.chain, 2)};
  split.agreements = {AgreementSample{2, 0, {"other"}}};
  EXPECT_EQ(error_of(guard_mining_candidate_parent(config, 2, chain::chain_tip_hash(split.chain), split)),
            "mining paused: direct peer(s) disagree at candidate parent #2: other. Candidate "
            "discarded; sync/repair first.");
}

TEST(MiningGuards, SubmitGuardTexts) {
  const auto config = config_for("testnet");
  FakeServices s;
  const chain::Hash32 tip = chain::chain_tip_hash(s.chain);
  s.quorum_reason = "direct peer quorum disagrees at candidate parent #2";
  EXPECT_EQ(error_of(guard_mining_submit(config, 2, tip, s)),
            "mining submit paused by fast canonical guard: direct peer quorum disagrees at "
            "candidate parent #2");
  EXPECT_FALSE(s.called("probe_peer_agreement"));

  // The tip hash computed from s holds for the other fakes too, since each starts from the same
  // chain_of(3). Here height 1 paired with the tip's hash is stale, and the text prints the pair
  // as it was passed.
  FakeServices stale;
  EXPECT_EQ(error_of(guard_mining_submit(config, 1, tip, stale)),
            "mining submit stale: local tip is #2 " + hash_at(stale.chain, 2) +
                ", candidate parent is #1 " + chain::hash32_to_hex(tip));

  const std::pair<AgreementSample, std::string> cases[] = {
      {{1, 0, {"h1"}}, "mining submit paused: direct peer(s) disagree at candidate parent #2: h1"},
      {{1, 4, {}}, "mining submit paused: direct peer height 4 is ahead of candidate parent #2"},
      {{3, 0, {}}, ""},
  };
  for (const auto& [agreement, expected] : cases) {
    FakeServices f;
    f.agreements = {agreement};
    auto r = guard_mining_submit(config, 2, tip, f);
    EXPECT_EQ(error_of(r), expected);
    if (r.ok()) EXPECT_EQ(r->peers_contacted, 3u);
    // Parent height 2, the outbound limit of 8 and a budget of 360. No writer session is opened,
    // whether the submission passes or is refused.
    EXPECT_TRUE(f.called("probe_peer_agreement 2 8 360"));
    EXPECT_FALSE(f.called("begin"));
  }
  // On mainnet a disagreement alone does not refuse the submission.
  FakeServices main;
  main.agreements = {AgreementSample{1, 0, {"h1"}}};
  EXPECT_TRUE(guard_mining_submit(config_for("mainnet"), 2, tip, main).ok());
}

TEST(DirectHeightWorkflow, CyclesUntilTwoQuietOnesThenAnchorsWhenBelow) {
  FakeServices quiet;
  auto r = run_direct_height_workflow(config_for("regtest"), 2, 8, quiet);
  ASSERT_TRUE(r.ok()) << error_of(r);
  // Two of the eight allowed cycles run: neither connects a block, and two quiet ones end the
  // loop. The tip is already at target 2, so no anchor is forced.
  EXPECT_EQ(quiet.count("quick_sync"), 2);
  EXPECT_FALSE(quiet.called("suffix"));  // no official catch-up outside mainnet and testnet
  EXPECT_FALSE(quiet.called("force_anchor"));
  EXPECT_EQ(quiet.depth, 0);

  FakeServices moving;
  // Six moves are scripted but the limit is 5 cycles. The tip goes 3, 4, 5, 6, 7, with a pause
  // between cycles and so 4 pauses. Height 7 is still below 20, so the anchor is tried.
  for (size_t n = 4; n < 10; ++n)
    moving.quick_sync_moves.push_back([n](chain::ChainState& c) { c = chain_of(n); });
  r = run_direct_height_workflow(config_for("regtest"), 20, 5, moving);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(moving.count("quick_sync"), 5);
  EXPECT_EQ(moving.count("pause"), 4);
  EXPECT_TRUE(moving.called("force_anchor 20"));
  EXPECT_EQ(r->blocks_connected, 5u);
  EXPECT_EQ(r->height, 7u);

  // Testnet tries the official strategies first; a reference ahead brings the tail and the
  // snapshot after the failed tail.
  FakeServices official;
  // The reference at height 9 is above tip #2, so the failed suffix is followed by the tail and
  // then the snapshot; their errors do not fail the workflow.
  official.official_tip = OfficialTipSample{9, "ref"};
  ASSERT_TRUE(run_direct_height_workflow(config_for("testnet"), 2, 2, official).ok());
  EXPECT_TRUE(official.called("suffix"));
  EXPECT_TRUE(official.called("tail"));
  EXPECT_TRUE(official.called("snapshot"));

  FakeServices busy;
  busy.writer_busy = true;
  r = run_direct_height_workflow(config_for("regtest"), 2, 8, busy);
  // A busy writer is no error here: the result is ok with writer_busy set, so callers must test
  // the flag.
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->writer_busy);
  EXPECT_FALSE(busy.called("quick_sync"));
}

TEST(RelayMempool, TransactionsTimesPeers) {
  FakeServices s;
  EXPECT_EQ(relay_mempool_to_peers(config_for("regtest"), s).value(), 0u);
  EXPECT_FALSE(s.called("relay"));  // empty mempool: nobody contacted
  s.chain.mutable_mempool().resize(3);
  // Three transactions times the two peers the fake reports as reached gives 6. Regtest does
  // relay, although the guards ask no peers there.
  EXPECT_EQ(relay_mempool_to_peers(config_for("regtest"), s).value(), 6u);
  EXPECT_TRUE(s.called("relay 3 512 8"));
}

}  // namespace
}  // namespace orv::mining
