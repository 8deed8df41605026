/*
 * Replays governance markers block by block into an in-memory state, then takes the VUK they lock
 * out of a ledger. Each marker is checked for its output value and dispatched by action type to
 * the code that writes its lock, record or decision. Locks go into an append-only list, while sums
 * per address and an index by end height follow the tip. Blocks must be applied in height order,
 * and the state must stand at the ledger's tip, because the subtraction reads those running sums.
 */
#include "protocols/governance/governance_state.h"

#include <fmt/format.h>

#include "protocols/block/block_marker_view.h"
#include "protocols/vuk/vuk_setting_units.h"
#include "records/hashing.h"
#include "records/markers.h"
#include "records/vuk_units.h"

namespace orv::protocols {
namespace {

constexpr u128 kU128Max = ~u128{0};
constexpr uint32_t kU32Max = 0xFFFFFFFFu;

u128 saturating_add(u128 a, u128 b) { return a > kU128Max - b ? kU128Max : a + b; }

// Unsigned addition wraps, and a result below the old value shows that it did. Adding 2 to a low
// part of 2^128 - 1 leaves low 1 and one carry.
void add_to(LockSum& sum, u128 amount) {
  const u128 before = sum.low;
  sum.low += amount;
  if (sum.low < before) ++sum.carries;
}

// Undoes add_to for an amount added earlier. The borrow test must come before the subtraction,
// while low still holds the old value: taking 2 from low 1 with one carry gives carries 0 and low
// 2^128 - 1 again.
void take_from(LockSum& sum, u128 amount) {
  if (sum.low < amount) --sum.carries;
  sum.low -= amount;
}

bool governance_on_at(const config::Config& config, uint32_t height) {
  return config.verified_governance.enabled && height >= config.verified_governance.activation_height;
}

// Releases the locks whose end the tip has reached.
void release_ended_locks(GovernanceState& state, uint32_t tip_height) {
  auto& ends = state.active_lock_ends;
  // The multimap is sorted by end height, so the loop stops at the first end above the tip: at tip
  // 120, ends 119 and 120 go and 121 stays.
  while (!ends.empty() && ends.begin()->first <= tip_height) {
    const GovernanceLock& lock = state.locks[ends.begin()->second];
    auto sum = state.active_lock_units.find(lock.address);
    take_from(sum->second, lock.amount);
    // The map takes part in the state's equality, so a zero sum left behind would make two
    // otherwise equal states differ.
    if (sum->second == LockSum{}) state.active_lock_units.erase(sum);
    ends.erase(ends.begin());
  }
}

// Wallet and pool markers validate the avatar before they touch the state, so a refused avatar
// leaves neither a lock nor a record.
Status record_marker(GovernanceState& state, const GovernanceMarker& marker,
                     const chain::Hash32& txid, uint32_t height, const config::Config& config) {
  return std::visit(
      [&](const auto& a) -> Status {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, GovernanceWalletAction> ||
                      std::is_same_v<T, GovernancePoolAction>) {
          ORV_ASSIGN_OR_RETURN(std::optional<AvatarProfile> profile,
                               validate_avatar_profile(a.avatar_hash, a.avatar_mime, a.avatar_size,
                                                       a.avatar_reference, config));
          append_governance_lock(state, governance_lock_of(a, height, config), height);
          record_verification(state, a, std::move(profile), height);
        } else if constexpr (std::is_same_v<T, GovernanceReportAction>) {
          append_governance_lock(state, governance_lock_of(a, height, config), height);
          record_report_case(state, a, governance_report_id(txid, marker.output_index), height);
        } else if constexpr (std::is_same_v<T, GovernanceModApplyAction>) {
          append_governance_lock(state, governance_lock_of(a, height, config), height);
          record_moderator_candidate(state, a);
        } else if constexpr (std::is_same_v<T, GovernanceVoteAction>) {
          append_governance_lock(state, governance_lock_of(a, height, config), height);
          // Has to precede the refresh, so that this vote's power can already elect a candidate at
          // this height.
          insert_governance_vote(state, a, governance_vote_power(a.lock_units, a.conviction));
          ORV_TRY(refresh_moderator_status(state, config.verified_governance.moderator_bond_units,
                                           height));
        } else {
          // The remaining alternative is a decision. It takes no lock, and one naming an unknown
          // report is passed over without an error.
          auto found = state.report_cases.find(a.report_id);
          if (found != state.report_cases.end()) record_decision(state, found->second, a, height);
        }
        return {};
      },
      marker.action);
}

}  // namespace

GovernanceLock governance_lock_of(const GovernanceWalletAction& a, uint32_t, const config::Config&) {
  return {a.bond_units, a.address, std::string(kLockWalletVerification), a.lock_until_height};
}
GovernanceLock governance_lock_of(const GovernancePoolAction& a, uint32_t, const config::Config&) {
  return {a.bond_units, a.owner, std::string(kLockPoolVerification), a.lock_until_height};
}
// A report's lock end is computed from the block that carries it, not read from the action: height
// 100 with a window of 50 blocks holds the bond until 150.
GovernanceLock governance_lock_of(const GovernanceReportAction& a, uint32_t height,
                                  const config::Config& config) {
  return {a.bond_units, a.reporter, std::string(kLockReportBond),
          governance_report_deadline(height, config)};
}
GovernanceLock governance_lock_of(const GovernanceModApplyAction& a, uint32_t,
                                  const config::Config&) {
  return {a.bond_units, a.candidate, std::string(kLockModeratorCandidate), a.lock_until_height};
}
// The lock holds the units, not the power.
GovernanceLock governance_lock_of(const GovernanceVoteAction& a, uint32_t, const config::Config&) {
  return {a.lock_units, a.voter, std::string(kLockGovernanceVote), a.lock_until_height};
}

// The whole earlier record is replaced, applied height included. The lock taken with it is a
// separate entry and keeps holding its units until its own end.
void record_verification(GovernanceState& state, const GovernanceWalletAction& a,
                         std::optional<AvatarProfile> profile, uint32_t height) {
  state.verified_wallets[a.address] =
      WalletVerification{a.address,    a.display_name,      std::move(profile),
                         a.bond_units, a.lock_until_height, height,
                         kGovernancePending};
}

void record_verification(GovernanceState& state, const GovernancePoolAction& a,
                         std::optional<AvatarProfile> profile, uint32_t height) {
  state.verified_pools[a.pool_id] =
      PoolVerification{a.pool_id,          a.owner,      a.display_name,
                       std::move(profile), a.bond_units, a.lock_until_height,
                       height,             kGovernancePending};
}

void record_report_case(GovernanceState& state, const GovernanceReportAction& a,
                        std::string report_id, uint32_t height) {
  ReportCase report;
  // Copied, because the parameter itself is moved into the map key at the end.
  report.report_id = report_id;
  report.reporter = a.reporter;
  report.target_kind = a.target_kind;
  report.target_id = a.target_id;
  report.report_category = a.report_category;
  report.report_severity = a.report_severity;
  report.evidence_hash = ascii_lower(a.evidence_hash);
  report.evidence_reference = a.evidence_reference;
  report.bond_units = a.bond_units;
  report.status = "open";
  report.filed_height = height;
  state.report_cases[std::move(report_id)] = std::move(report);
}

// Starts from a default candidate, so applying again goes back to pending and clears the
// activation height. The votes live in moderator_tallies under the same text, and the next refresh
// copies them back in.
void record_moderator_candidate(GovernanceState& state, const GovernanceModApplyAction& a) {
  ModeratorCandidate candidate;
  candidate.candidate = a.candidate;
  candidate.statement_hash = ascii_lower(a.statement_hash);
  candidate.statement_reference = a.statement_reference;
  candidate.bond_units = a.bond_units;
  candidate.lock_until_height = a.lock_until_height;
  state.moderators[a.candidate] = std::move(candidate);
}

// The caller must pass the case stored under a.report_id, since the slash key is built from the
// action. The slash is noted as pending and no bond is reduced here.
void record_decision(GovernanceState& state, ReportCase& report, const GovernanceDecisionAction& a,
                     uint32_t height) {
  report.status = a.decision;
  report.decided_height = height;
  if (a.slash_bps != 0) state.pending_slashes["pending:" + a.report_id] = a.slash_bps;
}

u128 governance_conviction_multiplier(uint8_t conviction) {
  static constexpr u128 kMultipliers[] = {1, 2, 3, 4, 6};
  return conviction <= 4 ? kMultipliers[conviction] : 1;
}

u128 governance_vote_power(u128 lock_units, uint8_t conviction) {
  const u128 multiplier = governance_conviction_multiplier(conviction);
  // Dividing finds the overflow before it happens, and the zero test keeps the division defined.
  // With 2^127 units and multiplier 2 the quotient is 1, so the result saturates; 100 units at
  // conviction 4 give 600.
  if (lock_units != 0 && multiplier > kU128Max / lock_units) return kU128Max;
  return lock_units * multiplier;
}

namespace {

// "kind|proposal|voter|", the kind lower-cased: the front both vote keys share. Every vote of
// a block builds both, so they are appended rather than formatted.
std::string voter_key_front(const GovernanceVoteAction& vote, size_t room) {
  std::string key = ascii_lower(vote.proposal_kind);
  key.reserve(key.size() + vote.proposal_id.size() + vote.voter.size() + 3 + room);
  key += '|';
  key += vote.proposal_id;
  key += '|';
  key += vote.voter;
  key += '|';
  return key;
}

}  // namespace

// The key holds the power, not the units or the conviction: 200 units at conviction 0 and 100 at
// conviction 1 both have power 200 and share a key, while another power or choice makes a new one.
std::string governance_vote_key(const GovernanceVoteAction& vote, u128 power) {
  const std::string units = u128_to_string(power);
  std::string key = voter_key_front(vote, units.size() + 4);
  key += units;
  key += vote.approve ? "|yes" : "|no";
  return key;
}

std::string governance_voter_key(const GovernanceVoteAction& vote) {
  return voter_key_front(vote, 0);
}

std::string governance_report_id(const chain::Hash32& txid, uint64_t output_index) {
  return fmt::format("{}:{}", chain::hash32_to_hex(txid), output_index);
}

uint32_t governance_report_deadline(uint32_t height, const config::Config& config) {
  // Added in 64 bits so that the clamp sees the true sum: height 4294967290 plus a window of 10 is
  // 4294967300, cut to 4294967295.
  const uint64_t deadline =
      static_cast<uint64_t>(height) + config.verified_governance.appeal_window_blocks;
  return deadline > kU32Max ? kU32Max : static_cast<uint32_t>(deadline);
}

void append_governance_lock(GovernanceState& state, GovernanceLock lock, uint32_t height) {
  if (lock.until_height > height) {
    add_to(state.active_lock_units[lock.address], lock.amount);
    // Must run before the push below: size() is the index this lock is about to get, and the lock
    // has not been moved from yet. The index stays valid because the list is append-only.
    state.active_lock_ends.emplace(lock.until_height, state.locks.size());
  }
  state.locks.push_back(std::move(lock));
}

bool insert_governance_vote(GovernanceState& state, const GovernanceVoteAction& vote, u128 power) {
  if (!state.votes.insert(governance_vote_key(vote, power)).second) return false;
  state.voted.insert(governance_voter_key(vote));
  // Only moderator yes votes count in an election; the key's kind is the lower-cased one.
  if (ascii_lower(vote.proposal_kind) == "moderator" && vote.approve) {
    GovernanceState::Tally& tally = state.moderator_tallies[vote.proposal_id];
    tally.power = saturating_add(tally.power, power);
    if (tally.votes != kU32Max) ++tally.votes;
  }
  return true;
}

Status refresh_moderator_status(GovernanceState& state, std::string_view moderator_bond_units,
                                uint32_t height) {
  ORV_ASSIGN_OR_RETURN(const u128 bond, vuk_setting_units(moderator_bond_units));
  const u128 threshold = saturating_add(bond, bond);
  // Votes are never removed: every yes vote cast for a candidate text counts, also after the
  // candidate expired and applied again.
  for (auto& [text, candidate] : state.moderators) {
    const auto tally = state.moderator_tallies.find(text);
    candidate.yes_power = tally == state.moderator_tallies.end() ? 0 : tally->second.power;
    candidate.yes_votes = tally == state.moderator_tallies.end() ? 0 : tally->second.votes;
    bool elected_now = false;
    // With a bond of 500 the threshold is 1000: yes votes of 400 and 600 elect a pending
    // candidate, while a single vote of 1000 does not. An expired candidate must apply again
    // first, as the test asks for pending.
    if (candidate.status == kGovernancePending && candidate.yes_power >= threshold &&
        candidate.yes_votes >= 2 && candidate.lock_until_height > height) {
      candidate.status = kGovernanceActive;
      candidate.activated_height = height;
      elected_now = true;
    }
    // Covers pending and active candidates alike: a term ending at 120 still runs at height 119
    // and is expired at 120.
    if (!elected_now && candidate.status != kGovernanceReservedEnded &&
        candidate.lock_until_height <= height) {
      candidate.status = kGovernanceExpired;
    }
  }
  return {};
}

Status apply_governance_block(GovernanceState& state, const chain::Block& block, uint32_t height,
                              const config::Config& config, const BlockMarkers* decoded,
                              std::span<const chain::Hash32> txids) {
  if (height != 0 && governance_on_at(config, height)) {
    // The coinbase carries no action.
    for (size_t t = 1; t < block.transactions.size(); ++t) {
      const chain::Transaction& tx = block.transactions[t];
      std::vector<GovernanceMarker> collected;
      if (decoded == nullptr) collected = collect_governance_markers(tx.outputs, config);
      const std::vector<GovernanceMarker>& markers =
          decoded != nullptr ? decoded->governance(t) : collected;
      if (markers.empty()) continue;
      // Hashed here just for transactions that have markers. A given span is indexed by position
      // in the block, so it must include the coinbase's txid at index 0.
      const chain::Hash32 txid = txids.empty() ? chain::compute_txid(tx) : txids[t];
      for (const GovernanceMarker& marker : markers) {
        if (marker.value_atoms != config.verified_governance.marker_output_atoms) {
          return Error(fmt::format("Verified Governance marker output must be exactly {} atom(s)",
                                   config.verified_governance.marker_output_atoms));
        }
        // A failure keeps the effects of earlier markers in the state, so a caller must discard
        // it, as build_governance_state does by returning the error alone.
        ORV_TRY(record_marker(state, marker, txid, height, config));
      }
    }
  }
  // Runs even for blocks whose markers were skipped, so the active sums follow the tip at every
  // height applied.
  release_ended_locks(state, height);
  return {};
}

Result<GovernanceState> build_governance_state(const config::Config& config,
                                               std::span<const chain::Block> blocks) {
  GovernanceState state;
  if (!config.verified_governance.enabled) return state;
  // The index serves as the height, so the span must start at the chain's first block.
  for (size_t h = 0; h < blocks.size(); ++h) {
    ORV_TRY(apply_governance_block(state, blocks[h], static_cast<uint32_t>(h), config));
  }
  return state;
}

Status subtract_governance_locks(VukLedger& ledger, const GovernanceState& state,
                                 uint32_t tip_height, const config::Config& config) {
  if (!governance_on_at(config, tip_height)) return {};
  for (const auto& [address, sum] : state.active_lock_units) {
    const u128 locked = sum.saturated();
    const u128 balance = vuk_balance_of(ledger, address);
    // Guards the unsigned subtraction below: balance 1000 with 300 locked leaves 700, while 200
    // with 300 locked would wrap. On failure, addresses visited earlier stay reduced, so the
    // ledger must not be used further.
    if (balance < locked) {
      return Error(fmt::format("verified governance lock exceeds VUK balance for {}", address));
    }
    ledger[address] = balance - locked;
  }
  return {};
}

Status subtract_governance_locks(VukLedger& ledger, const config::Config& config,
                                 std::span<const chain::Block> blocks) {
  const uint32_t tip = blocks.empty() ? 0 : static_cast<uint32_t>(blocks.size() - 1);
  // Tested before the replay, which would otherwise walk the whole chain for nothing.
  if (!governance_on_at(config, tip)) return {};
  ORV_ASSIGN_OR_RETURN(const GovernanceState state, build_governance_state(config, blocks));
  return subtract_governance_locks(ledger, state, tip, config);
}

}  // namespace orv::protocols
