// Tip evidence: the conflict and match rules, the testnet official target slot, the final
// gather's choice between peers and the official tip, the published-tip freshness and the
// order in which the direct-peer catch-up serves its peers. Every source is a fake on a clock
// the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "records/hashing.h"
#include "support/chain_builder.h"
#include "sync/evidence/tip_evidence.h"

namespace orv::sync {
namespace {

using namespace std::chrono_literals;

std::string hash_at(const chain::ChainState& chain, uint32_t height) {
  return chain::hash32_to_hex(chain::block_header_hash((*chain.blocks)[height].header));
}

// A five-block chain (heights 0..5) and a clock that only moves when a test says so.
class TipEvidenceTest : public ::testing::Test {
 protected:
  TipEvidenceTest() : builder_(test::regtest_test_config()) {
    EXPECT_TRUE(builder_.mine_empty_blocks(5, test::fixed_key(1)).ok());
    chain_ = test::in_memory_chain(builder_);
    config_ = test::regtest_test_config();
    config_.network.name = "testnet";
    sources_.now = [this] { return base_ + offset_; };
    sources_.probe_peer_tips = [this](const config::Config&, uint64_t) {
      ++contacted_;
      return peers_;
    };
    sources_.official_tip = [this](std::string_view,
                                   uint64_t) -> Result<std::optional<OfficialTip>> {
      ++contacted_;
      return official_;
    };
    sources_.dial_list = [](const config::Config&, size_t) {
      return Result<std::vector<std::string>>(std::vector<std::string>{});
    };
  }

  test::ChainBuilder builder_;
  chain::ChainState chain_;
  config::Config config_;
  EvidenceSources sources_;
  MonotonicInstant base_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds offset_{0};
  p2p::PeerTipSummary peers_;
  std::optional<OfficialTip> official_;
  std::atomic<int> contacted_{0};  // the peer and official probes run on threads of their own
};

TEST(TipsConflictAtHeightTest, OnlyAnotherNonBlankHashAtTheSameHeightConflicts) {
  const std::string a(64, 'a');
  struct Case {
    uint32_t height_b;
    std::string hash_b;
    bool conflict;
  } cases[] = {
      {7, std::string(64, 'b'), true},
      {7, "", false},
      {7, "  \t", false},
      {8, std::string(64, 'b'), false},
      {7, "  " + a + "\n", false},  // equal apart from white space
      {7, std::string(64, 'A'), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tips_conflict_at_height(7, a, c.height_b, c.hash_b), c.conflict)
        << c.height_b << " '" << c.hash_b << "'";
  }
}

TEST_F(TipEvidenceTest, OfficialTipMatchesLocalIsExactOnMainnetAndCoveringElsewhere) {
  const std::string tip = hash_at(chain_, 5);
  const std::string below = hash_at(chain_, 3);
  struct Case {
    uint32_t height;
    std::string hash;
    bool mainnet;
    bool other;
  } cases[] = {
      {5, tip, true, true},
      {5, " " + tip + " ", true, false},  // mainnet trims, elsewhere the text is exact
      {3, below, false, true},            // below the tip, held locally
      {5, "", false, true},
      {3, std::string(64, 'f'), false, false},
      {6, "", false, false},
      {0, "", false, false},
      {5, std::string(64, 'f'), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(official_tip_matches_local("mainnet", chain_, c.height, c.hash), c.mainnet)
        << c.height << " " << c.hash;
    EXPECT_EQ(official_tip_matches_local("testnet", chain_, c.height, c.hash), c.other)
        << c.height << " " << c.hash;
  }
}

TEST_F(TipEvidenceTest, TheOfficialTargetSlotHoldsOnTestnetFor900Seconds) {
  const MonotonicInstant written = base_;
  note_official_target_height("testnet", chain_, 9, written);
  EXPECT_TRUE(accept_official_target("testnet", chain_, 9, written + 899s));
  EXPECT_TRUE(accept_official_target("testnet", chain_, 8, written + 900s));
  EXPECT_FALSE(accept_official_target("testnet", chain_, 9, written + 901s));
  EXPECT_FALSE(accept_official_target("testnet", chain_, 10, written + 1s));  // higher target
  EXPECT_FALSE(accept_official_target("mainnet", chain_, 9, written + 1s));

  // A tip that moved is no longer the one recorded.
  test::ChainBuilder longer = builder_;
  ASSERT_TRUE(longer.mine_empty_blocks(1, test::fixed_key(1)).ok());
  EXPECT_FALSE(accept_official_target("testnet", test::in_memory_chain(longer), 9, written + 1s));

  // Mainnet never writes the slot, and a target not above the tip is not recorded.
  note_official_target_height("mainnet", chain_, 20, written);
  note_official_target_height("testnet", chain_, 5, written);
  EXPECT_TRUE(accept_official_target("testnet", chain_, 9, written + 899s));
  EXPECT_FALSE(accept_official_target("testnet", chain_, 20, written + 1s));
}

TEST_F(TipEvidenceTest, TheFinalGatherPrefersAnOfficialTipWithAHashAtTheSameHeight) {
  peers_ = {3, 12, std::string(64, 'a')};
  struct Case {
    std::optional<OfficialTip> official;
    uint32_t height;
    std::string hash;
    uint64_t answers;
  } cases[] = {
      {OfficialTip{12, std::string(64, 'b')}, 12, std::string(64, 'b'), 4},
      {OfficialTip{12, ""}, 12, std::string(64, 'a'), 4},
      {OfficialTip{11, std::string(64, 'b')}, 12, std::string(64, 'a'), 4},
      {OfficialTip{13, ""}, 13, "", 4},
      {std::nullopt, 12, std::string(64, 'a'), 3},
  };
  for (const Case& c : cases) {
    official_ = c.official;
    const p2p::PeerTipSummary got = gather_final_tip_evidence(config_, 1200, sources_);
    EXPECT_EQ(got.best_height, c.height);
    EXPECT_EQ(got.best_tip_hash, c.hash);
    EXPECT_EQ(got.reachable, c.answers);
  }
}

TEST_F(TipEvidenceTest, APublishedTipIsReconfirmedOnlyWhileFresh) {
  p2p::NetworkTipRecord record{"testnet", 5, hash_at(chain_, 5), base_};
  sources_.read_network_tip = [&record] { return std::optional<p2p::NetworkTipRecord>(record); };
  peers_ = {2, 5, hash_at(chain_, 5)};

  offset_ = 45s;  // 45.000 s still counts
  EXPECT_TRUE(confirm_published_tip(config_, chain_, 900, sources_));
  EXPECT_GT(contacted_.load(), 0);

  contacted_ = 0;
  offset_ = 46s;
  EXPECT_FALSE(confirm_published_tip(config_, chain_, 900, sources_));
  EXPECT_EQ(contacted_.load(), 0);

  // Fresh, but the peers show another block at the tip's height.
  offset_ = 1s;
  peers_ = {2, 5, std::string(64, 'e')};
  EXPECT_FALSE(confirm_published_tip(config_, chain_, 900, sources_));
}

TEST_F(TipEvidenceTest, TheDirectCatchUpServesTheHighestFourPeersInOrder) {
  struct Answer {
    const char* address;
    uint32_t height;
  };
  const auto run = [&](std::vector<Answer> answers) {
    sources_.direct_versions = [answers](const config::Config&, MonotonicInstant) {
      std::vector<p2p::PeerVersionProbe> out;
      for (const Answer& a : answers) {
        p2p::PeerVersionProbe p;
        p.address = a.address;
        p.version.height = a.height;
        p.version.node_id = a.address;
        out.push_back(p);
      }
      return out;
    };
    std::vector<std::string> served;
    std::vector<std::chrono::milliseconds> shares;
    sources_.quick_sync_with_peer = [&](const config::Config&, const std::string& address,
                                        MonotonicInstant deadline, SyncReport& r) -> Status {
      served.push_back(address);
      shares.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - sources_.now()));
      r.blocks_connected = 1;  // a peer that fails half-way still counts what it did
      if (address == "c:1") return Error("peer went away");
      return {};
    };
    SyncReport report;
    catch_up_from_direct_peers(config_, report, 8000, sources_);
    return std::make_tuple(served, shares, report);
  };

  auto [served, shares, report] = run({{"a:1", 5}, {"b:1", 9}, {"c:1", 9}, {"d:1", 7}});
  EXPECT_EQ(served, (std::vector<std::string>{"b:1", "c:1", "d:1", "a:1"}));
  EXPECT_EQ(shares.front(), 2000ms);  // a quarter of the time left
  EXPECT_EQ(report.blocks_connected, 4u);
  EXPECT_EQ(report.peer_errors, 1u);  // the failed peer, and the next one still served

  auto five = run({{"a:1", 5}, {"b:1", 9}, {"c:1", 9}, {"d:1", 7}, {"e:1", 3}});
  EXPECT_EQ(std::get<0>(five), (std::vector<std::string>{"b:1", "c:1", "d:1", "a:1"}));

  auto none = run({});
  EXPECT_TRUE(std::get<0>(none).empty());
  EXPECT_EQ(std::get<2>(none).peers_contacted, 0u);
  EXPECT_EQ(std::get<2>(none).peer_errors, 0u);
}

}  // namespace
}  // namespace orv::sync
