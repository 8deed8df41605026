// The consensus rules of governance actions: every refusal of one transaction in its order,
// the lock that debits at once, the block rule in block order and the mempool check.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "governance_fixture.h"
#include "protocols/governance/governance_rules.h"

namespace orv::protocols {
namespace {

using test::governance_config;
using test::hash_of;
using test::kActivation;
using test::kMinLock;
using test::kVuk;
using test::message_of;

// Well above the activation height of 10, so activation plays no part unless a case passes a lower
// height or changes the configuration.
constexpr uint32_t kHeight = 100;
// The earliest end a lock made at kHeight may have: 100 + 20 = 120. A case judged at a later
// height has to pass its own, later end.
constexpr uint32_t kUntil = kHeight + kMinLock;

// The chain as one transaction finds it: configuration, governance state, VUK balances, coins and
// one pool managed by actor 1. Accepted actions stay in `state` and `ledger`, so successive act()
// calls build on each other, as if they sat in consecutive positions of a chain. No block is
// applied between them, whatever heights they pass.
struct World {
  config::Config c = governance_config();
  GovernanceState state;
  VukLedger ledger;
  test::Coins coins{c};
  std::shared_ptr<PoolRegistry> pools = std::make_shared<PoolRegistry>();
  chain::Hash32 last_txid{};

  World() {
    // A million VUK each is far more than the bonds and votes below add up to, so a balance
    // refusal appears only where a case lowers a balance itself.
    for (uint8_t n = 1; n <= 6; ++n) ledger[a(n)] = 1'000'000 * kVuk;
    pools->pools[pool_id()] =
        PoolEntry{.pool_id = pool_id(), .manager_address = a(1), .capacity_slots = 8,
                  .created_height = 5};
  }
  std::string a(uint8_t n) const { return test::actor(n, c); }
  static chain::Hash32 pool_id() {
    chain::Hash32 id{};
    id.fill(0xAB);
    return id;
  }
  // Signs with a coin of `signer`, which need not be the address named in the marker; the cases on
  // authorization depend on that difference. The VukBook is built over `ledger`, so the lock of an
  // accepted action is already missing from the balance when the next act() runs.
  Status act(uint8_t signer, std::vector<chain::TxOut> outputs, uint32_t height = kHeight) {
    const chain::Transaction tx = coins.tx(signer, std::move(outputs));
    // Taken before the verdict, because file_report() derives the report's id from it. A later
    // act() overwrites it, so the id has to be read straight after the report.
    last_txid = chain::compute_txid(tx);
    VukBook book(ledger);
    return validate_governance_transaction(tx, state, book, chain::UtxoSetView(coins.set),
                                           test::pools_of(pools), height, c);
  }
  Status act(uint8_t signer, const std::string& text, uint32_t height = kHeight) {
    return act(signer, std::vector<chain::TxOut>{test::marker_out(text)}, height);
  }
  // A candidate of actor `n` elected by actors 5 and 6, its term ending at `until`.
  void elect(uint8_t n, uint32_t until = 5000) {
    // The bond of 50,000 VUK sets the bar at 100,000 of yes power from two votes. Actors 5 and 6
    // give 60,000 each at conviction 0, which makes 120,000. An ASSERT here leaves only elect(),
    // not the case that called it.
    ASSERT_TRUE(act(n, test::mod_apply_text(a(n), 50'000 * kVuk, until)).ok());
    for (uint8_t voter : {5, 6}) {
      ASSERT_TRUE(act(voter, test::vote_text(a(voter), a(n), true, 60'000 * kVuk, 0, kUntil)).ok());
    }
    // Decisions are accepted from active moderators only, so a failed election would otherwise
    // surface later as a misleading refusal of the decision.
    ASSERT_EQ(state.moderators.at(a(n)).status, kGovernanceActive);
  }
  // Returns the key of the new case in `report_cases`. The index is 0 because act() with a text
  // puts the marker in the transaction's only output. EXPECT is used since ASSERT cannot return
  // from a function with a result.
  std::string file_report(uint8_t n) {
    EXPECT_TRUE(act(n, test::report_text(a(n), 100 * kVuk)).ok());
    return governance_report_id(last_txid, 0);
  }
};

TEST(GovernanceRules, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    std::function<Status(World&)> run;
    std::string error;  // empty: accepted
  };
  const u128 wallet_bond = 10'000 * kVuk;
  const std::vector<Case> cases = {
      {"a VGOV1 output that does not decode is no action",
       [](World& w) { return w.act(1, "VGOV1|vote|broken"); }, ""},
      {"disabled names the configured activation",
       [&](World& w) {
         // The height in the message comes from the configuration: the unscheduled height prints
         // as 4294967295, while the next case prints the fixture's 10.
         w.c.verified_governance.enabled = false;
         w.c.verified_governance.activation_height = config::kUnscheduledHeight;
         return w.act(1, test::wallet_text(w.a(1), wallet_bond, kUntil));
       },
       "Verified Governance v1 activates at block #4294967295"},
      {"below activation",
       [&](World& w) { return w.act(1, test::wallet_text(w.a(1), wallet_bond, kUntil), kActivation - 1); },
       "Verified Governance v1 activates at block #10"},
      {"coinbase shape",
       [&](World& w) {
         // Built by hand because act() always spends a coin of an actor, while a coinbase is
         // recognized by its null outpoint. The marker itself is one that other cases see
         // accepted, so the shape of the transaction is the only ground for refusal.
         chain::Transaction tx;
         tx.version = 1;
         tx.inputs.push_back(chain::TxIn{chain::OutPoint::null(), {}, 0});
         tx.outputs.push_back(test::marker_out(test::wallet_text(w.a(1), wallet_bond, kUntil)));
         VukBook book(w.ledger);
         return validate_governance_transaction(tx, w.state, book,
                                                chain::UtxoSetView(w.coins.set),
                                                test::no_pools(), kHeight, w.c);
       },
       "coinbase cannot carry verified governance markers"},
      {"two actions",
       [&](World& w) {
         // Each of the two markers would be accepted in a transaction of its own; it is their
         // number that is refused.
         return w.act(1, {test::marker_out(test::wallet_text(w.a(1), wallet_bond, kUntil)),
                          test::marker_out(test::report_text(w.a(1), 100 * kVuk))});
       },
       "a transaction may contain exactly one verified governance action"},
      {"marker value",
       [&](World& w) {
         // The second argument of marker_out is the output's value. Two atoms are refused just as
         // too few would be, since the rule asks for exactly one.
         return w.act(1, {test::marker_out(test::wallet_text(w.a(1), wallet_bond, kUntil), 2)});
       },
       "Verified Governance marker output must be exactly 1 atom(s)"},
      {"wallet signed by another",
       [&](World& w) { return w.act(2, test::wallet_text(w.a(1), wallet_bond, kUntil)); },
       "verified wallet application must be authorized by a ORV input from that wallet"},
      {"wallet bond below minimum",
       [&](World& w) { return w.act(1, test::wallet_text(w.a(1), wallet_bond - 1, kUntil)); },
       "wallet verification bond below minimum"},
      {"wallet avatar",
       [&](World& w) {
         // The fields after the bond and the lock are the avatar's hash, type and size. Hash and
         // size are both given here, which leaves the type as the reason.
         return w.act(1, test::wallet_text(w.a(1), wallet_bond, kUntil, hash_of('a') + "|image/gif|5|-"));
       },
       "avatar mime must be image/png or image/webp"},
      {"wallet verified once, even after its lock ended",
       [&](World& w) {
         EXPECT_TRUE(w.act(1, test::wallet_text(w.a(1), wallet_bond, kUntil)).ok());
         // The first lock ended at 120 and this application comes at 150 with a lock to 220, long
         // enough by itself. What refuses it is the wallet's recorded verification, which outlives
         // the lock.
         return w.act(1, test::wallet_text(w.a(1), wallet_bond, kUntil + 100), kUntil + 50);
       },
       "wallet already has active/pending verification"},
      {"pool never created",
       [&](World& w) { return w.act(1, test::pool_text(hash_of('c'), w.a(1), 25'000 * kVuk, kUntil)); },
       "verified pool application target pool not found"},
      {"pool applicant not its manager",
       [&](World& w) {
         // Actor 2 names itself as owner and signs, so the authorization is in order and only the
         // comparison with the pool's manager, actor 1, can fail. The next case turns this round:
         // the right owner is named, but actor 2 signs.
         return w.act(2, test::pool_text(chain::hash32_to_hex(World::pool_id()), w.a(2),
                                         25'000 * kVuk, kUntil));
       },
       "verified pool application owner must match pool manager"},
      {"pool signed by another",
       [&](World& w) {
         return w.act(2, test::pool_text(chain::hash32_to_hex(World::pool_id()), w.a(1),
                                         25'000 * kVuk, kUntil));
       },
       "verified pool application must be authorized by a ORV input from the pool owner"},
      {"pool bond below minimum",
       [&](World& w) {
         // One unit under the minimum of 25,000 VUK. The same application with the full bond
         // passes in the next case, so the minimum itself is allowed.
         return w.act(1, test::pool_text(chain::hash32_to_hex(World::pool_id()), w.a(1),
                                         25'000 * kVuk - 1, kUntil));
       },
       "pool verification bond below minimum"},
      {"pool verified once",
       [&](World& w) {
         // The pool id travels in the marker as hex text, so both applications have to use the
         // same spelling to meet at the same record.
         const std::string id = chain::hash32_to_hex(World::pool_id());
         EXPECT_TRUE(w.act(1, test::pool_text(id, w.a(1), 25'000 * kVuk, kUntil)).ok());
         return w.act(1, test::pool_text(id, w.a(1), 25'000 * kVuk, kUntil));
       },
       "pool already has active/pending verification"},
      {"reports counted whatever their status",
       [&](World& w) {
         // With a limit of one, the first report fills it. Actor 2 is elected because only an
         // active moderator can decide the case, and even after the "reject" the case still
         // counts, so the report of actor 3 is refused.
         w.c.verified_governance.max_active_reports = 1;
         const std::string id = w.file_report(1);
         w.elect(2);
         EXPECT_TRUE(w.act(2, test::decision_text(w.a(2), id, "reject", 0)).ok());
         return w.act(3, test::report_text(w.a(3), 100 * kVuk));
       },
       "too many open verified-governance reports"},
      {"report bond below minimum",
       [&](World& w) { return w.act(1, test::report_text(w.a(1), 100 * kVuk - 1)); },
       "report bond below minimum"},
      {"report evidence hash",
       [&](World& w) { return w.act(1, test::report_text(w.a(1), 100 * kVuk, "-")); },
       "invalid evidence hash"},
      {"moderator bond below minimum",
       [&](World& w) { return w.act(1, test::mod_apply_text(w.a(1), 50'000 * kVuk - 1, kUntil)); },
       "moderator bond below minimum"},
      {"moderator statement hash",
       [&](World& w) {
         // Cuts two characters off a well-formed hash, so the length alone is wrong.
         return w.act(1, test::mod_apply_text(w.a(1), 50'000 * kVuk, kUntil, hash_of('5').substr(2)));
       },
       "invalid statement hash"},
      {"moderator already pending",
       [&](World& w) {
         // Nobody votes in between, so the first application is still pending; a candidate need
         // not be active to block a second one.
         EXPECT_TRUE(w.act(1, test::mod_apply_text(w.a(1), 50'000 * kVuk, kUntil)).ok());
         return w.act(1, test::mod_apply_text(w.a(1), 50'000 * kVuk, kUntil));
       },
       "moderator candidate already active/pending"},
      {"lock ending at height + min_lock_blocks",
       [&](World& w) { return w.act(1, test::wallet_text(w.a(1), wallet_bond, kHeight + kMinLock)); },
       ""},
      {"lock one block shorter",
       [&](World& w) { return w.act(1, test::wallet_text(w.a(1), wallet_bond, kHeight + kMinLock - 1)); },
       "VUK lock must last at least 20 blocks"},
      {"lock beyond the unlocked balance",
       [&](World& w) {
         // One unit short of the bond. The message counts in the smallest units, 10^18 to a VUK,
         // so 10,000 VUK reads as 1 followed by 22 zeros.
         w.ledger[w.a(1)] = wallet_bond - 1;
         return w.act(1, test::wallet_text(w.a(1), wallet_bond, kUntil));
       },
       "insufficient unlocked VUK for verified governance lock: required 10000000000000000000000, "
       "available 9999999999999999999999"},
      {"vote of nothing", [&](World& w) {
         // A "budget" vote can name any proposal, here "x". The cases about amounts, conviction
         // and duplicates use that kind so that no candidate has to exist first.
         return w.act(1, test::vote_text(w.a(1), "x", true, 0, 0, kUntil, "budget"));
       }, "vote lock must be non-zero"},
      {"vote for no candidate", [&](World& w) {
         return w.act(1, test::vote_text(w.a(1), w.a(2), true, kVuk, 0, kUntil));
       }, "moderator vote target is not a candidate"},
      {"vote for an expired candidate",
       [&](World& w) {
         // The candidate's term ends at 120. The budget vote at 121 is there only to set off the
         // refresh that marks it expired, since time alone does not. The last vote is still
         // accepted: the target has to be on record as a candidate, not be open for election.
         EXPECT_TRUE(w.act(2, test::mod_apply_text(w.a(2), 50'000 * kVuk, kUntil)).ok());
         EXPECT_TRUE(w.act(3, test::vote_text(w.a(3), "p", true, kVuk, 0, kUntil + 500, "budget"),
                           kUntil + 1)
                         .ok());
         EXPECT_EQ(w.state.moderators.at(w.a(2)).status, kGovernanceExpired);
         return w.act(1, test::vote_text(w.a(1), w.a(2), true, kVuk, 0, kUntil + 500), kUntil + 1);
       },
       ""},
      {"conviction 5", [&](World& w) {
         return w.act(1, test::vote_text(w.a(1), "x", true, kVuk, 5, kUntil, "budget"));
       }, "conviction must be 0..4"},
      {"vote power overflow",
       [&](World& w) {
         // Half the range of u128 plus one is 2^127, and conviction 1 doubles it to 2^128, one
         // past the largest value. Actor 1 holds far less than this, so the answer also fixes the
         // order: power is computed before the balance is looked at.
         return w.act(1, test::vote_text(w.a(1), "x", true, (~u128{0}) / 2 + 1, 1, kUntil, "budget"));
       },
       "vote power overflow"},
      {"second vote with the other choice",
       [&](World& w) {
         // Choice, amount and conviction all differ in the second vote. Voter and proposal alone
         // decide what a duplicate is, so a vote cannot be changed by sending another.
         EXPECT_TRUE(w.act(1, test::vote_text(w.a(1), "x", true, kVuk, 0, kUntil, "budget")).ok());
         return w.act(1, test::vote_text(w.a(1), "x", false, 2 * kVuk, 1, kUntil, "budget"));
       },
       "duplicate governance vote"},
      {"another spelling of the voter is another voter",
       [&](World& w) {
         // Keeps the prefix and the one character after it, and turns the rest into upper case.
         // Actor 1 still signs for this spelling.
         const size_t digits = w.c.network.address_prefix.size() + 1;
         const std::string spelled = w.a(1).substr(0, digits) + test::upper_id(w.a(1).substr(digits));
         EXPECT_NE(spelled, w.a(1));
         // Balances are keyed by the address text as written, so the second spelling needs an
         // entry of its own before it can lock anything.
         w.ledger[spelled] = kVuk;
         EXPECT_TRUE(w.act(1, test::vote_text(w.a(1), "x", true, kVuk, 0, kUntil, "budget")).ok());
         return w.act(1, test::vote_text(spelled, "x", true, kVuk, 0, kUntil, "budget"));
       },
       ""},
      {"decision by no candidate",
       [&](World& w) {
         const std::string id = w.file_report(1);
         return w.act(2, test::decision_text(w.a(2), id, "minor", 0));
       },
       "unknown moderator"},
      {"decision by a pending candidate",
       [&](World& w) {
         const std::string id = w.file_report(1);
         EXPECT_TRUE(w.act(2, test::mod_apply_text(w.a(2), 50'000 * kVuk, kUntil)).ok());
         return w.act(2, test::decision_text(w.a(2), id, "minor", 0));
       },
       "moderator is not active"},
      {"decision at the end of the term, still marked active",
       [&](World& w) {
         const std::string id = w.file_report(1);
         // The term ends at 200 and the decision comes at exactly 200. No vote has refreshed the
         // status since the election at 100, so the record still says active; the refusal has to
         // come from comparing the height with the end of the term.
         w.elect(2, 200);
         return w.act(2, test::decision_text(w.a(2), id, "minor", 0), 200);
       },
       "moderator is not active"},
      {"decision signed by another",
       [&](World& w) {
         const std::string id = w.file_report(1);
         // Actor 2 is an active moderator here, so the missing input of actor 2 is the only thing
         // wrong.
         w.elect(2);
         return w.act(3, test::decision_text(w.a(2), id, "minor", 0));
       },
       "report decision must be authorized by moderator-owned ORV input"},
      {"slash over the maximum",
       [&](World& w) {
         const std::string id = w.file_report(1);
         w.elect(2);
         // One basis point too many. A slash of exactly 2500 is accepted in the last case of the
         // table.
         return w.act(2, test::decision_text(w.a(2), id, "major", 2501));
       },
       "slash exceeds HF101 maximum 2500 bps"},
      {"report id in upper case",
       [&](World& w) {
         const std::string id = w.file_report(1);
         w.elect(2);
         // The id is looked up as text, so it must be spelled exactly as governance_report_id
         // wrote it.
         return w.act(2, test::decision_text(w.a(2), test::upper_id(id), "minor", 0));
       },
       "unknown report id"},
      {"unsupported decision",
       [&](World& w) {
         const std::string id = w.file_report(1);
         w.elect(2);
         return w.act(2, test::decision_text(w.a(2), id, "ban", 0));
       },
       "unsupported decision"},
      {"second decision by another moderator",
       [&](World& w) {
         const std::string id = w.file_report(1);
         w.elect(2);
         // A "reject" may still carry a slash, and it is recorded under "pending:" plus the report
         // id.
         EXPECT_TRUE(w.act(2, test::decision_text(w.a(2), id, "reject", 2500)).ok());
         EXPECT_EQ(w.state.report_cases.at(id).status, "reject");
         EXPECT_EQ(w.state.pending_slashes.at("pending:" + id), 2500u);
         // Actor 3 needs an election of its own, as an inactive moderator would be refused for
         // that reason instead. Actors 5 and 6 can vote again because the candidate, and with it
         // the proposal, is a different one.
         w.elect(3);
         return w.act(3, test::decision_text(w.a(3), id, "minor", 0));
       },
       "report already decided"},
  };
  for (const Case& k : cases) {
    // A fresh World for each case keeps changed limits, lowered balances and earlier actions from
    // reaching the next one.
    World w;
    EXPECT_EQ(message_of(k.run(w)), k.error) << k.name;
  }
}

TEST(GovernanceRules, LockDebitsAtOnceAndTheReplayAgrees) {
  // The ledger the rules debited while accepting a block is the one the replay gives for the
  // chain that holds the block: the balances before any lock less the locks active at its tip.
  World w;
  // Copied before the first lock. The replay starts from balances that know nothing of locks, so
  // passing it the debited ledger would take the same locks out twice.
  const VukLedger gross = w.ledger;
  const uint32_t h = kHeight;
  ASSERT_TRUE(w.act(1, test::wallet_text(w.a(1), 10'000 * kVuk, h + 30), h).ok());
  ASSERT_TRUE(w.act(2, test::vote_text(w.a(2), "x", true, 7 * kVuk, 3, h + 20, "budget"), h).ok());
  // A report names no end for its lock; the bond is held until the report's deadline. The other
  // two locks end at 130 and 120 as their markers say.
  ASSERT_TRUE(w.act(3, test::report_text(w.a(3), 100 * kVuk), h).ok());
  EXPECT_EQ(w.ledger.at(w.a(1)), gross.at(w.a(1)) - 10'000 * kVuk);
  EXPECT_EQ(w.ledger.at(w.a(2)), gross.at(w.a(2)) - 7 * kVuk);  // units, not power
  EXPECT_EQ(*governance_spendable_ledger(gross, w.state, h, w.c), w.ledger);
  // Past the vote's end only the vote's units come back.
  VukLedger later = *governance_spendable_ledger(gross, w.state, h, w.c);
  // A copy, so that moving on to height 120 leaves the accepted state at height 100 as it was.
  GovernanceState released = w.state;
  chain::Block empty;
  // One blank transaction stands in the coinbase's place, whose outputs the replay does not read,
  // so these blocks advance the height and nothing else.
  empty.transactions.emplace_back();
  for (uint32_t t = h + 1; t <= h + 20; ++t) ASSERT_TRUE(apply_governance_block(released, empty, t, w.c).ok());
  later = *governance_spendable_ledger(gross, released, h + 20, w.c);
  EXPECT_EQ(later.at(w.a(2)), gross.at(w.a(2)));
  // The wallet's lock runs to 130 and is still held at 120.
  EXPECT_EQ(later.at(w.a(1)), gross.at(w.a(1)) - 10'000 * kVuk);
}

// Judges whole blocks. Unlike World, the ledger starts empty, so each test states the balances it
// relies on. check() leaves `state` and `ledger` as they were, which lets one test try several
// blocks against the same starting point.
class GovernanceBlockRule : public ::testing::Test {
 protected:
  config::Config c = governance_config();
  test::Coins coins{c};
  GovernanceState state;
  VukLedger ledger;

  std::string a(uint8_t n) const { return test::actor(n, c); }
  chain::Transaction transfer(uint8_t from, uint8_t to, const std::string& amount) {
    return coins.tx(from, {test::marker_out("VUK1|transfer|" + a(from) + "|" + a(to) + "|" + amount +
                                            "|0|ORV")});
  }
  chain::Transaction vote(uint8_t voter, u128 units) {
    return coins.tx(voter, {test::marker_out(
                               test::vote_text(a(voter), "x", true, units, 0, kUntil, "budget"))});
  }
  // Puts a coinbase in front, because the rule skips the first transaction of a block and would
  // otherwise pass over the first one under test. An empty result means the block was accepted.
  std::string check(std::vector<chain::Transaction> txs, uint32_t height = kHeight) {
    chain::Transaction coinbase;
    coinbase.version = 1;
    coinbase.inputs.push_back(chain::TxIn{chain::OutPoint::null(), {1, 2}, 0});
    txs.insert(txs.begin(), coinbase);
    return message_of(validate_block_governance_rules(txs, state, ledger, coins.set, height, c,
                                                      test::no_pools(),
                                                      test::transfers_only(c)));
  }
  // Reads the amount back from the marker, so tests need not know how the text "100" turns into
  // units. The transaction has to carry a valid transfer marker in its first output.
  u128 amount_of(const chain::Transaction& tx) {
    return decode_vuk_transfer_marker(tx.outputs[0].script_pubkey, c.network.address_prefix)->amount;
  }
};

TEST_F(GovernanceBlockRule, JudgesActionsInBlockOrder) {
  ledger[a(1)] = 500 * kVuk;
  const chain::Transaction pay = transfer(1, 2, "100");
  const u128 paid = amount_of(pay);
  ASSERT_GT(paid, 0u);
  // Actor 2 starts with nothing and votes with exactly what the transfer brings. With the transfer
  // first the balance just suffices; with the vote first it is still 0.
  const chain::Transaction voting = vote(2, paid);
  EXPECT_EQ(check({pay, voting}), "");
  EXPECT_EQ(check({voting, pay}),
            "insufficient unlocked VUK for verified governance lock: required " +
                u128_to_string(paid) + ", available 0");

  // Two votes of one voter on one proposal: the block fails at the second, although each
  // passes the mempool check alone, which sees only the chain.
  ledger[a(3)] = 10 * kVuk;
  const chain::Transaction first = vote(3, kVuk);
  const chain::Transaction second =
      coins.tx(3, {test::marker_out(test::vote_text(a(3), "x", false, kVuk, 2, kUntil, "budget"))});
  EXPECT_EQ(check({first, second}), "duplicate governance vote");
  for (const chain::Transaction* tx : {&first, &second}) {
    EXPECT_TRUE(
        check_governance_transaction(*tx, state, ledger, coins.set, kHeight, c, test::no_pools())
            .ok());
  }

  // A block below activation fails on its action.
  EXPECT_EQ(check({first}, kActivation - 1), "Verified Governance v1 activates at block #10");
}

TEST_F(GovernanceBlockRule, CoinbaseMarkersAndSpendsWithinTheBlock) {
  // A marker in the coinbase is neither scanned nor judged.
  std::vector<chain::Transaction> txs;
  chain::Transaction coinbase;
  coinbase.version = 1;
  coinbase.inputs.push_back(chain::TxIn{chain::OutPoint::null(), {1, 2}, 0});
  // A value of 7 would break the one-atom rule, and actor 1 has no VUK yet for the bond. Either
  // would fail the block if the marker were read.
  coinbase.outputs.push_back(test::marker_out(test::report_text(a(1), 100 * kVuk), 7));
  txs.push_back(coinbase);
  EXPECT_TRUE(validate_block_governance_rules(txs, state, ledger, coins.set, kHeight, c,
                                              test::no_pools(), test::no_vuk_effects())
                  .ok());

  // A governance transaction spending a coin made earlier in the same block.
  ledger[a(1)] = 10 * kVuk;
  chain::Transaction parent = coins.tx(1, {chain::TxOut{50'000, orv::test::fixed_key(1).p2pkh()}});
  // The input that proves actor 1 signed is the parent's output, which is not in `coins.set`. It
  // can be found only if the rule adds each transaction's outputs while walking the block, so the
  // reverse order fails.
  chain::Transaction child = coins.spend(
      1, chain::OutPoint{chain::compute_txid(parent), 0},
      {test::marker_out(test::vote_text(a(1), "x", true, kVuk, 0, kUntil, "budget"))});
  EXPECT_EQ(check({parent, child}), "");
  EXPECT_EQ(check({child, parent}).empty(), false);
}

// The mempool check sees the tip alone: the VUK a voter holds there backs the vote, and
// nothing is changed by judging it.
TEST_F(GovernanceBlockRule, MempoolCheckJudgesAgainstTheTipAlone) {
  ledger[a(1)] = 500 * kVuk;
  auto admitted = [&](const chain::Transaction& tx) {
    return message_of(
        check_governance_transaction(tx, state, ledger, coins.set, kHeight, c, test::no_pools()));
  };
  EXPECT_EQ(admitted(vote(1, 500 * kVuk)), "");
  EXPECT_EQ(admitted(vote(2, kVuk)),
            "insufficient unlocked VUK for verified governance lock: required " +
                u128_to_string(kVuk) + ", available 0");
  // Actor 1's earlier vote for all 500 VUK was on the same proposal, yet the balance is still
  // whole and no duplicate is reported: an admitted vote leaves no trace for the next check.
  EXPECT_EQ(admitted(vote(1, 500 * kVuk + 1)),
            "insufficient unlocked VUK for verified governance lock: required " +
                u128_to_string(500 * kVuk + 1) + ", available " + u128_to_string(500 * kVuk));
  EXPECT_EQ(ledger[a(1)], 500 * kVuk);
  EXPECT_TRUE(state.locks.empty());
}

}  // namespace
}  // namespace orv::protocols
