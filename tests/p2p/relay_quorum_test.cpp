/*
 * Checks when check_direct_peer_quorum objects to a candidate parent, using made-up evidence in
 * place of real peers. check() supplies a gatherer that returns the evidence and counts its calls,
 * while the fixture's registered chain and data directory act as the local view. An empty result
 * means no objection; otherwise the text gives the reason. The network name picks the rules:
 * regtest names skip the check, testnet objects to conflicts outright, and mainnet wants the
 * parent confirmed when the sampled seed is below it.
 */
#include "p2p/relay/relay_quorum.h"

#include <gtest/gtest.h>

#include "p2p/relay_fixture.h"

namespace orv::p2p {
namespace {

using test::hash_hex;

class QuorumTest : public test::BlockRelayTest {
 protected:
  // Only the name changes, on a copy of the config; the blocks and the data directory stay those
  // of the fixture.
  std::optional<std::string> check(const std::string& network, uint32_t height,
                                   const chain::Hash32& parent, QuorumEvidence evidence) {
    config::Config config = config_;
    config.network.name = network;
    return check_direct_peer_quorum(config, height, parent, 520,
                                    [&](const config::Config&, uint32_t h, const std::string& p, uint64_t) {
                                      // The count lets a test prove that no evidence was
                                      // requested. The checks below it pin that height and parent
                                      // arrive unchanged, the parent as hex.
                                      ++gathered_;
                                      EXPECT_EQ(h, height);
                                      EXPECT_EQ(p, hex_encode(parent.data(), parent.size()));
                                      return evidence;
                                    });
  }
  static QuorumEvidence seeds(uint32_t best_height, std::string tip, uint64_t reachable = 1) {
    QuorumEvidence e;
    e.direct_tips = QuorumEvidence::DirectTips{reachable, best_height, std::move(tip)};
    return e;
  }
  chain::Hash32 tip_hash() const { return chain::block_header_hash(blocks_.back().header); }

  int gathered_ = 0;
};

// A tip at #99 against parent #10 would draw an objection if it were looked at, so an empty result
// shows the early exit.
TEST_F(QuorumTest, RegtestAndDisabledP2PNeverObjectAndAskNobody) {
  QuorumEvidence ahead;
  ahead.official_tip = QuorumEvidence::OfficialTip{99, "x"};
  EXPECT_EQ(check("regtest", 10, tip_hash(), ahead), std::nullopt);
  EXPECT_EQ(check("regtest-lan", 10, tip_hash(), ahead), std::nullopt);
  config_.p2p.enabled = false;
  EXPECT_EQ(check("mainnet", 10, tip_hash(), ahead), std::nullopt);
  EXPECT_EQ(gathered_, 0);
}

TEST_F(QuorumTest, ObjectionTexts) {
  QuorumEvidence official_ahead;
  official_ahead.official_tip = QuorumEvidence::OfficialTip{11, "x"};
  // The sampled seed is only at #3, so the #14 in the expected text can come only from the
  // confirmed height.
  QuorumEvidence voted_ahead = seeds(3, "s");
  voted_ahead.confirmed_ahead_height = 14;
  QuorumEvidence conflicts = seeds(9, "s");
  conflicts.confirmed_conflicts = {"other"};
  struct Case {
    const char* network;
    QuorumEvidence evidence;
    std::optional<std::string> objection;
  };
  const std::vector<Case> cases = {
      {"testnet", official_ahead, "live network view advanced to #11 while candidate parent is #10"},
      {"mainnet", voted_ahead, "live network view advanced to #14 while candidate parent is #10"},
      {"testnet", seeds(12, ""), "live network view advanced to #12 while candidate parent is #10"},
      {"testnet", conflicts, "direct peer quorum disagrees at candidate parent #10"},
      {"testnet", seeds(9, "s"), std::nullopt},
      // On mainnet the same conflicts go to the confirmation steps; the sampled seed's tip is
      // not on the local chain, so nothing confirms the parent.
      {"mainnet", conflicts, "candidate parent #10 awaits live acknowledgement; sampled seed is #9"},
      // A seed at the parent's height passes with any hash (as the network always allowed).
      {"mainnet", seeds(10, "competing"), std::nullopt},
      {"mainnet", seeds(0, "", 0), std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(check(c.network, 10, tip_hash(), c.evidence), c.objection) << c.network;
}

// A seed at #8 whose tip is not on the local chain confirms nothing, so each pass below is due to
// the one field added.
TEST_F(QuorumTest, MainnetConfirmationsByTheOfficialTipTheVotesOrTheLocalChain) {
  const chain::Hash32 parent = tip_hash();
  QuorumEvidence official = seeds(8, "s");
  official.official_tip = QuorumEvidence::OfficialTip{10, hash_hex(blocks_[10])};
  EXPECT_EQ(check("mainnet", 10, parent, official), std::nullopt);
  QuorumEvidence agreeing = seeds(8, "s");
  agreeing.agreeing = 2;
  EXPECT_EQ(check("mainnet", 10, parent, agreeing), std::nullopt);
  // One confirmed conflict outweighs the two agreeing votes that passed just before.
  agreeing.confirmed_conflicts = {"x"};
  EXPECT_NE(check("mainnet", 10, parent, agreeing), std::nullopt);

  // The seed's tip is on the local chain below the parent, the local tip is the parent.
  const QuorumEvidence behind = seeds(9, hash_hex(blocks_[9]));
  EXPECT_EQ(check("mainnet", 10, parent, behind), std::nullopt);
  // ... unless that tip is the block still waiting in the pending relay file.
  PendingBlockRelay pending_tip;
  pending_tip.network = "mainnet";
  pending_tip.block_hash = hash_hex(blocks_[10]);
  pending_tip.height = 10;
  ASSERT_TRUE(save_pending_block_relay(config_.node.data_dir, pending_tip).ok());
  // The evidence is the same as in the pass above; only the saved file turns it into an objection.
  EXPECT_EQ(check("mainnet", 10, parent, behind),
            "candidate parent #10 awaits live acknowledgement; sampled seed is #9");
  // The same shape one block lower: the parent is #9 while the local tip is #10, and a seed on the
  // local chain at #8 does not confirm it.
  EXPECT_EQ(check("mainnet", 9, chain::block_header_hash(blocks_[9].header), seeds(8, hash_hex(blocks_[8]))),
            "candidate parent #9 awaits live acknowledgement; sampled seed is #8");
}

}  // namespace
}  // namespace orv::p2p
