/*
 * Tests the check that runs before a transaction is created: the local tip is compared with what
 * the official source and direct peers report, and a tip that is not acknowledged leads to one
 * sync and a second look, after which creation goes ahead or is refused. FakeNetwork stands in for
 * the network: a test queues answers, calls the guard, then reads the result and the counters. The
 * sync itself changes nothing here; its effect is played by queuing a longer chain for the next
 * read_chain.
 */
#include "wallet/tx_guard.h"

#include <gtest/gtest.h>

#include <deque>

#include "chain/genesis.h"
#include "support/chain_builder.h"

namespace orv::wallet {
namespace {

// Sources that answer from scripts; every call is counted.
class FakeNetwork : public TxGuardNetwork {
 public:
  std::deque<chain::ChainState> chains;  // read_chain takes the front; the last one stays
  // One entry is used up per probe, so the first entry serves the look before a repair and the
  // second the look after it.
  std::deque<Result<PeerTipSample>> peer_tips;
  std::deque<Result<std::optional<OfficialTipSample>>> official_tips;
  std::vector<QuorumAnswer> quorum;
  bool writer_free = true;
  // These add up over the life of the fixture, so a test that calls the guard twice sees the sum.
  int probes = 0, quorum_probes = 0, syncs = 0, leaves = 0, publishes = 0;

  Result<chain::ChainState> read_chain(const config::Config&) override {
    // Copied before the pop, which would destroy the element. The queue must hold at least one
    // chain, since front() on an empty deque is undefined.
    chain::ChainState c = chains.front();
    if (chains.size() > 1) chains.pop_front();
    return c;
  }
  Result<PeerTipSample> probe_peer_tips(const config::Config&, std::chrono::milliseconds) override {
    ++probes;
    // The fallback is spelled out as a full Result because take deduces T from both arguments and
    // they must agree.
    return take(peer_tips, Result<PeerTipSample>(Error("no peers")));
  }
  Result<std::optional<OfficialTipSample>> fetch_official_tip(const config::Config&,
                                                              std::chrono::milliseconds) override {
    // An empty queue gives a successful result without a sample, which differs from the error the
    // peer probe falls back to.
    return take(official_tips, Result<std::optional<OfficialTipSample>>(std::nullopt));
  }
  std::vector<QuorumAnswer> probe_peer_target_set(const config::Config&, MonotonicInstant) override {
    ++quorum_probes;
    // Not consumed, so the looks before and after a repair see the same answers.
    return quorum;
  }
  Result<bool> begin_sync_session(const config::Config&, std::chrono::milliseconds,
                                  std::string_view mode) override {
    EXPECT_EQ(mode, "transaction-repair-workflow");
    // False is a successful answer meaning that another writer holds the sync, not an error.
    return writer_free;
  }
  Result<GuardSyncReport> sync_within_budget(const config::Config&, std::chrono::milliseconds) override {
    ++syncs;
    return GuardSyncReport{};
  }
  void leave_sync_scope() override { ++leaves; }
  void publish_network_tip(const config::Config&, const chain::ChainState&) override { ++publishes; }

 private:
  template <typename T>
  static T take(std::deque<T>& q, T fallback) {
    if (q.empty()) return fallback;
    T v = std::move(q.front());
    q.pop_front();
    return v;
  }
};

class TxGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = test::regtest_test_config();
    test::ChainBuilder builder(config_);
    ASSERT_TRUE(builder.mine_empty_blocks(3, test::fixed_key(1)).ok());
    // Three blocks mined on top of genesis make heights 0 to 3. The first 3 blocks end at tip #2
    // and the first 4 at tip #3, so the second chain extends the first by one block.
    for (size_t n : {3u, 4u}) {
      chain::ChainState c;
      c.blocks = std::make_shared<std::vector<chain::Block>>(builder.blocks().begin(),
                                                             builder.blocks().begin() + n);
      tips_.push_back(c);
    }
    // Renamed only after mining with the regtest settings. Under a regtest name the guard passes
    // without looking at the network, and under mainnet it asks for the quorum; testnet takes the
    // path between.
    config_.network.name = "testnet";
    net_.chains = {tips_[0]};
  }
  // The argument is an index into tips_, not a height: hash_of(0) belongs to tip #2 and hash_of(1)
  // to tip #3.
  std::string hash_of(size_t i) const {
    return chain::hash32_to_hex(chain::chain_tip_hash(tips_[i]));
  }

  config::Config config_;
  std::vector<chain::ChainState> tips_;  // tips #2 and #3
  FakeNetwork net_;
};

TEST_F(TxGuardTest, PassesAtOnceWithoutP2POnRegtest) {
  for (std::string network : {"regtest", "regtest-lan", "testnet"}) {
    config_.network.name = network;
    // The regtest names pass even with P2P on, while testnet passes here because P2P is off.
    config_.p2p.enabled = network != "testnet";
    auto report = guard_transaction_creation(config_, net_);
    ASSERT_TRUE(report.ok()) << network;
    EXPECT_EQ(report->height, 2u);
  }
  EXPECT_EQ(net_.probes, 0);
}

TEST_F(TxGuardTest, AcknowledgementTable) {
  struct Case {
    const char* name;
    Result<PeerTipSample> peers;
    std::optional<OfficialTipSample> official;
    bool acknowledged, mismatch;
    std::vector<std::string> reasons;
  };
  const std::string h = hash_of(0);
  // A peer sample holds the number of answering peers, their height and a hash; with a count of 0
  // its height 9 is ignored. The two flags are independent: an equal official tip acknowledges #2
  // while a peer at #3 still raises a mismatch. The official hash is trimmed before comparison,
  // and a blank one counts neither way.
  const std::vector<Case> cases = {
      {"official exact", Error("none"), OfficialTipSample{2, " " + h + " "}, true, false, {}},
      {"direct ahead beats an exact official tip", PeerTipSample{1, 3, "x"},
       OfficialTipSample{2, h}, true, true, {"official TCP tip #3 is ahead of local #2"}},
      {"empty official hash is neutral", Error("none"), OfficialTipSample{2, "  "}, false, false, {}},
      {"official sibling", Error("none"), OfficialTipSample{2, "beef"}, false, true,
       {"official HTTP reports sibling beef at #2"}},
      {"lower tips say nothing", PeerTipSample{2, 1, "x"}, OfficialTipSample{1, "y"}, false, false, {}},
      {"no answering peer", PeerTipSample{0, 9, "x"}, std::nullopt, false, false, {}},
  };
  for (const Case& c : cases) {
    // Both queues are replaced for each row, so no answer carries over.
    net_.peer_tips = {c.peers};
    net_.official_tips = {c.official};
    GuardSyncReport report;
    TipAcknowledgement got = check_tip_acknowledgement(config_, tips_[0], report, net_);
    EXPECT_EQ(got.acknowledged, c.acknowledged) << c.name;
    EXPECT_EQ(got.mismatch, c.mismatch) << c.name;
    EXPECT_EQ(got.reasons, c.reasons) << c.name;
  }
  EXPECT_EQ(net_.quorum_probes, 0) << "the exact quorum is for mainnet";
}

TEST_F(TxGuardTest, DirectPeerAheadForcesARepair) {
  const std::string h = hash_of(0);
  net_.peer_tips = {PeerTipSample{1, 3, "x"}, PeerTipSample{1, 3, hash_of(1)}};
  net_.official_tips = {OfficialTipSample{2, h}, OfficialTipSample{3, hash_of(1)}};
  // The first read gives #2, where the peer at #3 outweighs the matching official tip and starts
  // the repair. The second read gives #3, which both sources now confirm.
  net_.chains = {tips_[0], tips_[1]};
  auto report = guard_transaction_creation(config_, net_);
  ASSERT_TRUE(report.ok()) << report.error().full_text();
  EXPECT_EQ(net_.syncs, 1);
  // Opening the sync scope must be matched by leaving it once, whether the guard then passes or
  // refuses.
  EXPECT_EQ(net_.leaves, 1);
  EXPECT_EQ(net_.publishes, 1);
  EXPECT_EQ(report->height, 3u);
}

TEST_F(TxGuardTest, MainnetQuorumCountsDistinctPeersAndHosts) {
  config_.network.name = "mainnet";
  const std::string h = hash_of(0);
  // Fields are peer id, host, height and hash. Two peers that differ in both id and host are
  // enough, and no sync is needed.
  net_.quorum = {{"a", "10.0.0.1", 2, h}, {"b", "10.0.0.2", 2, h}};
  ASSERT_TRUE(guard_transaction_creation(config_, net_).ok());
  EXPECT_EQ(net_.syncs, 0);

  // Two ids from one host, a repeated id and an empty id are one peer at most.
  net_.quorum = {{"a", "10.0.0.1", 2, h}, {"b", "10.0.0.1", 2, h}, {"a", "10.0.0.3", 2, h},
                 {"", "10.0.0.4", 2, h}};
  auto refused = guard_transaction_creation(config_, net_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(net_.syncs, 1);

  // Two peers above the tip on one hash spoil the quorum.
  net_.quorum = {{"a", "10.0.0.1", 2, h}, {"b", "10.0.0.2", 2, h}, {"c", "10.0.0.3", 3, "z"},
                 {"d", "10.0.0.5", 3, "z"}};
  // The first two answers alone would pass, as at the start of this test; the pair agreeing on #3
  // turns that into a refusal.
  EXPECT_FALSE(guard_transaction_creation(config_, net_).ok());
}

TEST_F(TxGuardTest, RefusalNamesTheNewTipAndBothLooksReasons) {
  // The local tip is #2 at the first look and #3 at the second. The message names the later tip
  // but lists the reasons of both looks in order, so peer height 5 is set against #2 and 6 against
  // #3.
  net_.peer_tips = {PeerTipSample{1, 5, "x"}, PeerTipSample{1, 6, "x"}};
  net_.official_tips = {OfficialTipSample{2, "aa"}, OfficialTipSample{3, "bb"}};
  net_.chains = {tips_[0], tips_[1]};
  auto refused = guard_transaction_creation(config_, net_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(),
            "transaction creation paused: local tip #3 " + hash_of(1) +
                " is not exactly acknowledged by the current official/direct network view "
                "(official TCP tip #5 is ahead of local #2; official HTTP reports sibling aa at #2; "
                "official TCP tip #6 is ahead of local #3; official HTTP reports sibling bb at #3)");
  EXPECT_EQ(net_.leaves, 1);

  // Nobody answers at all: the repair runs and the refusal has no detail.
  net_.chains = {tips_[0]};
  // The answer queues are used up by now, so both looks get the fallbacks. Silence gives no
  // reasons, and the bracketed part of the message is dropped.
  refused = guard_transaction_creation(config_, net_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(),
            "transaction creation paused: local tip #2 " + hash_of(0) +
                " is not exactly acknowledged by the current official/direct network view");
}

TEST_F(TxGuardTest, BusyWriterPausesCreation) {
  net_.writer_free = false;
  auto refused = guard_transaction_creation(config_, net_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(), "transaction creation paused: canonical sync writer is busy");
  // The scope was not entered, so leaving it here would release something this call does not hold.
  EXPECT_EQ(net_.leaves, 0);
}

}  // namespace
}  // namespace orv::wallet
