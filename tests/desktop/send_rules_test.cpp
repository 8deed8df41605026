/*
 * These tests pin the text rules that stand between what a user types or pastes into the send
 * forms and what the send worker receives. Recipient text is normalized first and then judged as a
 * name or an address. Multi-send rows are counted, limited and joined into lines, and the line
 * splitter reads that kind of text back into recipient and amount pairs. The last test covers the
 * private codes of vaults and the claim payload made from a transaction id and a code.
 */
#include "desktop/wallet/send_rules.h"

#include <gtest/gtest.h>

#include "protocols/zoviz/zoviz.h"

namespace orv::desktop {
namespace {

TEST(SendRules, NormalizesPastedRecipients) {
  const std::string addr = "orv1751e76e8199196d454941c45d1b3a323f1433bd62883064d";
  struct Case {
    std::string in, out;
  };
  // Outer white space goes first, then the quotes, nested pairs included, and zero-width
  // characters go wherever they stand. An address is lowered afterwards, so TORV1ABC becomes
  // torv1abc. Text that holds nothing but quotes ends up empty.
  for (const Case& c : std::vector<Case>{
           {"  \"ORV1751E76E8199196D454941C45D1B3A323F1433BD62883064D\" ", addr},
           {"'" + addr + "'", addr},
           {"\"'" + addr + "'\"", addr},
           {"orv1751e76e8199\u200b196d454941c45d1b3a323f1433bd62883064d", addr},
           {"\ufeff" + addr + "\u200c\u200d", addr},
           {"TORV1ABC", "torv1abc"},
           {" Alice.ORV ", "Alice.ORV"},  // a name keeps its case for the name service
           {"\" spaced \"", " spaced "},   // white space inside quotes is not trimmed again
           {"", ""},
           {"\"\"", ""},
       }) {
    EXPECT_EQ(normalize_recipient_text(c.in), c.out) << c.in;
  }
}

TEST(SendRules, TellsNamesFromAddresses) {
  struct Case {
    std::string text;
    bool name;
  };
  // The test is a case-blind match on the ending .orv, with no trimming: one trailing space
  // already makes alice.orv fail, so callers must normalize first. A bare .orv still counts as a
  // name.
  for (const Case& c : std::vector<Case>{{"alice.orv", true},
                                         {"ALICE.ORV", true},
                                         {".orv", true},
                                         {"orv", false},
                                         {"alice.orvx", false},
                                         {"alice.orv ", false},
                                         {"orv1751e76e8199196d454941c45d1b3a323f1433bd62883064d", false}}) {
    EXPECT_EQ(is_recipient_name(c.text), c.name) << c.text;
  }
  EXPECT_TRUE(texts_match("  Alice.ORV ", "alice.orv"));
  EXPECT_FALSE(texts_match("alice.orv", "alice2.orv"));
  for (std::string_view vuk : {"VUK", "vuk", "vUk"}) EXPECT_TRUE(asset_is_vuk(vuk));
  // Unlike texts_match, this comparison ignores case but not white space, so the leading space in
  // " VUK" makes it a different asset.
  for (std::string_view orv : {"ORV", " VUK", "VUKS", ""}) EXPECT_FALSE(asset_is_vuk(orv));
}

TEST(SendRules, MultiSendRowsCountEnableAndJoin) {
  std::vector<SendRow> rows(256);
  rows[0] = {"a.orv", "1", "", "", false};
  rows[5] = {"  ", " 2 ", "", "", false};
  rows[9] = {"orv1x", "", "", "", false};
  // A row counts once its recipient or its amount is more than white space. Rows 0, 5 and 9
  // qualify, the other 253 are blank.
  EXPECT_EQ(multi_send_counter_text(rows), "3 / 256 entries");
  EXPECT_FALSE(can_add_send_row(rows, false));  // empty rows count toward the limit
  rows.pop_back();
  EXPECT_TRUE(can_add_send_row(rows, false));
  EXPECT_FALSE(can_add_send_row(rows, true));
  // Both fields are trimmed and blank rows are skipped, but a half-filled row is kept with its
  // comma. Row 5 therefore gives ",2" and row 9 gives "orv1x,", and the gap stays visible to the
  // splitter.
  EXPECT_EQ(rebuild_multi_send_text(rows), "a.orv,1\n,2\norv1x,");
  // The form keeps at least one row.
  EXPECT_FALSE(can_remove_send_row({SendRow{}}, false));
  EXPECT_TRUE(can_remove_send_row({SendRow{}, SendRow{}}, false));
  EXPECT_FALSE(can_remove_send_row({SendRow{}, SendRow{}}, true));

  struct Case {
    std::string recipient;
    bool locked, running, enabled;
  };
  for (const Case& c : std::vector<Case>{{"bob.orv", false, false, true},
                                         {"BOB.ORV", false, false, true},
                                         {"bob.orv ", false, false, false},
                                         {"bob.orv", true, false, false},
                                         {"bob.orv", false, true, false},
                                         {"orv1abc", false, false, false}}) {
    SendRow row{c.recipient, "1", "", "", false};
    EXPECT_EQ(row_resolve_enabled(row, c.locked, c.running), c.enabled) << c.recipient;
  }
}

TEST(SendRules, WorkerReadsMultiSendLines) {
  // One text covers the tolerated forms: a CRLF ending, an empty line, a colon in place of the
  // comma, and spaces around both parts.
  auto lines = split_multi_send_lines("a.orv,1\r\n\n  orv1x : 2.5 \n");
  ASSERT_TRUE(lines.ok()) << lines.error().full_text();
  EXPECT_EQ(*lines, (std::vector<MultiSendLine>{{"a.orv", "1"}, {"orv1x", "2.5"}}));
  struct Case {
    std::string text, error;
  };
  std::string many;
  for (int i = 0; i < 257; ++i) many += "a,1\n";
  for (const Case& c : std::vector<Case>{{"a.orv 1", "each multi-send line must be address_or_ons,amount"},
                                         {"a.orv, ", "multi-send line has empty amount"},
                                         {" \n\r\n", "multi-send needs at least one entry"},
                                         {many, "multi-send supports at most 256 entries"}}) {
    auto parsed = split_multi_send_lines(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error().full_text(), c.error);
  }
  // Each entry "a,1\n" is 4 characters long, so dropping the first 4 leaves exactly 256 entries,
  // the largest number accepted.
  EXPECT_TRUE(split_multi_send_lines(many.substr(4)).ok());
}

TEST(SendRules, ZovizCodesAndPayloads) {
  const std::string code = generate_blast_private_code();
  ASSERT_EQ(code.size(), 65u);
  EXPECT_EQ(code[0], 'b');
  EXPECT_TRUE(protocols::blast_code_hash(code).ok());
  EXPECT_NE(code, generate_blast_private_code());
  const std::string txid(64, 'c');
  // The code is trimmed before it is joined, so spaces picked up while pasting do not reach the
  // payload.
  EXPECT_EQ(blast_claim_payload(txid, "  " + code + " "), "VOZEDAVA1|" + txid + "|0|" + code);
  // Cutting one character leaves a 63-character id. A malformed id or code gives no payload at
  // all, not a partial one.
  EXPECT_EQ(blast_claim_payload(txid.substr(1), code), std::nullopt);
  EXPECT_EQ(blast_claim_payload(txid, "has space inside"), std::nullopt);
  EXPECT_EQ(blast_claim_payload(txid, "short"), std::nullopt);
}

}  // namespace
}  // namespace orv::desktop
