/*
 * Judges verified-governance markers and applies those that pass to a governance state and a VUK
 * book. A transaction first meets the checks common to all actions (activation, a single marker,
 * its exact value, an input spent from the acting address) and then goes to the apply function of
 * its action type. The apply functions that take a bond or a vote lock debit it from the book
 * before they write their record. The block rule does this in block order on one shared working
 * state and book, so a later transaction sees what earlier ones recorded and spent. The mempool
 * check judges one transaction on a fresh working copy.
 */
#include "protocols/governance/governance_rules.h"

#include <algorithm>

#include <fmt/format.h>

#include "chain/script.h"
#include "chain/validation.h"
#include "protocols/auth/parsed_address.h"
#include "protocols/auth/spends_from_address.h"
#include "protocols/block/block_coins.h"
#include "protocols/block/block_marker_view.h"
#include "protocols/vuk/vuk_setting_units.h"
#include "records/address.h"
#include "records/hashing.h"
#include "records/markers.h"
#include "records/vuk_units.h"

namespace orv::protocols {
namespace {

constexpr uint32_t kU32Max = 0xFFFFFFFFu;

// The sum is taken in 64 bits so that it cannot wrap. Height 0xFFFFFFF0 plus 0x20 blocks gives
// 0xFFFFFFFF; in 32 bits it would wrap to 0x10, and a lock that ended long ago would then pass the
// minimum-length check.
uint32_t saturating_height(uint32_t height, uint32_t blocks) {
  const uint64_t sum = static_cast<uint64_t>(height) + blocks;
  return sum > kU32Max ? kU32Max : static_cast<uint32_t>(sum);
}

// A verification or candidacy that still stands blocks a new one of the same key.
bool has_ended(GovernanceStatus status) {
  // Any status not named here counts as still standing, so a status added to the enumeration
  // blocks new applications until it is listed.
  return status == kGovernanceReservedEnded || status == kGovernanceExpired;
}

// The configuration holds bonds as text. A text that does not convert refuses the action, and the
// callers convert it before they lock or record anything.
Result<u128> bond_setting(const std::string& text) { return vuk_setting_units(text); }

// `text` points into the action it was taken from, so an Actor is usable only while the marker
// behind it lives.
struct Actor {
  const std::string* text = nullptr;
  std::string_view refusal;  // when no input spends from the actor
};

Actor actor_of(const GovernanceAction& action) {
  return std::visit(
      [](const auto& a) -> Actor {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, GovernanceWalletAction>) {
          return {&a.address,
                  "verified wallet application must be authorized by a ORV input from that wallet"};
        } else if constexpr (std::is_same_v<T, GovernancePoolAction>) {
          return {&a.owner,
                  "verified pool application must be authorized by a ORV input from the pool owner"};
        } else if constexpr (std::is_same_v<T, GovernanceReportAction>) {
          return {&a.reporter, "report must be authorized by reporter-owned ORV input"};
        } else if constexpr (std::is_same_v<T, GovernanceModApplyAction>) {
          return {&a.candidate, "moderator application must be authorized by candidate-owned ORV input"};
        } else if constexpr (std::is_same_v<T, GovernanceVoteAction>) {
          return {&a.voter, "governance vote must be authorized by voter-owned ORV input"};
        } else {
          // The last branch takes whatever the tests above leave, today only the decision. A new
          // action type needs its own branch here and its own line in the dispatch of
          // judge_governance_transaction.
          return {&a.moderator, "report decision must be authorized by moderator-owned ORV input"};
        }
      },
      action);
}

// What one action is judged with. Apart from the height and the output index it only refers to
// objects of the caller, the txid included, so it must not outlive the call that builds it.
struct Context {
  GovernanceState& state;
  VukBook& ledger;
  const GovernancePoolLookup& pools;
  uint32_t height;
  const config::Config& config;
  const chain::Hash32& txid;
  uint64_t output_index;
  // The votes of the chain below when `state` holds only those of the block being judged.
  const GovernanceState* earlier_votes = nullptr;

  const config::VerifiedGovernanceSettings& settings() const { return config.verified_governance; }
  template <typename Action>
  Status lock(const Action& action) {
    // The action alone determines who pays, how much, until when and under which lock kind; the
    // debit then falls on the same book that later transactions of the block draw on.
    const GovernanceLock l = governance_lock_of(action, height, config);
    return lock_vuk_for_governance(ledger, state, l.address, l.amount, l.until_height, height,
                                   l.lock_kind, config);
  }
};

// A bond equal to the minimum passes. The checks run before the lock because the lock changes the
// book and the state at once.
Status apply_wallet(Context& c, const GovernanceWalletAction& a) {
  ORV_ASSIGN_OR_RETURN(const u128 minimum, bond_setting(c.settings().wallet_bond_units));
  if (a.bond_units < minimum) return Error("wallet verification bond below minimum");
  // An application without an avatar is valid and yields an empty optional, which is recorded as
  // such; only a broken avatar rule returns an error here.
  ORV_ASSIGN_OR_RETURN(std::optional<AvatarProfile> profile,
                       validate_avatar_profile(a.avatar_hash, a.avatar_mime, a.avatar_size,
                                               a.avatar_reference, c.config));
  // No rule ends a wallet verification, so each wallet can be verified once.
  const auto known = c.state.verified_wallets.find(a.address);
  if (known != c.state.verified_wallets.end() && !has_ended(known->second.status)) {
    return Error("wallet already has active/pending verification");
  }
  // The record follows the lock, so a wallet that cannot pay its bond is never entered as
  // verified.
  ORV_TRY(c.lock(a));
  record_verification(c.state, a, std::move(profile), c.height);
  return {};
}

Status apply_pool(Context& c, const GovernancePoolAction& a) {
  // The shared pointer keeps the registry alive for as long as `pool` points into it.
  ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const PoolRegistry> registry, c.pools());
  const auto pool = registry->pools.find(a.pool_id);
  if (pool == registry->pools.end()) return Error("verified pool application target pool not found");
  // This compares texts, so an owner written in another spelling than the registered manager is
  // refused, even though the input check before it works on the parsed address.
  if (pool->second.manager_address != a.owner) {
    return Error("verified pool application owner must match pool manager");
  }
  ORV_ASSIGN_OR_RETURN(const u128 minimum, bond_setting(c.settings().pool_bond_units));
  if (a.bond_units < minimum) return Error("pool verification bond below minimum");
  ORV_ASSIGN_OR_RETURN(std::optional<AvatarProfile> profile,
                       validate_avatar_profile(a.avatar_hash, a.avatar_mime, a.avatar_size,
                                               a.avatar_reference, c.config));
  // The key is the pool, not its owner: one manager may have several pools verified, each with its
  // own bond.
  const auto known = c.state.verified_pools.find(a.pool_id);
  if (known != c.state.verified_pools.end() && !has_ended(known->second.status)) {
    return Error("pool already has active/pending verification");
  }
  ORV_TRY(c.lock(a));
  record_verification(c.state, a, std::move(profile), c.height);
  return {};
}

Status apply_report(Context& c, const GovernanceReportAction& a) {
  // Consensus as the network runs it: the limit counts every case ever filed, decided ones
  // included, although its name speaks of open reports.
  if (c.state.report_cases.size() >= c.settings().max_active_reports) {
    // With a limit of 3, a report that finds 2 cases goes on to the other checks and one that
    // finds 3 is refused.
    return Error("too many open verified-governance reports");
  }
  ORV_ASSIGN_OR_RETURN(const u128 minimum, bond_setting(c.settings().report_bond_units));
  if (a.bond_units < minimum) return Error("report bond below minimum");
  // Only the form is checked. The lower-cased result is dropped, and `a` goes on to the record
  // with the hash text as it was written.
  ORV_TRY(parse_governance_hash(a.evidence_hash, "evidence"));
  ORV_TRY(c.lock(a));
  // The id is made from the txid and the marker's output index, not from the report's content, so
  // the same complaint sent in two transactions is two cases.
  record_report_case(c.state, a, governance_report_id(c.txid, c.output_index), c.height);
  return {};
}

// A candidate whose earlier candidacy has ended may apply again, with a new bond. As with a
// report, the statement hash is only checked for its form.
Status apply_mod_apply(Context& c, const GovernanceModApplyAction& a) {
  ORV_ASSIGN_OR_RETURN(const u128 minimum, bond_setting(c.settings().moderator_bond_units));
  if (a.bond_units < minimum) return Error("moderator bond below minimum");
  ORV_TRY(parse_governance_hash(a.statement_hash, "statement"));
  const auto known = c.state.moderators.find(a.candidate);
  if (known != c.state.moderators.end() && !has_ended(known->second.status)) {
    return Error("moderator candidate already active/pending");
  }
  ORV_TRY(c.lock(a));
  record_moderator_candidate(c.state, a);
  return {};
}

Status apply_vote(Context& c, const GovernanceVoteAction& a) {
  if (a.lock_units == 0) return Error("vote lock must be non-zero");
  // Only the kind "moderator" has its target looked up; for other kinds the proposal id is taken
  // as written. The exact comparison suffices because decoding has lower-cased the kind.
  if (a.proposal_kind == "moderator" && c.state.moderators.count(a.proposal_id) == 0) {
    return Error("moderator vote target is not a candidate");
  }
  if (a.conviction > 4) return Error("conviction must be 0..4");
  u128 power = 0;
  // Power is the locked amount times the multiplier of the conviction, which is known to be 0 to 4
  // by now. A product beyond 128 bits is refused instead of wrapping: 2^127 units with a
  // multiplier of 2 would otherwise count as 0.
  if (__builtin_mul_overflow(a.lock_units, governance_conviction_multiplier(a.conviction), &power)) {
    return Error("vote power overflow");
  }
  // The lock comes before the duplicate check, so a repeated vote without enough VUK fails for its
  // balance and not as a duplicate. A refused duplicate has already debited the book.
  ORV_TRY(c.lock(a));
  // One vote per voter and proposal, whatever the choice and the power. Voters are address
  // texts as written: two spellings of one address are two voters, as the network counts them.
  const std::string voter = governance_voter_key(a);
  // Both sets are needed when a block is judged: a vote from a lower block is found only in
  // `earlier_votes`, and one from an earlier transaction of the same block only in `state`.
  if (c.state.voted.count(voter) != 0 ||
      (c.earlier_votes != nullptr && c.earlier_votes->voted.count(voter) != 0)) {
    return Error("duplicate governance vote");
  }
  if (!insert_governance_vote(c.state, a, power)) return Error("duplicate governance vote");
  // This runs after the vote is inserted, so the new vote is there when the candidates are
  // refreshed. It runs for votes of any kind, so a vote on something else can also change a
  // moderator's status.
  return refresh_moderator_status(c.state, c.settings().moderator_bond_units, c.height);
}

// A decision locks nothing and leaves the book as it was; its authority is the moderator's active
// term.
Status apply_decision(Context& c, const GovernanceDecisionAction& a) {
  const auto moderator = c.state.moderators.find(a.moderator);
  if (moderator == c.state.moderators.end()) return Error("unknown moderator");
  // Expiry happens only when a vote refreshes the candidates, so the term's end is compared
  // here as well.
  if (moderator->second.status != kGovernanceActive ||
      c.height >= moderator->second.lock_until_height) {
    // The end height is exclusive: a moderator locked until 100 can decide at height 99 but not at
    // 100.
    return Error("moderator is not active");
  }
  if (a.slash_bps > c.settings().max_initial_slash_bps) {
    return Error(fmt::format("slash exceeds HF101 maximum {} bps", c.settings().max_initial_slash_bps));
  }
  // Report ids are compared as texts: an upper-case spelling of a txid names no case.
  const auto report = c.state.report_cases.find(a.report_id);
  if (report == c.state.report_cases.end()) return Error("unknown report id");
  if (report->second.status != "open" && report->second.status != "under_review") {
    return Error("report already decided");
  }
  // The names are lower-case only, which is enough because decoding has lower-cased the decision.
  static constexpr std::string_view kDecisions[] = {"minor",   "major",  "warning",
                                                    "suspend", "revoke", "reject"};
  if (std::find(std::begin(kDecisions), std::end(kDecisions), a.decision) == std::end(kDecisions)) {
    return Error("unsupported decision");
  }
  record_decision(c.state, report->second, a, c.height);
  return {};
}

}  // namespace

Status lock_vuk_for_governance(VukBook& ledger, GovernanceState& state, std::string_view address,
                               u128 amount, uint32_t until_height, uint32_t height,
                               std::string_view lock_kind, const config::Config& config) {
  if (amount == 0) return Error("VUK lock must be non-zero");
  const uint32_t min_lock = config.verified_governance.min_lock_blocks;
  // With a minimum of 100 blocks, an action at height 1000 may lock until 1100 but not until 1099.
  // Near the top of the height range the required end saturates, so a lock until 0xFFFFFFFF still
  // passes.
  if (until_height < saturating_height(height, min_lock)) {
    return Error(fmt::format("VUK lock must last at least {} blocks", min_lock));
  }
  const u128 balance = ledger.balance(address);
  // The balance already lacks what earlier locks in this book took. From 50 units a lock of 30
  // leaves 20, and a second lock of 30 is refused with 20 available.
  if (balance < amount) {
    return Error(fmt::format(
        "insufficient unlocked VUK for verified governance lock: required {}, available {}",
        u128_to_string(amount), u128_to_string(balance)));
  }
  // The debit goes first, so that a failed one leaves no lock on record.
  ORV_TRY(ledger.debit(address, amount));
  append_governance_lock(state,
                         GovernanceLock{amount, std::string(address), std::string(lock_kind),
                                        until_height},
                         height);
  return {};
}

namespace {

// `decoded` and `known_txid` are the transaction's markers and txid when its block's were
// read and hashed already.
Status judge_governance_transaction(const chain::Transaction& tx, GovernanceState& state,
                                    const GovernanceState* earlier_votes, VukBook& ledger,
                                    const chain::UtxoView& utxos,
                                    const GovernancePoolLookup& pools, uint32_t height,
                                    const config::Config& config,
                                    const std::vector<GovernanceMarker>* decoded = nullptr,
                                    const chain::Hash32* known_txid = nullptr) {
  std::vector<GovernanceMarker> collected;
  if (decoded == nullptr) collected = collect_governance_markers(tx.outputs, config);
  // Either choice is an existing vector, so nothing is copied. `collected` is declared at function
  // level because this reference, and later the actor's text, point into it.
  const std::vector<GovernanceMarker>& markers = decoded != nullptr ? *decoded : collected;
  // This must precede the activation check, or ordinary transactions would be refused while
  // governance is off.
  if (markers.empty()) return {};
  const config::VerifiedGovernanceSettings& settings = config.verified_governance;
  // A marker that comes too early is an error and is not ignored. The activation height itself is
  // already allowed.
  if (!settings.enabled || height < settings.activation_height) {
    return Error(fmt::format("Verified Governance v1 activates at block #{}",
                             settings.activation_height));
  }
  // The block rule never passes the coinbase here, so this test matters to the callers that hand
  // over a single transaction.
  if (chain::is_coinbase_shaped(tx)) {
    return Error("coinbase cannot carry verified governance markers");
  }
  if (markers.size() > 1) {
    return Error("a transaction may contain exactly one verified governance action");
  }
  const GovernanceMarker& marker = markers.front();
  if (marker.value_atoms != settings.marker_output_atoms) {
    return Error(fmt::format("Verified Governance marker output must be exactly {} atom(s)",
                             settings.marker_output_atoms));
  }
  const chain::Hash32 txid = known_txid != nullptr ? *known_txid : chain::compute_txid(tx);
  const Actor actor = actor_of(marker.action);
  ORV_ASSIGN_OR_RETURN(const chain::Address address, parse_address_remembered(*actor.text));
  if (address.hrp != config.network.address_prefix) return Error("address prefix mismatch");
  // Authority comes from the parsed address, whereas the records that follow are keyed on the text
  // as written.
  if (!spends_from_address(tx.inputs, utxos, address)) return Error(std::string(actor.refusal));

  Context context{state,  ledger, pools, height, config,
                  txid,   marker.output_index, earlier_votes};
  return std::visit(
      [&](const auto& a) -> Status {
        using T = std::decay_t<decltype(a)>;
        // Each instantiation keeps just the line of its own type. An action type without a line
        // here would reach the end of the lambda without returning a Status.
        if constexpr (std::is_same_v<T, GovernanceWalletAction>) return apply_wallet(context, a);
        if constexpr (std::is_same_v<T, GovernancePoolAction>) return apply_pool(context, a);
        if constexpr (std::is_same_v<T, GovernanceReportAction>) return apply_report(context, a);
        if constexpr (std::is_same_v<T, GovernanceModApplyAction>) return apply_mod_apply(context, a);
        if constexpr (std::is_same_v<T, GovernanceVoteAction>) return apply_vote(context, a);
        if constexpr (std::is_same_v<T, GovernanceDecisionAction>) return apply_decision(context, a);
      },
      marker.action);
}

// The state a block is judged on: `before` without its records of votes and locks, which only
// grow with the chain and which the judging only adds to; the votes are looked up in `before`.
GovernanceState working_state_of(const GovernanceState& before) {
  // Fields are copied one by one, so a new field of the state that the rules read has to be added
  // here; otherwise block and mempool judging would see it empty.
  GovernanceState working;
  working.verified_wallets = before.verified_wallets;
  working.verified_pools = before.verified_pools;
  working.moderators = before.moderators;
  working.report_cases = before.report_cases;
  working.pending_slashes = before.pending_slashes;
  working.moderator_tallies = before.moderator_tallies;
  working.active_lock_units = before.active_lock_units;
  working.active_lock_ends = before.active_lock_ends;
  return working;
}

}  // namespace

Status validate_governance_transaction(const chain::Transaction& tx, GovernanceState& state,
                                       VukBook& ledger, const chain::UtxoView& utxos,
                                       const GovernancePoolLookup& pools, uint32_t height,
                                       const config::Config& config) {
  // No earlier votes are passed, so `state` must itself hold all votes of the chain below, or a
  // repeated vote would go unnoticed.
  return judge_governance_transaction(tx, state, nullptr, ledger, utxos, pools, height, config);
}

Result<VukLedger> governance_spendable_ledger(const VukLedger& ledger, const GovernanceState& state,
                                              uint32_t tip_height, const config::Config& config) {
  // The locks are taken out of a copy; the caller's ledger keeps its balances from before the
  // locks.
  VukLedger spendable = ledger;
  ORV_TRY(subtract_governance_locks(spendable, state, tip_height, config));
  return spendable;
}

Status validate_block_governance_rules(std::span<const chain::Transaction> transactions,
                                       const GovernanceState& before, const VukLedger& spendable,
                                       const chain::UtxoSet& utxos, uint32_t height,
                                       const config::Config& config,
                                       const GovernancePoolLookup& pools,
                                       const GovernanceVukStep& vuk_step,
                                       const chain::BlockInputChecks* checks,
                                       const BlockMarkers* markers) {
  // Besides being the answer for an empty block, this keeps subspan(1) below within its bounds.
  if (transactions.empty()) return {};
  // The coinbase is never scanned: its markers are no actions.
  const std::span<const chain::Transaction> ordinary = transactions.subspan(1);
  bool any = markers != nullptr && markers->any_governance();
  // The scan runs only when the caller gave no decoded markers. Here `t` counts from the
  // transaction after the coinbase, so ordinary[0] is transactions[1]; the judging loop below uses
  // block positions instead.
  for (size_t t = 0; markers == nullptr && t < ordinary.size(); ++t) {
    if (has_governance_marker(ordinary[t].outputs, config)) {
      any = true;
      break;
    }
  }
  // A block without a governance action ends here, before its inputs or VUK effects are looked at.
  if (!any) return {};
  // Copying every vote and lock of the chain for each block would cost the chain's length.
  GovernanceState state = working_state_of(before);
  VukBook ledger = VukBook::over(spendable);
  BlockCoins coins(transactions, utxos, checks);
  for (size_t t = 1; t < transactions.size(); ++t) {
    const chain::Transaction& tx = transactions[t];
    ORV_TRY(coins.check_inputs(t, height, config));
    // Without a VUK or governance marker neither step below changes anything.
    if (markers != nullptr && !markers->has_vuk(t) && !markers->has_governance(t)) {
      // The coins are still connected for a skipped transaction, since a later one may spend its
      // outputs.
      ORV_TRY(coins.connect(t, height));
      continue;
    }
    const chain::UtxoView& view = coins.coins_for(t);
    // VUK effects are applied even when the transaction has no governance action, because a
    // transfer changes what later locks can draw on. They come before the action, so VUK that a
    // transaction brings to its own actor can pay for its lock.
    ORV_TRY(vuk_step(tx, ledger, view, height));
    ORV_TRY(judge_governance_transaction(tx, state, &before, ledger, view, pools, height, config,
                                         markers != nullptr ? &markers->governance(t) : nullptr,
                                         &coins.txid(t)));
    // Connecting waits until the transaction is judged, so the input check on the actor looks at
    // the coins as they stood before it.
    ORV_TRY(coins.connect(t, height));
  }
  return {};
}

Status check_governance_transaction(const chain::Transaction& tx, const GovernanceState& tip,
                                    const VukLedger& spendable, const chain::UtxoSet& utxos,
                                    uint32_t height, const config::Config& config,
                                    const GovernancePoolLookup& pools) {
  // This returns before the state is copied, which spares transactions without an action that
  // cost.
  if (!has_governance_marker(tx.outputs, config)) return {};
  GovernanceState state = working_state_of(tip);
  VukBook ledger = VukBook::over(spendable);
  const chain::UtxoSetView view(utxos);
  // Each call starts from the tip again and its copies are dropped, so two waiting votes of one
  // voter on one proposal can both pass here; in a block the second is refused. No VUK step runs
  // either, so VUK that the transaction itself brings in does not count towards its lock.
  return judge_governance_transaction(tx, state, &tip, ledger, view, pools, height, config);
}

}  // namespace orv::protocols
