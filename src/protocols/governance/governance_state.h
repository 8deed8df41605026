#pragma once
// What verified governance knows at one chain tip: verifications, moderator candidates,
// report cases, votes, proposed slashes and the VUK locked behind them. Derived from the
// chain's VGOV1 markers alone; nothing is stored.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "protocols/governance/governance_markers.h"
#include "protocols/vuk/vuk_amounts.h"
#include "records/records.h"
#include "util/result.h"
#include "util/text.h"

namespace orv::protocols {

class BlockMarkers;

inline constexpr std::string_view kLockWalletVerification = "wallet_verification";
inline constexpr std::string_view kLockPoolVerification = "pool_verification";
inline constexpr std::string_view kLockReportBond = "report_bond";
inline constexpr std::string_view kLockModeratorCandidate = "moderator_candidate";
inline constexpr std::string_view kLockGovernanceVote = "governance_vote";

// Holds `amount` out of the address's spendable VUK while the tip is below `until_height`.
struct GovernanceLock {
  u128 amount = 0;
  std::string address;
  std::string lock_kind;
  uint32_t until_height = 0;
  friend bool operator==(const GovernanceLock&, const GovernanceLock&) = default;
};

// Codes 2 to 4 are reserved and produced by no action; 4 still counts as ended for a new
// application and never turns into expired.
using GovernanceStatus = uint8_t;
inline constexpr GovernanceStatus kGovernancePending = 0;
inline constexpr GovernanceStatus kGovernanceActive = 1;
inline constexpr GovernanceStatus kGovernanceReservedEnded = 4;
inline constexpr GovernanceStatus kGovernanceExpired = 5;

struct WalletVerification {
  std::string address;
  std::string display_name;
  std::optional<AvatarProfile> profile;
  u128 bond_units = 0;
  uint32_t lock_until_height = 0;
  uint32_t applied_height = 0;
  GovernanceStatus status = kGovernancePending;  // no rule changes it
  friend bool operator==(const WalletVerification&, const WalletVerification&) = default;
};

struct PoolVerification {
  chain::Hash32 pool_id{};
  std::string owner;
  std::string display_name;
  std::optional<AvatarProfile> profile;
  u128 bond_units = 0;
  uint32_t lock_until_height = 0;
  uint32_t applied_height = 0;
  GovernanceStatus status = kGovernancePending;
  friend bool operator==(const PoolVerification&, const PoolVerification&) = default;
};

struct ModeratorCandidate {
  std::string candidate;
  std::string statement_hash;  // lower-case
  std::string statement_reference;
  u128 bond_units = 0;
  uint32_t lock_until_height = 0;  // the end of the bond lock and of the term
  GovernanceStatus status = kGovernancePending;
  u128 yes_power = 0;
  uint32_t yes_votes = 0;
  std::optional<uint32_t> activated_height;
  friend bool operator==(const ModeratorCandidate&, const ModeratorCandidate&) = default;
};

struct ReportCase {
  std::string report_id;  // "<txid>:<output index>"
  std::string reporter;
  std::string target_kind;
  std::string target_id;
  std::string report_category;
  std::string report_severity;
  std::string evidence_hash;  // lower-cased
  std::string evidence_reference;
  u128 bond_units = 0;
  std::string status;  // "open", then the decision word
  std::optional<uint32_t> decided_height;
  uint32_t filed_height = 0;
  friend bool operator==(const ReportCase&, const ReportCase&) = default;
};

// A sum of lock amounts kept exact beyond 128 bits, so that a lock's end takes out exactly
// what its start put in; read saturated at 2^128 - 1.
struct LockSum {
  u128 low = 0;
  uint64_t carries = 0;
  u128 saturated() const { return carries != 0 ? ~u128{0} : low; }
  friend bool operator==(const LockSum&, const LockSum&) = default;
};

struct GovernanceState {
  std::vector<GovernanceLock> locks;  // in the order applied; never pruned
  std::unordered_map<std::string, WalletVerification> verified_wallets;
  std::map<chain::Hash32, PoolVerification> verified_pools;
  std::unordered_map<std::string, ModeratorCandidate> moderators;
  std::unordered_map<std::string, ReportCase> report_cases;
  std::unordered_set<std::string> votes;  // vote key texts
  std::unordered_map<std::string, u128> pending_slashes;  // "pending:<report id>" -> bps

  // Kept beside the records so that a block or a balance costs its own work instead of a
  // pass over every lock or vote: the yes tallies of moderator votes by proposal id, and the
  // locks still holding VUK at the tip (those whose end is above it) with their sums.
  struct Tally {
    u128 power = 0;
    uint32_t votes = 0;
    friend bool operator==(const Tally&, const Tally&) = default;
  };
  std::unordered_map<std::string, Tally> moderator_tallies;
  std::unordered_set<std::string> voted;  // "<kind>|<id>|<voter>|" of every vote key
  std::unordered_map<std::string, LockSum> active_lock_units;
  std::multimap<uint32_t, size_t> active_lock_ends;  // until height -> index in `locks`

  friend bool operator==(const GovernanceState&, const GovernanceState&) = default;
};

// Vote power: the locked units times 1, 2, 3, 4 or 6 for conviction 0 to 4 (1 above 4),
// saturating at 2^128 - 1.
u128 governance_vote_power(u128 lock_units, uint8_t conviction);
// 1, 2, 3, 4 or 6 for conviction 0 to 4; 1 above 4, which validation never lets through.
u128 governance_conviction_multiplier(uint8_t conviction);
// "<kind>|<id>|<voter>|<power>|yes" (or "no").
std::string governance_vote_key(const GovernanceVoteAction& vote, u128 power);
// "<kind>|<id>|<voter>|": what every key of one voter's vote on one proposal begins with.
std::string governance_voter_key(const GovernanceVoteAction& vote);
// "<txid hex>:<output index>".
std::string governance_report_id(const chain::Hash32& txid, uint64_t output_index);
// h + appeal_window_blocks, saturating at 4294967295.
uint32_t governance_report_deadline(uint32_t height, const config::Config& config);

// The lock an action takes at `height`: its bond (or a vote's units) held by its actor until
// its lock end (a report's until the report deadline).
GovernanceLock governance_lock_of(const GovernanceWalletAction& a, uint32_t height,
                                  const config::Config& config);
GovernanceLock governance_lock_of(const GovernancePoolAction& a, uint32_t height,
                                  const config::Config& config);
GovernanceLock governance_lock_of(const GovernanceReportAction& a, uint32_t height,
                                  const config::Config& config);
GovernanceLock governance_lock_of(const GovernanceModApplyAction& a, uint32_t height,
                                  const config::Config& config);
GovernanceLock governance_lock_of(const GovernanceVoteAction& a, uint32_t height,
                                  const config::Config& config);

// The records an accepted action leaves, the same for the replay and the rules; hashes are
// stored lower-cased. A verification or candidate replaces an earlier one of the same key.
void record_verification(GovernanceState& state, const GovernanceWalletAction& a,
                         std::optional<AvatarProfile> profile, uint32_t height);
void record_verification(GovernanceState& state, const GovernancePoolAction& a,
                         std::optional<AvatarProfile> profile, uint32_t height);
void record_report_case(GovernanceState& state, const GovernanceReportAction& a,
                        std::string report_id, uint32_t height);
void record_moderator_candidate(GovernanceState& state, const GovernanceModApplyAction& a);
void record_decision(GovernanceState& state, ReportCase& report, const GovernanceDecisionAction& a,
                     uint32_t height);

// Appends a lock taken at `height`; it counts as active while the tip is below its end.
void append_governance_lock(GovernanceState& state, GovernanceLock lock, uint32_t height);
// Inserts a vote key, counting a new moderator yes vote in its tally; false when the key was
// already there (nothing changes then).
bool insert_governance_vote(GovernanceState& state, const GovernanceVoteAction& vote, u128 power);

// Sets every candidate's tally and status at `height`: elected at power >= 2 x the moderator
// bond with at least 2 votes while its term lasts; expired once the height reaches the end of
// its term. Fails only on an unreadable moderator_bond_units ("invalid VUK units").
Status refresh_moderator_status(GovernanceState& state, std::string_view moderator_bond_units,
                                uint32_t height);

// The governance actions of a block at `height` applied as the replay applies them (no rule is
// checked), then the locks that end at `height` released from the active sums.
// `markers` and `txids`, when given, are the block's decoded markers and txids.
Status apply_governance_block(GovernanceState& state, const chain::Block& block, uint32_t height,
                              const config::Config& config, const BlockMarkers* markers = nullptr,
                              std::span<const chain::Hash32> txids = {});

// Every governance action of the chain replayed (block i at height i).
Result<GovernanceState> build_governance_state(const config::Config& config,
                                               std::span<const chain::Block> blocks);

// Takes the locks active at `tip_height` (those of `state`, which holds the chain up to that
// tip) out of `ledger`: the last step of the VUK ledger replay. Fails with "verified governance
// lock exceeds VUK balance for <address>" when locks exceed a balance. Does nothing unless
// governance is enabled and the tip has reached its activation height.
Status subtract_governance_locks(VukLedger& ledger, const GovernanceState& state,
                                 uint32_t tip_height, const config::Config& config);
// The same for a chain given by its blocks, whose governance state it replays.
Status subtract_governance_locks(VukLedger& ledger, const config::Config& config,
                                 std::span<const chain::Block> blocks);

}  // namespace orv::protocols
