// Known answers of verified governance, written out by hand from the rules' own examples and
// built-in settings: the bonds, the shortest lock, the conviction multipliers and the election
// examples, judged by the transaction rule and by the replay of the chain that holds them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "governance_fixture.h"
#include "protocols/governance/governance_rules.h"
#include "protocols/governance/governance_state.h"

namespace orv::protocols {
namespace {

using test::kVuk;

// The built-in settings, with governance on from block 1.
config::Config built_in_governance() {
  config::Config c = orv::test::regtest_test_config();
  c.verified_governance = config::default_verified_governance_settings();
  c.verified_governance.activation_height = 1;
  return c;
}

TEST(GovernanceBuiltInSettings, BondsAndLimits) {
  const config::VerifiedGovernanceSettings g = config::default_verified_governance_settings();
  EXPECT_TRUE(g.enabled);
  EXPECT_EQ(g.activation_height, 4294967295u);
  EXPECT_EQ(g.wallet_bond_units, "10000000000000000000000");     // 10,000 VUK
  EXPECT_EQ(g.pool_bond_units, "25000000000000000000000");       // 25,000 VUK
  EXPECT_EQ(g.moderator_bond_units, "50000000000000000000000");  // 50,000 VUK
  EXPECT_EQ(g.report_bond_units, "100000000000000000000");       // 100 VUK
  EXPECT_EQ(g.appeal_bond_units, "250000000000000000000");       // 250 VUK
  EXPECT_EQ(g.min_lock_blocks, 7200u);
  EXPECT_EQ(g.appeal_window_blocks, 7200u);
  EXPECT_EQ(g.max_initial_slash_bps, 2500u);
  EXPECT_EQ(g.max_active_reports, 4096u);
}

// One actor's transactions judged one after another by the transaction rule, and the blocks
// that hold them replayed, each at its own height.
class GovernanceKnownAnswers : public ::testing::Test {
 protected:
  GovernanceKnownAnswers() {
    blocks_.resize(2);  // genesis and one block below the first action
  }
  std::string a(uint8_t n) const { return test::actor(n, c_); }

  // Judges `text` signed by `n` at the next height; an accepted action goes into a block.
  std::string act(uint8_t n, const std::string& text) {
    if (!ledger_.count(a(n)) || ledger_.at(a(n)) < 500'000 * kVuk) ledger_[a(n)] = 1'000'000 * kVuk;
    const chain::Transaction tx = coins_.tx(n, {test::marker_out(text)});
    VukBook book(ledger_);
    const Status status =
        validate_governance_transaction(tx, state_, book, chain::UtxoSetView(coins_.set),
                                        test::no_pools(), height(), c_);
    if (!status.ok()) return status.error().message();
    chain::Block block;
    block.transactions.push_back(chain::Transaction{});
    block.transactions.push_back(tx);
    blocks_.push_back(std::move(block));
    return "";
  }
  uint32_t height() const { return static_cast<uint32_t>(blocks_.size()); }
  GovernanceState replayed() {
    auto state = build_governance_state(c_, blocks_);
    EXPECT_TRUE(state.ok()) << state.error().full_text();
    return state.ok() ? *state : GovernanceState{};
  }

  config::Config c_ = built_in_governance();
  test::Coins coins_{c_};
  GovernanceState state_;
  VukLedger ledger_;
  std::vector<chain::Block> blocks_;
};

TEST_F(GovernanceKnownAnswers, ShortestLockIsSevenThousandTwoHundredBlocks) {
  const uint32_t h = height();
  EXPECT_EQ(act(1, test::vote_text(a(1), "x", true, kVuk, 0, h + 7199, "budget")),
            "VUK lock must last at least 7200 blocks");
  EXPECT_EQ(act(1, test::vote_text(a(1), "x", true, kVuk, 0, h + 7200, "budget")), "");
  EXPECT_EQ(act(2, test::mod_apply_text(a(2), 49'999 * kVuk, h + 9000)),
            "moderator bond below minimum");
  EXPECT_EQ(act(2, test::report_text(a(2), 99 * kVuk)), "report bond below minimum");
  EXPECT_EQ(act(2, test::wallet_text(a(2), 9'999 * kVuk, h + 9000)),
            "wallet verification bond below minimum");
}

// A vote's power is its locked units times 1, 2, 3, 4 or 6 for convictions 0 to 4; the lock
// holds the units. The vote key carries the power.
TEST_F(GovernanceKnownAnswers, ConvictionMultipliers) {
  const uint32_t until = height() + 8000;
  const struct {
    uint8_t voter;
    uint32_t conviction;
    const char* power;  // of 10,000 VUK, or the refusal
  } votes[] = {
      {1, 0, "10000000000000000000000"}, {2, 1, "20000000000000000000000"},
      {3, 2, "30000000000000000000000"}, {4, 3, "40000000000000000000000"},
      {5, 4, "60000000000000000000000"}, {6, 5, "conviction must be 0..4"},
  };
  for (const auto& v : votes) {
    const std::string refusal =
        act(v.voter, test::vote_text(a(v.voter), "p", true, 10'000 * kVuk, v.conviction, until,
                                     "budget"));
    if (!refusal.empty()) {
      EXPECT_EQ(refusal, v.power) << v.conviction;
      continue;
    }
    const std::string key = "budget|p|" + a(v.voter) + "|" + v.power + "|yes";
    EXPECT_TRUE(state_.votes.count(key)) << key;
    EXPECT_TRUE(replayed().votes.count(key)) << key;
    EXPECT_EQ(u128_to_string(state_.locks.back().amount), "10000000000000000000000");
    EXPECT_EQ(u128_to_string(ledger_.at(a(v.voter))), "990000000000000000000000");
  }
}

// With the built-in moderator bond of 50,000 VUK the threshold is 100,000 VUK and two votes.
TEST_F(GovernanceKnownAnswers, ElectionExamples) {
  const struct {
    const char* name;
    std::vector<std::pair<u128, uint32_t>> yes_votes;  // VUK and conviction
    bool elected;
    const char* power;
    uint32_t count;
  } cases[] = {
      {"two of 60,000", {{60'000, 0}, {60'000, 0}}, true, "120000000000000000000000", 2},
      {"one of 200,000", {{200'000, 0}}, false, "200000000000000000000000", 1},
      {"two of 30,000 at conviction 1", {{30'000, 1}, {30'000, 1}}, true,
       "120000000000000000000000", 2},
      {"two just short", {{50'000, 0}, {49'999, 0}}, false, "99999000000000000000000", 2},
      {"two exactly at the threshold", {{50'000, 0}, {50'000, 0}}, true,
       "100000000000000000000000", 2},
  };
  uint8_t candidate = 1;
  for (const auto& k : cases) {
    const std::string who = a(candidate);
    const uint32_t until = height() + 9000;
    ASSERT_EQ(act(candidate, test::mod_apply_text(who, 50'000 * kVuk, until)), "") << k.name;
    uint8_t voter = 6;
    for (const auto& [vuk, conviction] : k.yes_votes) {
      ASSERT_EQ(act(voter, test::vote_text(a(voter), who, true, vuk * kVuk, conviction, until)), "")
          << k.name;
      ++voter;
    }
    // A no vote locks its units and counts for nothing.
    ASSERT_EQ(act(voter, test::vote_text(a(voter), who, false, 500'000 * kVuk, 0, until)), "");
    const GovernanceState again = replayed();
    for (const GovernanceState* s : {static_cast<const GovernanceState*>(&state_), &again}) {
      const ModeratorCandidate& m = s->moderators.at(who);
      EXPECT_EQ(m.status, k.elected ? kGovernanceActive : kGovernancePending) << k.name;
      EXPECT_EQ(u128_to_string(m.yes_power), k.power) << k.name;
      EXPECT_EQ(m.yes_votes, k.count) << k.name;
    }
    ++candidate;
  }
}

}  // namespace
}  // namespace orv::protocols
