/*
 * Checks peer tip probing at two levels: tallying, sorting and summarizing hand-made answers, then
 * real probes over loopback TCP. The peers there are TxReceivers that answer a version message
 * with one copied from the fixture's template, varying only node id, height and tip hash. The
 * config's bootnodes serve as direct targets, while extra voters come from the candidate source a
 * test installs with use_sources. The probe slot counter is shared beyond a single call, so a test
 * that fills it has to give the slots back.
 */
#include "p2p/relay/tip_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "chain/genesis.h"
#include "p2p/peers/peer_targets.h"
#include "p2p/session/local_version.h"
#include "p2p/tx_receiver.h"
#include "storage/data_dir_fixture.h"
#include "support/chain_builder.h"
#include "util/environment.h"

namespace orv::p2p {
namespace {

using namespace std::chrono_literals;
using storage::testing::TempDir;
using test::TxReceiver;

// The answers of the tally test all keep the default address, so only the node id can tell one
// voter from another.
PeerVersionProbe answer(std::string id, uint32_t height, std::string hash, std::string address = "a:1") {
  PeerVersionProbe p;
  p.address = std::move(address);
  p.version.node_id = std::move(id);
  p.version.height = height;
  p.version.tip_hash = std::move(hash);
  return p;
}

// Takes a copy and sorts it, so that a comparison does not depend on the order in which the tally
// lists hashes.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(TallyPeerTipVotes, CountsEachNodeOnceAgainstTheLocalTip) {
  const uint32_t local = 100;
  const std::vector<PeerVersionProbe> answers = {
      answer("n1", local + 1, "X"),
      answer("n2", local + 1, "X"),
      answer("n3", local + 5, "Y"),
      answer("n1", local + 9, "Z"),   // a second address of n1: dropped
      answer(" ", local + 9, "Z"),    // no identity: dropped
      answer("n4", local, "L"),       // agrees
      answer("n5", local, "C1"),      // one vote
      answer("n6", local, "C2"),      // two votes
      answer("n7", local, "C2"),
      answer("n8", local - 3, "old"), // below: responding only
      answer("n9", 0, "H"),           // no tip
      answer("n10", local + 2, "  "), // blank hash
  };
  // Twelve answers leave eight responders: the second n1, the blank id, n9 without a tip and n10
  // with a blank hash fall out.
  const PeerTipVotes v = tally_peer_tip_votes(local, "L", answers);
  EXPECT_EQ(v.responding, 8u);
  EXPECT_EQ(v.agreeing, 1u);
  // n1 and n2 both stand at 101, which confirms it; n3 is alone at 105 and raises only the
  // maximum.
  EXPECT_EQ(v.confirmed_ahead_height, local + 1);
  EXPECT_EQ(v.max_ahead_height, local + 5);
  EXPECT_EQ(sorted(v.conflicting_hashes), (std::vector<std::string>{"C1", "C2"}));
  // n6 and n7 share C2, while C1 has n5 alone. The hash of n8 is no conflict, since n8 is below
  // the local height.
  EXPECT_EQ(v.confirmed_conflicts, (std::vector<std::string>{"C2"}));

  // The agreement view: mainnet needs two voices, other networks take one.
  const PeerAgreement main = agreement_from_votes("mainnet", v);
  EXPECT_EQ(main.responded, 8u);
  EXPECT_EQ(main.height, local + 1);
  EXPECT_EQ(main.disagreeing_hashes, (std::vector<std::string>{"C2"}));
  const PeerAgreement test = agreement_from_votes("testnet", v);
  // Testnet takes the lone 105 of n3 and the single vote for C1, both of which mainnet left out
  // above.
  EXPECT_EQ(test.height, local + 5);
  EXPECT_EQ(sorted(test.disagreeing_hashes), (std::vector<std::string>{"C1", "C2"}));

  // One voice ahead confirms nothing: the confirmed height stays 0, not the local 100, and the
  // mainnet view therefore reports 0 too.
  const PeerTipVotes single = tally_peer_tip_votes(local, "L", {answer("n1", local + 1, "X")});
  EXPECT_EQ(single.confirmed_ahead_height, 0u);
  EXPECT_EQ(single.max_ahead_height, local + 1);
  EXPECT_EQ(agreement_from_votes("mainnet", single).height, 0u);
}

TEST(PeerTipProbes, SortAndSummary) {
  const auto probe = [](std::string address, uint32_t height, uint64_t ms, std::string id,
                        std::string hash = "h") {
    // Height 0 stands for a failed probe, so the hash is dropped with it, as for refused:1.
    return PeerTipProbe{ms, std::move(address), height ? std::move(hash) : "", height,
                        std::move(id)};
  };
  std::vector<PeerTipProbe> probes = {
      probe("refused:1", 0, 1, ""),      probe("b:1", 7, 30, "nb"), probe("a:1", 7, 30, "na"),
      probe("fast:1", 7, 5, "nf", "hf"), probe("high:1", 9, 90, ""), probe("low:1", 3, 1, "nl"),
  };
  // Greatest height first, then the quickest answer: at height 7, fast:1 with 5 ms precedes the
  // two with 30 ms. Their tie goes to a:1 although b:1 came first in the input. The quick refusal
  // still sorts last, because height 0 outweighs its 1 ms.
  sort_peer_tip_probes(probes);
  std::vector<std::string> order;
  for (const PeerTipProbe& p : probes) order.push_back(p.address);
  EXPECT_EQ(order, (std::vector<std::string>{"high:1", "fast:1", "a:1", "b:1", "low:1", "refused:1"}));
  // high:1 has no node id: not reachable, not a candidate; fast:1 is the first at height 7.
  EXPECT_EQ(summarize_peer_tips(probes), (PeerTipSummary{4, 7, "hf"}));
  EXPECT_EQ(summarize_peer_tips({}), PeerTipSummary{});
}

TEST(PeerTipProbes, TargetsAreTheSeedsFirstThenTheBootnodes) {
  // With four bootnodes the probe must still reach the official seeds: they come first.
  config::Config config;
  config.network.name = "mainnet";
  config.p2p.bind = "127.0.0.1:17444";
  config.p2p.public_probe_addr = "";
  config.p2p.bootnodes = {"10.0.0.1:1", "tcp://10.0.0.2:1", "10.0.0.3:1", "10.0.0.4:1"};
  const std::vector<std::string> targets = tip_probe_sources().peer_targets(config);
  EXPECT_EQ(targets, collect_peer_targets(config));
  // Stops the test here if the list is short, since the range below reads four elements from its
  // start.
  ASSERT_GE(targets.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(targets.begin(), targets.begin() + 4),
            (std::vector<std::string>{"eu.mainnet.seed.orvex.org:17444", "asia.mainnet.seed.orvex.org:17444",
                                      "mainnet.seed.orvex.org:17444", "10.0.0.1:1"}));
}

// Gives each test a prober's config and a version template built on a data directory of its own.
// Tests that never call use_sources run with the default sources.
class TipProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = test::delivery_test_config(ours_.path());
    peer_template_ = version_for(theirs_);
  }
  // The probes' sources for the rest of the test.
  void use_sources(TipProbeSources sources) {
    // The earlier override ends before the next one starts, so a test may call this repeatedly
    // without nesting scopes. Sources that capture a test's locals by reference must not be called
    // after the test body returns, because env_ is a fixture member and outlives it.
    env_.reset();
    env_.emplace([&](Environment& e) {
      e.tip_probe_sources = std::make_shared<const TipProbeSources>(std::move(sources));
    });
  }
  std::optional<ScopedEnvironment> env_;

  // Builds the message from a real genesis chain on the same test configuration, so the fields
  // that peer() leaves alone match what the prober's own chain would give.
  static VersionMessage version_for(const TempDir& dir) {
    config::Config config = test::delivery_test_config(dir.path());
    auto chain = chain::new_chain_from_genesis(config);
    auto v = build_version_message(config, *chain, "node");
    EXPECT_TRUE(v.ok()) << v.error().full_text();
    return *v;
  }
  // A peer that answers our Version with its own.
  std::unique_ptr<TxReceiver> peer(std::string node_id, uint32_t height, std::string hash) {
    VersionMessage v = peer_template_;
    v.node_id = std::move(node_id);
    v.height = height;
    v.tip_hash = std::move(hash);
    // The handler owns its copy of the message, since the receiver's thread calls it long after
    // this function has returned. Any message other than a version gets no answer. The receiver
    // lives on the heap because its thread holds a pointer to it, so it must not move.
    return std::make_unique<TxReceiver>([v](const WireMessage& m) -> std::vector<WireMessage> {
      if (std::holds_alternative<VersionMessage>(m)) return {v};
      return {};
    });
  }
  // Port 0 lets the system choose a free port. With the listener gone, a dial to it should be
  // refused rather than wait for a timeout.
  static std::string refused_address() {
    auto listener = platform::TcpListener::bind(*platform::SocketAddress::parse("127.0.0.1:0"));
    return listener->local_address()->to_string();  // closed when the listener goes
  }

  TempDir ours_, theirs_;
  config::Config config_;
  VersionMessage peer_template_;
};

TEST_F(TipProbeTest, TargetProbeListsFailuresAndCountsOneSourcePerNodeId) {
  auto first = peer("same-node-0000000", 5, "aa");
  auto second = peer("same-node-0000000", 5, "aa");
  auto anon = peer("", 6, "bb");
  const std::string refused = refused_address();
  // The first two share a node id, and the one listed earlier is the entry expected to survive.
  // The second carries a scheme prefix that the log line below must not show.
  config_.p2p.bootnodes = {first->address(), "tcp://" + second->address(), refused, anon->address()};

  testing::internal::CaptureStderr();
  const std::vector<PeerTipProbe> probes = probe_peers_in_parallel(config_, 20000);
  const std::string err = testing::internal::GetCapturedStderr();

  // Four targets give three entries: the shared node id merges two, and the refused address stays
  // listed as a failure with height 0 and no hash.
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_EQ(probes[0].address, anon->address());  // height 6 first
  EXPECT_EQ(probes[1].address, first->address());
  EXPECT_EQ(probes[1].node_id, "same-node-0000000");
  EXPECT_EQ(probes[2].address, refused);
  EXPECT_EQ(probes[2].height, 0u);
  EXPECT_EQ(probes[2].tip_hash, "");
  EXPECT_EQ(err, "HF128 seed identity dedupe: " + first->address() + " and " + second->address() +
                     " report the same node_id same-node-0000000; counting one independent source\n");

  // Two peers without node ids stay two entries; neither is reachable.
  auto anon2 = peer("", 4, "cc");
  config_.p2p.bootnodes = {anon->address(), anon2->address()};
  EXPECT_EQ(probe_peers_in_parallel(config_, 20000).size(), 2u);
  EXPECT_EQ(probe_peer_tips(config_, 20000), PeerTipSummary{});

  config_.p2p.bootnodes = {first->address(), refused};
  // The refused address is listed by the probe but not counted here: one reachable peer, at height
  // 5.
  EXPECT_EQ(probe_peer_tips(config_, 20000), (PeerTipSummary{1, 5, "aa"}));
}

TEST_F(TipProbeTest, ExtraCandidatesSkipTargetsAndVoteInTheScopedRun) {
  auto target = peer("target-node-00001", 9, "tt");
  auto x1 = peer("extra-node-000001", 3, "X");
  auto x2 = peer("extra-node-000002", 3, "X");
  auto y = peer("extra-node-000003", 7, "Y");
  auto dup = peer("extra-node-000003", 7, "Y");
  config_.p2p.bootnodes = {target->address()};
  TipProbeSources sources;
  // The first candidate is the bootnode again, written with a scheme, so skipping it takes more
  // than comparing the raw strings.
  sources.dial_candidates = [&](const config::Config&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"tcp://" + target->address(), x1->address(), x2->address(),
                                    y->address(), dup->address()};
  };
  sources.official_tip = [](std::string_view network, uint64_t) -> Result<std::optional<ObservedTip>> {
    EXPECT_EQ(network, "regtest");
    return std::optional<ObservedTip>(ObservedTip{11, "official"});
  };
  use_sources(sources);

  // dup is still in this list: candidates are filtered by address, and its node id becomes known
  // only once it is dialled.
  EXPECT_EQ(extra_dial_candidates(config_),
            (std::vector<std::string>{x1->address(), x2->address(), y->address(), dup->address()}));
  // Four are dialled and three are kept, because y and dup report one node id.
  EXPECT_EQ(probe_extra_peer_versions(config_, std::chrono::steady_clock::now() + 20s).size(), 3u);

  const TipEvidence evidence = run_peer_tasks_scoped(config_, 2, "local", 20000);
  ASSERT_TRUE(evidence.official_tip);
  EXPECT_EQ(evidence.official_tip->height, 11u);
  ASSERT_TRUE(evidence.direct_tips);
  // The direct target is reported here and not among the votes, so its height 9 does not reach the
  // maximum of 7 below.
  EXPECT_EQ(*evidence.direct_tips, (PeerTipSummary{1, 9, "tt"}));
  EXPECT_EQ(evidence.votes.responding, 3u);
  // Against local height 2, x1 and x2 agree on 3 and confirm it; y is alone at 7.
  EXPECT_EQ(evidence.votes.confirmed_ahead_height, 3u);
  EXPECT_EQ(evidence.votes.max_ahead_height, 7u);

  auto agreement = probe_peer_agreement(config_, 3, "X", 16, 20000);
  ASSERT_TRUE(agreement.ok()) << agreement.error().full_text();
  EXPECT_EQ(agreement->responded, 4u);  // the target, x1, x2 and y (dup counted once)
  // Here the target votes as well, and one voice is enough outside mainnet, so its 9 wins. x1 and
  // x2 hold our own hash at height 3, which leaves no disagreement.
  EXPECT_EQ(agreement->height, 9u);
  EXPECT_TRUE(agreement->disagreeing_hashes.empty());
  // Only the first `peer_count` candidates take part.
  auto first_two = probe_peer_agreement(config_, 3, "X", 2, 20000);
  ASSERT_TRUE(first_two.ok());
  EXPECT_EQ(first_two->responded, 2u);
}

TEST_F(TipProbeTest, NoFreeSlotOrNoTimeMeansNobodyIsAsked) {
  auto target = peer("target-node-00001", 9, "tt");
  auto extra = peer("extra-node-000001", 3, "X");
  config_.p2p.bootnodes = {target->address()};
  TipProbeSources sources;
  sources.dial_candidates = [&](const config::Config&) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{extra->address()};
  };
  use_sources(sources);

  const uint32_t before = peer_probe_slots().load();
  // Adding the whole limit to whatever is in use leaves no free slot, whatever the count was
  // before.
  peer_probe_slots().fetch_add(kProbeSlotLimit);  // 32 probes running elsewhere
  EXPECT_TRUE(probe_peers_in_parallel(config_, 20000).empty());
  EXPECT_TRUE(probe_extra_peer_versions(config_, std::chrono::steady_clock::now() + 20s).empty());
  const TipEvidence evidence = run_peer_tasks_scoped(config_, 2, "local", 20000);
  EXPECT_EQ(evidence.votes.responding, 0u);
  // The summary has to be present but empty: an unset optional would not compare equal to a
  // default summary.
  EXPECT_EQ(evidence.direct_tips, PeerTipSummary{});
  auto agreement = probe_peer_agreement(config_, 2, "local", 8, 20000);
  ASSERT_TRUE(agreement.ok());
  EXPECT_EQ(agreement->responded, 0u);
  peer_probe_slots().fetch_sub(kProbeSlotLimit);
  // The turned-away probes must neither keep a slot nor release one they did not take.
  EXPECT_EQ(peer_probe_slots().load(), before);
  // Nobody was dialled at all, so the slot check comes before the connection.
  EXPECT_EQ(target->connections() + extra->connections(), 0);

  {
    // A cancelled caller starts nothing either.
    CancelToken token;
    token.set();
    OperationContext cancelled;
    cancelled.first_cancel_token = token;
    // The slots are free again by now, so an empty result can only come from the cancelled
    // context. The braces end the scope before the last case.
    OperationScope scope(cancelled);
    EXPECT_TRUE(probe_peers_in_parallel(config_, 20000).empty());
    EXPECT_EQ(target->connections(), 0);
  }

  // No candidates at all: an empty agreement, not an error.
  use_sources({});
  // Neither direct targets nor extra candidates remain.
  config_.p2p.bootnodes.clear();
  auto none = probe_peer_agreement(config_, 2, "local", 8, 200);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->responded, 0u);
}

}  // namespace
}  // namespace orv::p2p
