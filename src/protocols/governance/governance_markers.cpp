/*
 * Turns governance marker scripts into typed actions, and checks hash and avatar values for
 * callers. A script passes a frame test and is split into pieces; its kind word then picks an
 * action struct, whose fields a FieldReader fills in order. The reader remembers the first failure
 * and is asked once at the end, so an action comes back whole or not at all. Decoding does not run
 * the hash and avatar checks; those are separate functions.
 */
#include "protocols/governance/governance_markers.h"

#include <cstring>

#include <fmt/format.h>

#include "protocols/auth/parsed_address.h"
#include "records/address.h"
#include "records/markers.h"

namespace orv::protocols {
namespace {

constexpr std::string_view kTag = "VGOV1";

// Reads the kind's fields in order; any failing field, or a piece left over, is no action.
class FieldReader {
 public:
  // Holds references only, so the pieces and the config must outlive the reader.
  FieldReader(const std::vector<std::string_view>& pieces, const config::Config& config)
      : pieces_(pieces), config_(config) {}

  bool ok() const { return ok_; }
  // Also rejects surplus pieces. A vote has 7 fields, so next_ runs from 2 to 9 and exactly 9
  // pieces are needed; a tenth makes this false.
  bool finished() const { return ok_ && next_ == pieces_.size(); }

  // Parsing serves as the check, network prefix included; what is returned is the trimmed text,
  // not the parsed address.
  std::string address() {
    const std::optional<std::string_view> field = take();
    if (!field) return {};
    const std::string_view text = trim_white_space(*field);
    if (!parse_address_with_prefix_remembered(text, config_.network.address_prefix).ok()) return fail();
    return std::string(text);
  }
  chain::Hash32 hash32() {
    const std::optional<std::string_view> field = take();
    if (!field) return {};
    auto hash = chain::parse_hash32_hex(trim_white_space(*field));
    if (!hash.ok()) {
      fail();
      return {};
    }
    return *hash;
  }
  // Takes whatever the piece holds, even nothing, so hashes and MIME types read this way are still
  // unchecked after decoding. parse_governance_hash and validate_avatar_profile test such values.
  std::string plain() {
    const std::optional<std::string_view> field = take();
    return field ? std::string(trim_white_space(*field)) : std::string();
  }
  std::string text(uint64_t limit) {
    const std::optional<std::string_view> field = take();
    if (!field) return {};
    auto parsed = parse_marker_text_field(*field, limit, "governance field");
    if (!parsed.ok()) return fail();
    return std::move(parsed).value();
  }
  std::string lower_text(uint64_t limit) { return ascii_lower(text(limit)); }
  std::string hex_text(uint64_t limit) {
    const std::optional<std::string_view> field = take();
    if (!field) return {};
    std::optional<std::string> decoded = decode_hex_text_field(*field, limit);
    if (!decoded) return fail();
    return std::move(*decoded);
  }
  // The size of T picks the parser at compile time: 16 bytes go through marker_u128, the rest
  // through marker_u32 with a check against T's maximum. As uint8_t, 255 is read and 256 fails.
  template <typename T>
  T number() {
    const std::optional<std::string_view> field = take();
    if (!field) return 0;
    if constexpr (sizeof(T) == 16) {
      const std::optional<u128> value = marker_u128(*field);
      if (!value) return fail_number<T>();
      return *value;
    } else {
      const std::optional<uint32_t> value = marker_u32(*field);
      // For narrow types ~ works on a promoted int and gives -1; the inner cast brings it back to
      // T's maximum, 65535 for uint16_t.
      if (!value || *value > static_cast<uint32_t>(static_cast<T>(~T{0}))) return fail_number<T>();
      return static_cast<T>(*value);
    }
  }
  // Only these lower-case spellings are accepted. The false returned on failure looks like a "no",
  // so the result means nothing until finished() has been asked.
  bool choice() {
    const std::optional<std::string_view> field = take();
    if (!field) return false;
    const std::string_view word = trim_white_space(*field);
    if (word == "yes" || word == "true" || word == "1") return true;
    if (word == "no" || word == "false" || word == "0") return false;
    fail();
    return false;
  }

 private:
  // Once a field has failed, no further piece is handed out, which lets read_action read field
  // after field without checks in between. Running out of pieces is a failure too.
  std::optional<std::string_view> take() {
    if (!ok_ || next_ >= pieces_.size()) {
      ok_ = false;
      return std::nullopt;
    }
    return pieces_[next_++];
  }
  // Returns an empty string so that a string reader can record the failure and leave in one
  // statement.
  std::string fail() {
    ok_ = false;
    return {};
  }
  template <typename T>
  T fail_number() {
    ok_ = false;
    return 0;
  }

  const std::vector<std::string_view>& pieces_;
  const config::Config& config_;
  size_t next_ = 2;  // after the tag and the kind word
  bool ok_ = true;
};

const config::VerifiedGovernanceSettings& limits(const config::Config& c) {
  return c.verified_governance;
}

// Reads the seven fields that wallet and pool actions have in common. The order of the statements
// is the order of the fields in the script, so swapping two lines changes the format.
template <typename Action>
void read_profile_fields(FieldReader& r, Action& a, const config::Config& c) {
  a.display_name = r.hex_text(limits(c).max_display_name_bytes);
  a.avatar_hash = r.plain();
  a.avatar_mime = r.plain();
  a.avatar_size = r.number<uint32_t>();
  a.avatar_reference = r.hex_text(limits(c).max_avatar_ref_bytes);
  a.bond_units = r.number<u128>();
  a.lock_until_height = r.number<uint32_t>();
}

// The kind word is compared as it stands, without trimming or lowering, so "Wallet" is no action.
// Each branch reads its fields in separate statements because the reader hands out pieces strictly
// by call order.
std::optional<GovernanceAction> read_action(std::string_view kind, FieldReader& r,
                                            const config::Config& c) {
  GovernanceAction action;
  if (kind == "wallet") {
    GovernanceWalletAction a;
    a.address = r.address();
    read_profile_fields(r, a, c);
    action = std::move(a);
  } else if (kind == "pool") {
    GovernancePoolAction a;
    a.pool_id = r.hash32();
    a.owner = r.address();
    read_profile_fields(r, a, c);
    action = std::move(a);
  } else if (kind == "report") {
    GovernanceReportAction a;
    a.reporter = r.address();
    a.target_kind = r.lower_text(32);
    a.target_id = r.text(96);
    a.report_category = r.text(48);
    a.report_severity = r.lower_text(16);
    a.evidence_hash = r.plain();
    a.evidence_reference = r.hex_text(limits(c).max_evidence_ref_bytes);
    a.bond_units = r.number<u128>();
    action = std::move(a);
  } else if (kind == "mod_apply") {
    GovernanceModApplyAction a;
    a.candidate = r.address();
    a.statement_hash = r.plain();
    a.statement_reference = r.hex_text(limits(c).max_evidence_ref_bytes);
    a.bond_units = r.number<u128>();
    a.lock_until_height = r.number<uint32_t>();
    action = std::move(a);
  } else if (kind == "vote") {
    GovernanceVoteAction a;
    a.voter = r.address();
    a.proposal_kind = r.lower_text(32);
    a.proposal_id = r.text(96);
    a.approve = r.choice();
    a.lock_units = r.number<u128>();
    a.conviction = r.number<uint8_t>();
    a.lock_until_height = r.number<uint32_t>();
    action = std::move(a);
  } else if (kind == "decision") {
    GovernanceDecisionAction a;
    a.moderator = r.address();
    a.report_id = r.text(96);
    a.decision = r.lower_text(32);
    // The type sets the only bound applied here: 65535 is read, 65536 fails the action.
    a.slash_bps = r.number<uint16_t>();
    action = std::move(a);
  } else {
    return std::nullopt;
  }
  // This single check covers every read above; a partly filled action is dropped.
  if (!r.finished()) return std::nullopt;
  return action;
}

// The size test comes first so that neither the comparison nor the index reads past the script.
// The shortest script to pass is the six bytes "VGOV1|".
bool has_tag_frame(std::span<const uint8_t> script) {
  return script.size() >= kTag.size() + 1 &&
         std::memcmp(script.data(), kTag.data(), kTag.size()) == 0 &&
         script[kTag.size()] == '|';
}

}  // namespace

// An empty field or a lone dash means "no text" and gives an empty string, while nullopt means
// malformed, so callers must keep the two apart. The limit counts decoded bytes: a limit of 64
// allows 128 hex digits.
std::optional<std::string> decode_hex_text_field(std::string_view field, uint64_t maximum_bytes) {
  const std::string_view hex = trim_white_space(field);
  if (hex.empty() || hex == "-") return std::string();
  auto bytes = hex_decode(hex);
  if (!bytes.ok() || bytes->size() > maximum_bytes || !is_valid_utf8(*bytes)) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Decoded text goes through the same parser as text(), so writing a value in hex does not exempt
  // it from those rules.
  auto checked = parse_marker_text_field(text, maximum_bytes, "governance field");
  if (!checked.ok()) return std::nullopt;
  return std::move(checked).value();
}

std::optional<GovernanceAction> decode_governance_marker(std::span<const uint8_t> script,
                                                         const config::Config& config) {
  // The cheap frame test first: every output of every transaction passes here.
  if (!has_tag_frame(script)) return std::nullopt;
  const std::optional<std::vector<std::string_view>> pieces = split_marker(script, kTag);
  // "VGOV1|wallet" has its two pieces and passes here, but then fails at the first field it lacks.
  if (!pieces || pieces->size() < 2) return std::nullopt;
  FieldReader reader(*pieces, config);
  return read_action((*pieces)[1], reader, config);
}

std::vector<GovernanceMarker> collect_governance_markers(std::span<const chain::TxOut> outputs,
                                                         const config::Config& config) {
  std::vector<GovernanceMarker> markers;
  for (size_t i = 0; i < outputs.size(); ++i) {
    std::optional<GovernanceAction> action =
        decode_governance_marker(outputs[i].script_pubkey, config);
    // The index is the position among all outputs, not among the markers: markers in outputs 0 and
    // 3 are recorded with 0 and 3.
    if (action) markers.push_back(GovernanceMarker{std::move(*action), i, outputs[i].value});
  }
  return markers;
}

// Decodes in full instead of looking at the tag, so it is true exactly when
// collect_governance_markers would return a non-empty list.
bool has_governance_marker(std::span<const chain::TxOut> outputs, const config::Config& config) {
  for (const chain::TxOut& output : outputs) {
    if (decode_governance_marker(output.script_pubkey, config)) return true;
  }
  return false;
}

// Accepts 64 hex digits in either case and returns them in lower case, so the same hash always
// gives the same string. The word only names the hash in the error.
Result<std::string> parse_governance_hash(std::string_view text, std::string_view word) {
  std::string hash = ascii_lower(trim_white_space(text));
  if (hash.size() != 64 || has_non_hex_char(hash)) {
    return Error(fmt::format("invalid {} hash", word));
  }
  return hash;
}

// Has three outcomes: an error for inconsistent fields, an empty optional for no avatar, and a
// profile with normalised values.
Result<std::optional<AvatarProfile>> validate_avatar_profile(std::string_view avatar_hash,
                                                             std::string_view avatar_mime,
                                                             uint32_t avatar_size,
                                                             std::string_view avatar_reference,
                                                             const config::Config& config) {
  const std::string_view hash = trim_white_space(avatar_hash);
  const std::string mime = ascii_lower(trim_white_space(avatar_mime));
  const std::string_view reference = trim_white_space(avatar_reference);
  const auto empty_or_dash = [](std::string_view t) { return t.empty() || t == "-"; };
  // Without a hash the other fields must be blank as well, a dash counting as blank: "-", "-", 0,
  // "-" means no avatar, while a size of 1 there is an error.
  if (empty_or_dash(hash)) {
    if (!empty_or_dash(mime)) return Error("avatar mime supplied without avatar hash");
    if (avatar_size != 0) return Error("avatar size supplied without avatar hash");
    if (!empty_or_dash(reference)) return Error("avatar reference supplied without avatar hash");
    return std::optional<AvatarProfile>();
  }
  AvatarProfile profile;
  ORV_ASSIGN_OR_RETURN(profile.avatar_hash, parse_governance_hash(hash, "avatar"));
  // The type was lowered above, so "IMAGE/PNG" passes and is stored as "image/png".
  if (mime != "image/png" && mime != "image/webp") {
    return Error("avatar mime must be image/png or image/webp");
  }
  const uint32_t max_bytes = config.verified_governance.max_avatar_bytes;
  if (avatar_size < 1 || avatar_size > max_bytes) {
    return Error(fmt::format("avatar size must be 1..{} bytes", max_bytes));
  }
  ORV_ASSIGN_OR_RETURN(profile.avatar_reference,
                       parse_marker_text_field(reference, config.verified_governance.max_avatar_ref_bytes,
                                               "avatar reference"));
  profile.avatar_mime = mime;
  profile.avatar_size = avatar_size;
  return std::optional<AvatarProfile>(std::move(profile));
}

}  // namespace orv::protocols
