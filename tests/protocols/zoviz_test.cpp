/*
 * Pins down the text forms used for blast vaults and claims: the marker scripts that start with
 * BLAST1 and the shareable code that starts with VOZEDAVA1. Table-driven cases feed one input each
 * to a formatter, decoder or parser and compare the whole result. Formatters and the code parser
 * report an error text, which is matched exactly, while the marker decoders only answer with an
 * empty optional. Two tests also send a formatter's output back through its reader, so both sides
 * must agree on field order and spelling.
 */
#include "protocols/zoviz/zoviz.h"

#include <gtest/gtest.h>

#include <string>

#include "marker_fixtures.h"

namespace orv::protocols {
namespace {

using test::address_of;
using test::address_text;
using test::bytes_of;

// SHA-256 digests computed with python3 hashlib.
constexpr const char* kHashLowerAlphabet =
    "d682ed4ca4d989c134ec94f1551e1ec580dd6d5a6ecde9f3d35e6e4a717fbde4";  // "abcdefghijkl"
// This digest differs from the one for the lower-case alphabet, so matching both shows that a code
// keeps its letter case when it is hashed.
constexpr const char* kHashUpperAlphabet =
    "922429ccdb7045d11143e2e3982a11afc11b537bf259d88d2425fa8806e86e78";  // "ABCDEFGHIJKL"
// Besides being a known answer, this digest serves as the well-formed hash field in the vault
// marker tests.
constexpr const char* kHashCode =
    "f7f376d0e79eda4506fd73d3379be0f0fcb73e652022af7650c54fac18251ac7";  // "Zoviz-Code_2026"
constexpr const char* kHash128a =
    "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e";  // 128 x "a"

// The match is exact, so "MAINNET" and the empty name get height 1, the same as the regtest names,
// and not the mainnet height.
TEST(BlastActivationHeight, ByExactNetworkName) {
  EXPECT_EQ(blast_activation_height("mainnet"), 10600u);
  EXPECT_EQ(blast_activation_height("testnet"), 3420u);
  EXPECT_EQ(blast_activation_height("regtest"), 1u);
  EXPECT_EQ(blast_activation_height("regtest-lan"), 1u);
  EXPECT_EQ(blast_activation_height("MAINNET"), 1u);
  EXPECT_EQ(blast_activation_height(""), 1u);
}

// Surrounding white space is dropped before hashing, so the padded alphabet gives the same digest
// as the bare one. The rows with 11 and 129 characters sit just outside the accepted range of 12
// to 128.
TEST(BlastCodeHash, KnownAnswersAndCodeRule) {
  const std::string length_error = "Zoviz code must be 12..128 characters";
  const std::string charset_error = "Zoviz code may contain only letters, digits, '-' and '_'";
  struct Case {
    std::string code;
    std::string hash_or_error;
  } cases[] = {
      {"abcdefghijkl", kHashLowerAlphabet},
      {" \tabcdefghijkl\n", kHashLowerAlphabet},
      {"ABCDEFGHIJKL", kHashUpperAlphabet},
      {"Zoviz-Code_2026", kHashCode},
      {std::string(128, 'a'), kHash128a},
      {"abcdefghijk", length_error},
      {std::string(129, 'a'), length_error},
      {"a.b", length_error},  // length is checked first
      {"abcdef.ghijkl", charset_error},
      {"abcdef ghijkl", charset_error},
      {"abcdefghijk\xC3\xA9", charset_error},  // 13 bytes, one non-ASCII letter
  };
  for (const Case& c : cases) {
    auto hash = blast_code_hash(c.code);
    // Digest and error text share one column, so a code that is accepted by mistake shows up as a
    // digest where an error was expected.
    const std::string got = hash.ok() ? hash.value() : hash.error().full_text();
    EXPECT_EQ(got, c.hash_or_error) << c.code;
  }
}

// Rows with several bad fields fix the order of the checks: "BTC" with a bad hash and zero numbers
// reports the asset, a "g" in the hash with zero numbers reports the hash, and two zero numbers
// report the amount. The amount 1 << 100 must be written out in full decimal, and 256 claims pass
// where 257 do not.
TEST(FormatBlastVaultMarker, CanonicalTextAndChecksInOrder) {
  const chain::Address owner = address_of(0x5A);
  // Built from the same seed byte as owner, so this is the text the formatter must write for that
  // address.
  const std::string owner_text = address_text(0x5A);
  const std::string hash = kHashCode;
  struct Case {
    std::string asset;
    std::string hash;
    u128 per_claim;
    uint32_t claims;
    std::string text_or_error;
  } cases[] = {
      {" orv ", test::upper(hash), 100000, 3,
       "BLAST1|vault|ORV|" + owner_text + "|" + hash + "|100000|3"},
      {"VUK", hash, static_cast<u128>(1) << 100, 256,
       "BLAST1|vault|VUK|" + owner_text + "|" + hash + "|1267650600228229401496703205376|256"},
      {"", hash, 1, 1, "Zoviz asset must be ORV or VUK"},
      {"BTC", "bad", 0, 0, "Zoviz asset must be ORV or VUK"},
      {"ORV", hash.substr(1), 1, 1, "invalid Zoviz code hash"},
      {"ORV", " " + hash.substr(1), 1, 1, "invalid Zoviz code hash"},
      {"ORV", "g" + hash.substr(1), 0, 0, "invalid Zoviz code hash"},
      {"ORV", hash, 0, 0, "Zoviz per-claim amount must be non-zero"},
      {"ORV", hash, 1, 0, "Zoviz remaining claims must be 1..256"},
      {"ORV", hash, 1, 257, "Zoviz remaining claims must be 1..256"},
  };
  for (const Case& c : cases) {
    auto text = format_blast_vault_marker(c.asset, owner, c.hash, c.per_claim, c.claims);
    const std::string got = text.ok() ? text.value() : text.error().full_text();
    EXPECT_EQ(got, c.text_or_error) << c.asset << " " << c.hash;
  }
}

// The decoder accepts more than the formatter writes: asset, owner and hash may have white space
// around them, the hash may be upper case, and claims may go up to 4294967295 although the
// formatter stops at 256. The two numbers may carry a plus sign but no space. Code that relies on
// the limit of 256 can't take it from a decoded marker.
TEST(DecodeBlastVaultMarker, FieldRules) {
  const std::string owner = address_text(0x5A);
  const std::string hash = kHashCode;
  // Joins the seven fields with the tag and action fixed, so each row shows only what it varies.
  // Rows that change the tag, the action or the number of fields spell out the script or append to
  // this text; a trailing bar alone already makes an eighth, empty field.
  auto text = [&](const std::string& asset, const std::string& owner_field,
                  const std::string& hash_field, const std::string& per,
                  const std::string& claims) {
    return "BLAST1|vault|" + asset + "|" + owner_field + "|" + hash_field + "|" + per + "|" +
           claims;
  };
  // Upper-cases only what follows the four characters "orv1". The result must come back in this
  // same mixed case, so two markers for one owner can hold different owner texts.
  const std::string upper_owner = "orv1" + test::upper(owner.substr(4));
  struct Case {
    const char* name;
    std::string script;
    std::optional<BlastVaultMarker> expected;
  } cases[] = {
      {"canonical", text("ORV", owner, hash, "100000", "3"),
       BlastVaultMarker{"ORV", owner, hash, 100000, 3}},
      {"asset trimmed and upper-cased", text(" vuk ", owner, hash, "5", "1"),
       BlastVaultMarker{"VUK", owner, hash, 5, 1}},
      {"owner trimmed, kept as written", text("ORV", "  " + upper_owner + "\n", hash, "5", "1"),
       BlastVaultMarker{"ORV", upper_owner, hash, 5, 1}},
      {"hash trimmed and lower-cased", text("ORV", owner, " " + test::upper(hash) + " ", "5", "1"),
       BlastVaultMarker{"ORV", owner, hash, 5, 1}},
      {"plus sign", text("ORV", owner, hash, "+5", "+2"), BlastVaultMarker{"ORV", owner, hash, 5, 2}},
      {"no upper bound on claims", text("ORV", owner, hash, "5", "4294967295"),
       BlastVaultMarker{"ORV", owner, hash, 5, 4294967295u}},
      {"per claim beyond 64 bits", text("ORV", owner, hash, "18446744073709551616", "1"),
       BlastVaultMarker{"ORV", owner, hash, static_cast<u128>(1) << 64, 1}},
      {"other asset", text("BTC", owner, hash, "5", "1"), std::nullopt},
      {"other network's owner", text("ORV", address_text(0x5A, "test"), hash, "5", "1"),
       std::nullopt},
      {"63-digit hash", text("ORV", owner, hash.substr(1), "5", "1"), std::nullopt},
      {"non-hex hash", text("ORV", owner, "g" + hash.substr(1), "5", "1"), std::nullopt},
      {"numbers are not trimmed", text("ORV", owner, hash, " 5", "1"), std::nullopt},
      {"zero per claim", text("ORV", owner, hash, "0", "1"), std::nullopt},
      {"zero claims", text("ORV", owner, hash, "5", "0"), std::nullopt},
      {"claims beyond 32 bits", text("ORV", owner, hash, "5", "4294967296"), std::nullopt},
      {"eighth field", text("ORV", owner, hash, "5", "1") + "|", std::nullopt},
      {"sixth field missing", "BLAST1|vault|ORV|" + owner + "|" + hash + "|5", std::nullopt},
      {"action word is case-sensitive", "BLAST1|Vault|ORV|" + owner + "|" + hash + "|5|1",
       std::nullopt},
      {"claim action", "BLAST1|claim|ORV|" + owner + "|" + hash + "|5|1", std::nullopt},
      {"other tag", "BLAST2|vault|ORV|" + owner + "|" + hash + "|5|1", std::nullopt},
      {"invalid UTF-8", text("ORV", owner, hash, "5", "1") + "\xFF", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_blast_vault_marker(bytes_of(c.script), "orv"), c.expected) << c.name;
  }
}

// The asset goes in as "orv" and comes back as "ORV", because the formatter writes the canonical
// form and the decoder returns what the script says.
TEST(DecodeBlastVaultMarker, ReadsWhatTheFormatterWrites) {
  auto text = format_blast_vault_marker("orv", address_of(7), kHashCode, 42, 9);
  ASSERT_TRUE(text.ok());
  auto vault = decode_blast_vault_marker(bytes_of(*text), "orv");
  ASSERT_TRUE(vault.has_value());
  EXPECT_EQ(*vault, (BlastVaultMarker{"ORV", address_text(7), kHashCode, 42, 9}));
}

// A claim script has exactly four fields, so a bar after the code is refused as a fifth. The
// claimant comes back as a decoded address, unlike the vault's owner, which stays text. The code
// must pass the same length and character rules as one that is hashed: 11 characters or a full
// stop give no claim.
TEST(DecodeBlastClaimInput, FieldRules) {
  const std::string claimant = address_text(0x33);
  struct Case {
    const char* name;
    std::string script;
    std::optional<BlastClaim> expected;
  } cases[] = {
      {"claim", "BLAST1|claim|" + claimant + "|Zoviz-Code_2026",
       BlastClaim{address_of(0x33), "Zoviz-Code_2026"}},
      {"fields trimmed", "BLAST1|claim| " + claimant + " |\tZoviz-Code_2026 ",
       BlastClaim{address_of(0x33), "Zoviz-Code_2026"}},
      {"short code", "BLAST1|claim|" + claimant + "|abcdefghijk", std::nullopt},
      {"code with a full stop", "BLAST1|claim|" + claimant + "|abcdef.ghijkl", std::nullopt},
      {"fifth field", "BLAST1|claim|" + claimant + "|Zoviz-Code_2026|", std::nullopt},
      {"third field missing", "BLAST1|claim|" + claimant, std::nullopt},
      {"action word upper case", "BLAST1|CLAIM|" + claimant + "|Zoviz-Code_2026", std::nullopt},
      {"other network's claimant",
       "BLAST1|claim|" + address_text(0x33, "test") + "|Zoviz-Code_2026", std::nullopt},
      {"no frame", "BLAST1claim|" + claimant + "|Zoviz-Code_2026", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_blast_claim_input(bytes_of(c.script), "orv"), c.expected) << c.name;
  }
}

// A valid claim script next to a second input doesn't count, and an empty input list gives false.
TEST(HasBlastClaimMarker, OnlyAsTheSingleInput) {
  const chain::TxIn claim{{}, bytes_of("BLAST1|claim|" + address_text(1) + "|Zoviz-Code_2026"), 0};
  const chain::TxIn plain{{}, {0x21, 0x00}, 0};
  EXPECT_TRUE(has_blast_claim_marker({claim}, "orv"));
  EXPECT_FALSE(has_blast_claim_marker({claim, plain}, "orv"));
  EXPECT_FALSE(has_blast_claim_marker({plain}, "orv"));
  EXPECT_FALSE(has_blast_claim_marker({}, "orv"));
}


TEST(BlastClaimCode, FormatsTheTrimmedCodeAtOutputZero) {
  chain::Hash32 txid{};
  // Different first and last bytes make the id asymmetric, so reading it back in reverse byte
  // order would fail the comparison below.
  txid[0] = 0xAB;
  txid[31] = 0x01;
  const std::string hex = chain::hash32_to_hex(txid);
  // The formatter takes no output index; it writes 0 itself, and trims the code before placing it
  // in the last field.
  auto text = format_blast_claim_code(txid, "  Zoviz-Code_2026\n");
  ASSERT_TRUE(text.ok()) << text.error().full_text();
  EXPECT_EQ(*text, "VOZEDAVA1|" + hex + "|0|Zoviz-Code_2026");
  auto back = parse_blast_claim_code(*text);
  ASSERT_TRUE(back.ok()) << back.error().full_text();
  EXPECT_EQ(back->txid, txid);
  EXPECT_EQ(back->vout, 0u);
  EXPECT_EQ(back->code, "Zoviz-Code_2026");
  // "short-code" has 10 characters, so the formatter applies the code rule itself and does not
  // leave it to the parser.
  EXPECT_EQ(format_blast_claim_code(txid, "short-code").error().full_text(),
            "Zoviz code must be 12..128 characters");
}

// Every refusal, in the order the fields are read; none repeats the private code.
TEST(BlastClaimCode, ParseRefusalsInFieldOrder) {
  // 64 hex digits make the 32 bytes of a txid. They are lower case because the accepted rows
  // compare with hash32_to_hex, which must give this text even when the input was upper case.
  const std::string txid(64, 'a');
  const std::string code = "Secret-Code_0042";
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    // Rows that leave this out expect output 0 if accepted; refused rows never compare it.
    uint32_t vout = 0;
  } cases[] = {
      {"VOZEDAVA1|" + txid + "|0|" + code, ""},
      {" \tVOZEDAVA1|" + txid + "|+7|  " + code + " \n", "", 7},
      {"VOZEDAVA1|" + test::upper(txid) + "|4294967295|" + code, "", 4294967295u},
      {"vozedava1|" + txid + "|0|" + code, "Zoviz code must start with VOZEDAVA1"},
      {code, "Zoviz code must start with VOZEDAVA1"},
      {"", "Zoviz code must start with VOZEDAVA1"},
      {"VOZEDAVA1", "Zoviz code missing txid"},
      {"VOZEDAVA1|" + txid.substr(2) + "|0|" + code, "expected 32-byte hash"},
      {"VOZEDAVA1|" + txid, "Zoviz code missing vout"},
      {"VOZEDAVA1|" + txid + "||" + code, "cannot parse integer from empty string"},
      {"VOZEDAVA1|" + txid + "| 0|" + code, "invalid digit found in string"},
      {"VOZEDAVA1|" + txid + "|4294967296|" + code, "number too large to fit in target type"},
      {"VOZEDAVA1|" + txid + "|0", "Zoviz code missing private code"},
      {"VOZEDAVA1|" + txid + "|0|" + code + "|", "Zoviz code has extra fields"},
      {"VOZEDAVA1|" + txid + "|0|" + code + "|x", "Zoviz code has extra fields"},
      {"VOZEDAVA1|" + txid + "|0|" + code + ".", "Zoviz code may contain only letters, digits, '-' and '_'"},
      {"VOZEDAVA1|" + txid + "|0|", "Zoviz code must be 12..128 characters"},
  };
  // An empty field is not a missing one: "||" reaches the integer parser and gets its empty-string
  // text, while a text that ends after the txid reports a missing vout. In the same way a final
  // bar with nothing after it gives the length error, not the missing-code error. The vout may
  // have a plus sign but no space, whereas the code is trimmed.
  for (const Case& c : cases) {
    auto parsed = parse_blast_claim_code(c.text);
    if (c.error.empty()) {
      // Stops the test on a refusal, because the checks after it read the parsed value.
      ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().full_text();
      EXPECT_EQ(parsed->vout, c.vout);
      EXPECT_EQ(parsed->code, code);
      EXPECT_EQ(chain::hash32_to_hex(parsed->txid), txid);
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error().full_text(), c.error) << c.text;
      // The code is a secret that whoever holds the text could spend in a claim, so an error text
      // that might be shown or logged must not contain it.
      EXPECT_EQ(parsed.error().full_text().find(code), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace orv::protocols
