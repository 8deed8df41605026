// VGOV1 decoding field by field, the hash rule and the avatar rule.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "governance_fixture.h"
#include "protocols/governance/governance_markers.h"

namespace orv::protocols {
namespace {

using test::governance_config;
using test::hash_of;

// Display names and avatar references travel as hex inside the marker, which is how a test can put
// bars, control characters or outer spaces into them.
std::string hex_of(const std::string& text) {
  return hex_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::optional<GovernanceAction> decode(const std::string& text, const config::Config& c) {
  const chain::Bytes script(text.begin(), text.end());
  return decode_governance_marker(script, c);
}

// Checks only whether a text decodes, not what it yields. Decoding is about form: a conviction of
// 5 passes here because it fits its 8-bit field, and the limit of 4 belongs to the transaction
// rule.
TEST(GovernanceMarkers, DecodesOnlyExactTexts) {
  const config::Config c = governance_config();
  const std::string a = test::actor(1, c);
  const std::string b = test::actor(2, c);
  // The valid base text. Most vote cases below change one field of it, so a refusal points to that
  // field.
  const std::string vote = "VGOV1|vote|" + a + "|moderator|" + b + "|yes|500|0|90";
  const std::string pool_id = hash_of('a');
  struct Case {
    const char* name;
    std::string text;
    bool decodes;
  };
  // How strict the decoder is depends on the field. The kind after the tag must match exactly,
  // while the choice may have spaces around it but no capitals, and a number may have a plus but
  // no space. Limits are tried on both sides where it matters: a display name of 48 bytes (96 hex
  // digits) passes and one of 49 fails, and a slash of 65535 passes and 65536 fails. The refused
  // bond is 2^128, one more than the largest 128-bit value.
  const std::vector<Case> cases = {
      {"vote of seven fields", vote, true},
      {"an eighth field", vote + "|1", false},
      {"kind in capitals", "VGOV1|Vote|" + a + "|moderator|" + b + "|yes|500|0|90", false},
      {"kind with a space", "VGOV1| vote|" + a + "|moderator|" + b + "|yes|500|0|90", false},
      {"one field short", "VGOV1|vote|" + a + "|moderator|" + b + "|yes|500|0", false},
      {"unknown kind", "VGOV1|appeal|" + a, false},
      {"tag alone", "VGOV1|", false},
      {"other tag", "VGOV2|vote|" + a + "|moderator|" + b + "|yes|500|0|90", false},
      {"choice in capitals", "VGOV1|vote|" + a + "|moderator|" + b + "|Yes|500|0|90", false},
      {"choice with spaces", "VGOV1|vote|" + a + "|moderator|" + b + "| yes |500|0|90", true},
      {"choice true", "VGOV1|vote|" + a + "|moderator|" + b + "|true|500|0|90", true},
      {"choice maybe", "VGOV1|vote|" + a + "|moderator|" + b + "|maybe|500|0|90", false},
      {"number with a space", "VGOV1|vote|" + a + "|moderator|" + b + "|yes| 500|0|90", false},
      {"number with a plus", "VGOV1|vote|" + a + "|moderator|" + b + "|yes|+500|0|90", true},
      {"conviction 5 decodes", "VGOV1|vote|" + a + "|moderator|" + b + "|yes|500|5|90", true},
      {"conviction beyond u8", "VGOV1|vote|" + a + "|moderator|" + b + "|yes|500|256|90", false},
      {"address of another prefix",
       "VGOV1|vote|" + chain::address_to_string(orv::test::fixed_key(1).address("tst")) +
           "|moderator|" + b + "|yes|500|0|90",
       false},
      {"address trimmed", "VGOV1|vote| " + a + " |moderator|" + b + "|yes|500|0|90", true},
      {"proposal id with a control character",
       "VGOV1|vote|" + a + "|moderator|" + b + "\t\x01|yes|500|0|90", false},
      {"display name dash", test::wallet_text(a, 5, 90), true},
      {"display name empty", "VGOV1|wallet|" + a + "||-|-|0|-|5|90", true},
      {"display name of 48 bytes", "VGOV1|wallet|" + a + "|" + hex_of(std::string(48, 'n')) +
                                       "|-|-|0|-|5|90",
       true},
      {"display name of 49 bytes", "VGOV1|wallet|" + a + "|" + hex_of(std::string(49, 'n')) +
                                       "|-|-|0|-|5|90",
       false},
      {"display name holding a bar", "VGOV1|wallet|" + a + "|" + hex_of("a|b") + "|-|-|0|-|5|90",
       false},
      {"display name holding a control character",
       "VGOV1|wallet|" + a + "|" + hex_of("a\nb") + "|-|-|0|-|5|90", false},
      {"display name of odd hex", "VGOV1|wallet|" + a + "|616|-|-|0|-|5|90", false},
      {"display name not UTF-8", "VGOV1|wallet|" + a + "|ff|-|-|0|-|5|90", false},
      {"pool", test::pool_text(pool_id, a, 5, 90), true},
      {"pool id of 63 digits", test::pool_text(pool_id.substr(1), a, 5, 90), false},
      {"report", test::report_text(a, 5), true},
      {"report target id of 97 bytes",
       "VGOV1|report|" + a + "|wallet|" + std::string(97, 't') + "|spam|high|" + hash_of('e') +
           "|-|5",
       false},
      {"mod_apply", test::mod_apply_text(a, 5, 90), true},
      {"decision", test::decision_text(a, "x:0", "MINOR", 65535), true},
      {"decision slash beyond u16", test::decision_text(a, "x:0", "minor", 65536), false},
      {"bond beyond 128 bits",
       "VGOV1|mod_apply|" + a + "|" + hash_of('5') + "|-|340282366920938463463374607431768211456|90",
       false},
  };
  // The expectation does not stop the loop, so one run reports each failing case by its name.
  for (const Case& k : cases) {
    EXPECT_EQ(decode(k.text, c).has_value(), k.decodes) << k.name;
  }
  // 0xC3 opens a two-byte UTF-8 sequence, and the script ends before the second byte.
  const chain::Bytes not_utf8 = {'V', 'G', 'O', 'V', '1', '|', 'v', 'o', 't', 'e', '|', 0xC3};
  EXPECT_FALSE(decode_governance_marker(not_utf8, c).has_value());
}

// Shows which fields the decoder normalizes and which it hands on as written, since later rules
// compare these strings.
TEST(GovernanceMarkers, KeepsFieldsAsTheRulesReadThem) {
  const config::Config c = governance_config();
  const std::string a = test::actor(1, c);
  std::string spelled = a;
  // Starting at the prefix length plus one skips the prefix and its separator; a three-letter
  // prefix, for example, starts at index 4. Only the rest is put in capitals, and the decoder
  // still accepts the address.
  for (size_t i = c.network.address_prefix.size() + 1; i < spelled.size(); ++i) {
    spelled[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(spelled[i])));
  }

  // One text tries several tolerances together: outer spaces on the address, mixed case in the
  // proposal kind, "1" for yes and "+7" for 7. The proposal id must keep its capital letters and
  // its inner space.
  auto vote = decode("VGOV1|vote| " + spelled + "|MODerator|Some Id|1|+7|4|90", c);
  ASSERT_TRUE(vote.has_value());
  const auto& v = std::get<GovernanceVoteAction>(*vote);
  EXPECT_EQ(v.voter, spelled);  // trimmed, not re-formatted
  EXPECT_EQ(v.proposal_kind, "moderator");
  EXPECT_EQ(v.proposal_id, "Some Id");
  EXPECT_TRUE(v.approve);
  EXPECT_EQ(v.lock_units, 7u);
  EXPECT_EQ(v.conviction, 4);

  // The name's spaces are inside the hex, so they can be trimmed only after decoding. The hash
  // loses its outer spaces but keeps its capitals, and the type keeps its capitals too;
  // validate_avatar_profile lowers both later.
  auto wallet = decode("VGOV1|wallet|" + a + "|" + hex_of("  Alice ") + "| " + hash_of('A') +
                           " |IMAGE/PNG|100|" + hex_of("ipfs://x") + "|10|90",
                       c);
  ASSERT_TRUE(wallet.has_value());
  const auto& w = std::get<GovernanceWalletAction>(*wallet);
  EXPECT_EQ(w.display_name, "Alice");
  EXPECT_EQ(w.avatar_hash, hash_of('A'));  // checked and lowered only by the avatar rule
  EXPECT_EQ(w.avatar_mime, "IMAGE/PNG");
  EXPECT_EQ(w.avatar_size, 100u);
  EXPECT_EQ(w.avatar_reference, "ipfs://x");

  // The decision word is lowered, but the report id keeps its case, so any matching that ignores
  // case has to happen after decoding.
  auto decision = decode(test::decision_text(a, "ID:1", "Reject", 7), c);
  ASSERT_TRUE(decision.has_value());
  EXPECT_EQ(std::get<GovernanceDecisionAction>(*decision).decision, "reject");
  EXPECT_EQ(std::get<GovernanceDecisionAction>(*decision).report_id, "ID:1");
}

// Indices are positions in the transaction, not in the result: outputs 0 (a payment) and 2 (a
// broken vote) are skipped without an error, so the two markers carry 1 and 3.
TEST(GovernanceMarkers, CollectsEveryDecodingOutputWithItsIndex) {
  const config::Config c = governance_config();
  const std::string a = test::actor(1, c);
  const std::vector<chain::TxOut> outputs = {
      chain::TxOut{500, orv::test::fixed_key(1).p2pkh()},
      test::marker_out(test::mod_apply_text(a, 5, 90)),
      test::marker_out("VGOV1|vote|broken"),
      test::marker_out(test::report_text(a, 5), 3),
  };
  const std::vector<GovernanceMarker> markers = collect_governance_markers(outputs, c);
  // Has to stop the test on a mismatch, because the lines below index both elements.
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[0].output_index, 1u);
  EXPECT_EQ(markers[0].value_atoms, 1u);
  EXPECT_EQ(markers[1].output_index, 3u);
  EXPECT_EQ(markers[1].value_atoms, 3u);
  EXPECT_TRUE(std::holds_alternative<GovernanceReportAction>(markers[1].action));
}

// The rule trims and lowers before it returns the hash, and the second argument is the label put
// into the error message.
TEST(GovernanceMarkers, HashRuleLowersAndCounts) {
  EXPECT_EQ(*parse_governance_hash(" " + hash_of('A') + " ", "evidence"), hash_of('a'));
  EXPECT_EQ(parse_governance_hash(hash_of('a').substr(1), "statement").error().message(),
            "invalid statement hash");
  // Has the right length of 64, so the refusal comes from the "g", which is not a hex digit.
  EXPECT_EQ(parse_governance_hash(std::string(63, 'a') + "g", "evidence").error().message(),
            "invalid evidence hash");
}

// Covers the three outcomes of the avatar rule: an error, success with a normalized profile, and
// success with no avatar at all.
TEST(GovernanceMarkers, AvatarRule) {
  config::Config c = governance_config();
  // Small limits keep the edge cases short. Sizes 1 and 1000 pass while 0 and 1001 fail, and the
  // limit is printed in the error text. A reference may have 8 bytes, so the nine of "123456789"
  // are too many.
  c.verified_governance.max_avatar_bytes = 1000;
  c.verified_governance.max_avatar_ref_bytes = 8;
  struct Case {
    const char* name;
    std::string hash, mime;
    uint32_t size;
    std::string reference;
    std::string error;  // empty: accepted
  };
  // A dash and an empty field both mean that nothing was supplied. Without a hash, any other
  // avatar field is an error, and the type is reported ahead of the size: "image/png" with size 10
  // gives the mime message. With a hash, both type and size are required, while the reference may
  // be empty.
  const std::vector<Case> cases = {
      {"none", "-", "-", 0, "-", ""},
      {"none, empty fields", "", "", 0, "", ""},
      {"size without hash", "-", "-", 10, "-", "avatar size supplied without avatar hash"},
      {"mime without hash", "-", "image/png", 10, "-", "avatar mime supplied without avatar hash"},
      {"reference without hash", "", "", 0, "ref", "avatar reference supplied without avatar hash"},
      {"png in capitals", hash_of('A'), " IMAGE/PNG ", 1, "r", ""},
      {"webp at the size limit", hash_of('b'), "image/webp", 1000, "", ""},
      {"other type", hash_of('b'), "image/gif", 10, "", "avatar mime must be image/png or image/webp"},
      {"63 digits", hash_of('b').substr(1), "image/png", 10, "", "invalid avatar hash"},
      {"size 0", hash_of('b'), "image/png", 0, "", "avatar size must be 1..1000 bytes"},
      {"size over the limit", hash_of('b'), "image/png", 1001, "", "avatar size must be 1..1000 bytes"},
  };
  for (const Case& k : cases) {
    auto result = validate_avatar_profile(k.hash, k.mime, k.size, k.reference, c);
    EXPECT_EQ(result.ok() ? "" : result.error().message(), k.error) << k.name;
  }
  // The accepted profile comes back cleaned up: the hash in lower case, the type trimmed and
  // lowered, the reference trimmed.
  auto profile = validate_avatar_profile(hash_of('A'), " IMAGE/PNG ", 1, " r ", c);
  ASSERT_TRUE(profile.ok() && profile->has_value());
  // The first star opens the result and the second the optional inside it. The parentheses around
  // the braces keep the macro from splitting the initializer at its commas.
  EXPECT_EQ(**profile, (AvatarProfile{hash_of('a'), "image/png", "r", 1}));
  // Having no avatar is a success holding an empty optional, so callers must test both levels
  // before reading a profile.
  EXPECT_FALSE(validate_avatar_profile("-", "-", 0, "-", c)->has_value());
  // The reference passes the plain text rule with its own limit and label.
  EXPECT_FALSE(validate_avatar_profile(hash_of('b'), "image/png", 5, "123456789", c).ok());
}

}  // namespace
}  // namespace orv::protocols
