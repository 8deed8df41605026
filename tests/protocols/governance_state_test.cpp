// The governance replay: elections, report deadlines, expiry only inside a refresh, what the
// replay ignores, and the locks it takes out of the VUK ledger.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "governance_fixture.h"
#include "protocols/governance/governance_state.h"

namespace orv::protocols {
namespace {

using test::governance_config;
using test::kActivation;
using test::kVuk;

// The input is made up and unsigned, which is enough because the replay does not check who
// authorized an action. `serial` goes into the locktime so that transactions with equal texts
// still differ. `value` lets a test break the one-atom rule.
chain::Transaction marker_tx(const std::vector<std::string>& texts, uint32_t serial,
                             uint64_t value = 1) {
  chain::Transaction tx;
  tx.version = 1;
  chain::OutPoint spent{};
  spent.txid.fill(0x11);
  tx.inputs.push_back(chain::TxIn{spent, {}, 0xFFFFFFFF});
  for (const std::string& text : texts) tx.outputs.push_back(test::marker_out(text, value));
  tx.locktime = serial;
  return tx;
}

// The coinbase has to come first: the replay passes over it, so a marker transaction in its place
// would be ignored.
chain::Block block_of(std::vector<chain::Transaction> txs) {
  chain::Block block;
  chain::Transaction coinbase;
  coinbase.version = 1;
  coinbase.inputs.push_back(chain::TxIn{chain::OutPoint::null(), {1, 2}, 0});
  block.transactions.push_back(std::move(coinbase));
  for (auto& tx : txs) block.transactions.push_back(std::move(tx));
  return block;
}

// Applies one block of marker transactions at `height`, each marker in its own transaction.
Status apply_at(GovernanceState& state, uint32_t height, const std::vector<std::string>& texts,
                const config::Config& c) {
  std::vector<chain::Transaction> txs;
  // The second marker at height 30 gets serial 30 * 100 + 1 = 3001, so blocks of fewer than a
  // hundred markers never share a serial with the next height.
  for (const std::string& text : texts) txs.push_back(marker_tx({text}, height * 100 + txs.size()));
  return apply_governance_block(state, block_of(std::move(txs)), height, c);
}

TEST(GovernanceState, ElectionNeedsTwiceTheBondAndTwoVotes) {
  const config::Config c = governance_config();  // moderator bond 50,000 VUK
  const std::string candidate = test::actor(1, c);
  struct Vote {
    uint8_t voter;
    u128 vuk;
    uint32_t conviction;
    bool yes;
    std::string kind = "moderator";
  };
  // `power` is the yes power expected in whole VUK, after conviction: 30,000 at conviction 1
  // counts as 60,000. `elected` also needs a second vote, which is why 200,000 from one voter is
  // not enough. The conviction 4 case lands exactly on the bar of 100,000: 6 * 10,000 + 40,000.
  struct Case {
    const char* name;
    std::vector<Vote> votes;
    bool elected;
    u128 power;
  };
  const std::vector<Case> cases = {
      {"two of 60,000 at conviction 0", {{2, 60'000, 0, true}, {3, 60'000, 0, true}}, true, 120'000},
      {"one of 200,000", {{2, 200'000, 0, true}}, false, 200'000},
      {"two of 30,000 at conviction 1", {{2, 30'000, 1, true}, {3, 30'000, 1, true}}, true, 120'000},
      {"two of 49,999.5 short of the threshold",
       {{2, 49'999, 0, true}, {3, 50'000, 0, true}}, false, 99'999},
      {"conviction 4 counts six times", {{2, 10'000, 4, true}, {3, 40'000, 0, true}}, true, 100'000},
      {"a no vote adds nothing", {{2, 60'000, 0, true}, {3, 60'000, 0, false}}, false, 60'000},
      {"another proposal kind never elects",
       {{2, 60'000, 0, true, "budget"}, {3, 60'000, 0, true, "budget"}}, false, 0},
  };
  for (const Case& k : cases) {
    GovernanceState state;
    // The bond fixes the bar, twice 50,000 VUK, and the candidate must be on record before the
    // votes of the block at 30 are counted.
    ASSERT_TRUE(apply_at(state, 20, {test::mod_apply_text(candidate, 50'000 * kVuk, 1000)}, c).ok());
    std::vector<std::string> texts;
    for (const Vote& v : k.votes) {
      texts.push_back(test::vote_text(test::actor(v.voter, c), candidate, v.yes, v.vuk * kVuk,
                                      v.conviction, 500, v.kind));
    }
    ASSERT_TRUE(apply_at(state, 30, texts, c).ok()) << k.name;
    const ModeratorCandidate& m = state.moderators.at(candidate);
    EXPECT_EQ(m.status, k.elected ? kGovernanceActive : kGovernancePending) << k.name;
    EXPECT_EQ(m.yes_power, k.power * kVuk) << k.name;
    // The height recorded is that of the block with the deciding vote, 30, not that of the
    // application at 20. It stays empty while the candidate is pending.
    EXPECT_EQ(m.activated_height, k.elected ? std::optional<uint32_t>(30) : std::nullopt) << k.name;
    // The lock holds the units, not the power.
    EXPECT_EQ(state.locks.back().amount, k.votes.back().vuk * kVuk) << k.name;
  }
}

TEST(GovernanceState, ReportDeadlineSaturates) {
  config::Config c = governance_config();
  // With 7200 blocks, the sum reaches the largest 32-bit height exactly when the report is at
  // 4294967295 - 7200. One block later it would wrap to 0, so it is held at the maximum.
  c.verified_governance.appeal_window_blocks = 7200;
  const struct {
    uint32_t height;
    uint32_t deadline;
  } cases[] = {{100, 7300}, {4294967295u - 7200, 4294967295u}, {4294967295u - 7199, 4294967295u},
               {4294967295u, 4294967295u}};
  for (const auto& k : cases) {
    EXPECT_EQ(governance_report_deadline(k.height, c), k.deadline) << k.height;
    GovernanceState state;
    ASSERT_TRUE(apply_at(state, k.height, {test::report_text(test::actor(1, c), 100 * kVuk)}, c).ok());
    ASSERT_EQ(state.locks.size(), 1u);
    // The bond's lock ends at the same capped height, so a late report cannot get a lock that
    // ended long ago.
    EXPECT_EQ(state.locks[0].until_height, k.deadline) << k.height;
    EXPECT_EQ(state.locks[0].lock_kind, "report_bond");
  }
}

TEST(GovernanceState, CandidatesExpireOnlyWhenAVoteRefreshes) {
  const config::Config c = governance_config();
  const std::string candidate = test::actor(1, c);
  GovernanceState state;
  ASSERT_TRUE(apply_at(state, 20, {test::mod_apply_text(candidate, 50'000 * kVuk, 5000)}, c).ok());
  ASSERT_TRUE(apply_at(state, 30,
                       {test::vote_text(test::actor(2, c), candidate, true, 60'000 * kVuk, 0, 9000),
                        test::vote_text(test::actor(3, c), candidate, true, 60'000 * kVuk, 0, 9000)},
                       c)
                  .ok());
  ASSERT_EQ(state.moderators.at(candidate).status, kGovernanceActive);
  // Blocks without votes at and past the end of the term change nothing.
  const struct {
    uint32_t height;
    std::vector<std::string> texts;
    GovernanceStatus after;
  } steps[] = {
      {4999, {test::vote_text(test::actor(4, c), "other", true, kVuk, 0, 9000, "budget")},
       kGovernanceActive},
      {5000, {test::report_text(test::actor(4, c), 100 * kVuk)}, kGovernanceActive},
      {6000, {}, kGovernanceActive},
      {6001, {test::vote_text(test::actor(5, c), "other", false, kVuk, 0, 9000, "budget")},
       kGovernanceExpired},
  };
  // The steps share one state and must run in order. Only votes refresh the candidates: the one at
  // 4999 comes a block too early, the report at 5000 and the empty block at 6000 do not refresh,
  // and the vote at 6001 expires the candidate although it concerns another proposal.
  for (const auto& step : steps) {
    ASSERT_TRUE(apply_at(state, step.height, step.texts, c).ok()) << step.height;
    EXPECT_EQ(state.moderators.at(candidate).status, step.after) << step.height;
  }
  // The refresh itself expires at the end of the term and keeps the reserved code.
  GovernanceState direct;
  // Placed directly as active, without any votes. The refresh at 4999 leaves it so, which shows
  // that an active moderator is not sent back to pending for lack of votes.
  direct.moderators["a"] = ModeratorCandidate{"a", "", "", 0, 5000, kGovernanceActive};
  direct.moderators["b"] = ModeratorCandidate{"b", "", "", 0, 5000, kGovernanceReservedEnded};
  ASSERT_TRUE(refresh_moderator_status(direct, "1", 4999).ok());
  EXPECT_EQ(direct.moderators["a"].status, kGovernanceActive);
  ASSERT_TRUE(refresh_moderator_status(direct, "1", 5000).ok());
  EXPECT_EQ(direct.moderators["a"].status, kGovernanceExpired);
  EXPECT_EQ(direct.moderators["b"].status, kGovernanceReservedEnded);
  // The second argument is the moderator bond as configured text. It is parsed on each refresh, so
  // text that is no number makes the refresh fail instead of giving a bar of zero.
  EXPECT_EQ(refresh_moderator_status(direct, "", 5000).error().message(), "invalid VUK units");
  EXPECT_EQ(refresh_moderator_status(direct, "fifty", 5000).error().message(),
            "invalid digit found in string");
}

TEST(GovernanceState, ReplayIgnoresWhatIsNoAction) {
  config::Config c = governance_config();
  const std::string a = test::actor(1, c);
  const std::string report = test::report_text(a, 100 * kVuk);

  // A marker in the coinbase, and blocks below activation, change nothing.
  chain::Block coinbase_only = block_of({});
  coinbase_only.transactions.edit()[0].outputs.push_back(test::marker_out(report));
  GovernanceState state;
  ASSERT_TRUE(apply_governance_block(state, coinbase_only, 50, c).ok());
  ASSERT_TRUE(apply_at(state, kActivation - 1, {report}, c).ok());
  // Comparing with a blank state covers all its fields at once: cases, locks and anything else a
  // skipped marker might have left.
  EXPECT_EQ(state, GovernanceState{});

  // Disabled: empty whatever the chain holds.
  std::vector<chain::Block> chain(12, block_of({}));
  // The last of twelve blocks, so that the report lies past the activation height of 10.
  chain[11] = block_of({marker_tx({report}, 1)});
  EXPECT_EQ(build_governance_state(c, chain)->report_cases.size(), 1u);
  c.verified_governance.enabled = false;
  EXPECT_EQ(*build_governance_state(c, chain), GovernanceState{});
  c.verified_governance.enabled = true;

  // A decision on an unknown case changes nothing; slash 0 records no pending slash.
  ASSERT_TRUE(apply_at(state, 20, {report}, c).ok());
  // The block at 20 holds the only report so far, so the first entry is the one just filed.
  const std::string id = state.report_cases.begin()->first;
  GovernanceState before = state;
  ASSERT_TRUE(apply_at(state, 21, {test::decision_text(a, "nothing:0", "minor", 100)}, c).ok());
  EXPECT_EQ(state, before);
  // Actor 1 never applied as a moderator, yet the replay records the decision. Who may decide is
  // settled by the transaction rules before a block is accepted.
  ASSERT_TRUE(apply_at(state, 22, {test::decision_text(a, id, "warning", 0)}, c).ok());
  EXPECT_EQ(state.report_cases.at(id).status, "warning");
  EXPECT_EQ(state.report_cases.at(id).decided_height, 22u);
  EXPECT_TRUE(state.pending_slashes.empty());
  // The case was already decided at 22. The transaction rules refuse a second decision, but the
  // replay records its slash of 300.
  ASSERT_TRUE(apply_at(state, 23, {test::decision_text(a, id, "major", 300)}, c).ok());
  EXPECT_EQ(state.pending_slashes.at("pending:" + id), 300u);

  // The replay fails as a whole on a marker of the wrong value and on a broken avatar.
  GovernanceState failed;
  // The last argument gives the marker two atoms. The replay returns the error rather than
  // skipping the marker, unlike the unknown case above.
  EXPECT_EQ(test::message_of(apply_governance_block(failed, block_of({marker_tx({report}, 9, 2)}),
                                                    20, c)),
            "Verified Governance marker output must be exactly 1 atom(s)");
  EXPECT_EQ(test::message_of(
                apply_at(failed, 20, {test::wallet_text(a, 5, 90, "-|-|10|-")}, c)),
            "avatar size supplied without avatar hash");
}

TEST(GovernanceState, ActiveLocksComeOutOfTheLedgerUntilTheirEnd) {
  const config::Config c = governance_config();
  const std::string a = test::actor(1, c);
  GovernanceState state;
  ASSERT_TRUE(apply_at(state, 20, {test::vote_text(a, "p", true, 40 * kVuk, 0, 100, "budget")}, c).ok());
  VukLedger gross{{a, 100 * kVuk}};
  // The subtraction edits the ledger it is given, so each check starts from a new copy of the
  // gross balances.
  VukLedger at_tip = gross;
  // The lock ends at 100, so at 99 its 40 VUK are still held and 60 of the 100 remain.
  ASSERT_TRUE(subtract_governance_locks(at_tip, state, 99, c).ok());
  EXPECT_EQ(at_tip.at(a), 60 * kVuk);

  // At the lock's end the tip's state has released it.
  for (uint32_t h = 21; h <= 100; ++h) ASSERT_TRUE(apply_at(state, h, {}, c).ok());
  at_tip = gross;
  ASSERT_TRUE(subtract_governance_locks(at_tip, state, 100, c).ok());
  EXPECT_EQ(at_tip.at(a), 100 * kVuk);
  EXPECT_TRUE(state.active_lock_units.empty());
  EXPECT_EQ(state.locks.size(), 1u);  // never pruned

  // Two active locks above the balance fail the replay.
  ASSERT_TRUE(apply_at(state, 101, {test::vote_text(a, "q", true, 70 * kVuk, 0, 900, "budget"),
                                    test::vote_text(a, "r", true, 70 * kVuk, 0, 900, "budget")},
                       c)
                  .ok());
  at_tip = gross;
  // Applying the block succeeded, since the replay does not look at balances. The excess shows
  // only here, when 140 VUK of locks meet a balance of 100.
  EXPECT_EQ(test::message_of(subtract_governance_locks(at_tip, state, 101, c)),
            "verified governance lock exceeds VUK balance for " + a);
  // Below activation nothing is taken out.
  EXPECT_TRUE(subtract_governance_locks(at_tip, state, kActivation - 1, c).ok());
}

}  // namespace
}  // namespace orv::protocols
