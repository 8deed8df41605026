#pragma once
// Verified-governance actions as VGOV1 markers carry them: "VGOV1|kind|field|...", one action
// per marker output. Decoding reports nothing: an output that does not decode exactly is no
// action. The hash and avatar rules below are applied later, by the state and the rules.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"
#include "records/records.h"
#include "util/result.h"
#include "util/text.h"

namespace orv::protocols {

// Address texts are kept trimmed as written, not re-formatted: two spellings of one address
// are two actors to every rule that keys on them.
struct GovernanceWalletAction {
  std::string address;
  std::string display_name;
  std::string avatar_hash;  // trimmed, unchecked until the avatar rule
  std::string avatar_mime;
  uint32_t avatar_size = 0;
  std::string avatar_reference;
  u128 bond_units = 0;
  uint32_t lock_until_height = 0;
  friend bool operator==(const GovernanceWalletAction&, const GovernanceWalletAction&) = default;
};

struct GovernancePoolAction {
  chain::Hash32 pool_id{};
  std::string owner;
  std::string display_name;
  std::string avatar_hash;
  std::string avatar_mime;
  uint32_t avatar_size = 0;
  std::string avatar_reference;
  u128 bond_units = 0;
  uint32_t lock_until_height = 0;
  friend bool operator==(const GovernancePoolAction&, const GovernancePoolAction&) = default;
};

struct GovernanceReportAction {
  std::string reporter;
  std::string target_kind;  // lower-cased
  std::string target_id;
  std::string report_category;
  std::string report_severity;  // lower-cased
  std::string evidence_hash;    // trimmed, unchecked until validation
  std::string evidence_reference;
  u128 bond_units = 0;
  friend bool operator==(const GovernanceReportAction&, const GovernanceReportAction&) = default;
};

struct GovernanceModApplyAction {
  std::string candidate;
  std::string statement_hash;
  std::string statement_reference;
  u128 bond_units = 0;
  uint32_t lock_until_height = 0;
  friend bool operator==(const GovernanceModApplyAction&, const GovernanceModApplyAction&) = default;
};

struct GovernanceVoteAction {
  std::string voter;
  std::string proposal_kind;  // lower-cased
  std::string proposal_id;
  bool approve = false;
  u128 lock_units = 0;
  uint8_t conviction = 0;
  uint32_t lock_until_height = 0;
  friend bool operator==(const GovernanceVoteAction&, const GovernanceVoteAction&) = default;
};

struct GovernanceDecisionAction {
  std::string moderator;
  std::string report_id;
  std::string decision;  // lower-cased
  uint16_t slash_bps = 0;
  friend bool operator==(const GovernanceDecisionAction&, const GovernanceDecisionAction&) = default;
};

using GovernanceAction =
    std::variant<GovernanceWalletAction, GovernancePoolAction, GovernanceReportAction,
                 GovernanceModApplyAction, GovernanceVoteAction, GovernanceDecisionAction>;

struct GovernanceMarker {
  GovernanceAction action;
  uint64_t output_index = 0;  // counting every output of the transaction
  uint64_t value_atoms = 0;
  friend bool operator==(const GovernanceMarker&, const GovernanceMarker&) = default;
};

// An accepted avatar: the hash lower-cased, the type "image/png" or "image/webp".
struct AvatarProfile {
  std::string avatar_hash;
  std::string avatar_mime;
  std::string avatar_reference;
  uint32_t avatar_size = 0;
  friend bool operator==(const AvatarProfile&, const AvatarProfile&) = default;
};

// Reads only the address prefix and the display-name, avatar-reference and evidence-reference
// byte limits of the configuration.
std::optional<GovernanceAction> decode_governance_marker(std::span<const uint8_t> script,
                                                         const config::Config& config);
std::vector<GovernanceMarker> collect_governance_markers(std::span<const chain::TxOut> outputs,
                                                         const config::Config& config);
// True when some output decodes as a governance action; stops at the first.
bool has_governance_marker(std::span<const chain::TxOut> outputs, const config::Config& config);

// The hex-text field: "-" or empty is the empty text, else hexadecimal UTF-8 of at most
// `maximum_bytes` bytes that passes the plain text rule; nothing when it does not.
std::optional<std::string> decode_hex_text_field(std::string_view field, uint64_t maximum_bytes);

// Trimmed and lower-cased, exactly 64 hexadecimal digits; else "invalid <word> hash".
Result<std::string> parse_governance_hash(std::string_view text, std::string_view word);

// The avatar of a wallet or pool application: a profile, none (hash empty or "-" with the
// other three fields empty), or the first rule it breaks.
Result<std::optional<AvatarProfile>> validate_avatar_profile(std::string_view avatar_hash,
                                                             std::string_view avatar_mime,
                                                             uint32_t avatar_size,
                                                             std::string_view avatar_reference,
                                                             const config::Config& config);

}  // namespace orv::protocols
