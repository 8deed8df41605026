/*
 * Holds the compact-text scan of chain records to the general JSON readers, which serve as the
 * reference. A sample block is written out, scanned back and compared; then edited copies of its
 * text go to the scan, to the document and strict readers, and to record_from_json_text. The scan
 * may refuse text that is valid JSON, but a record it accepts must equal theirs. The edits search
 * for literal pieces of the sample's text, so the sample's values and the edit table have to
 * change together.
 */
#include "chain/records_json_scan.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "chain/records_json.h"
#include "chain/records_json_simd.h"
#include "util/json_dom.h"

namespace orv::chain {
namespace {

// 4 + 60 characters make the 64 hex digits of a 32-byte hash; the letters among them let the
// capitals case change the text but not the value.
const std::string kHashA = "00ab" + std::string(60, 'c');

Block sample_block() {
  Block b;
  b.header.version = 3;
  b.header.prev_block_hash = parse_hash32_hex(kHashA).value();
  b.header.merkle_root.fill(0xEE);
  b.header.time = 1700000000;
  b.header.bits = 0x1d00ffff;
  b.header.nonce = UINT32_MAX;
  Transaction coinbase;
  coinbase.version = 1;
  // Byte values at both ends of each digit count: 0 and 9, 10 and 99, 100 and 255. The edits find
  // this script by "[0,9," and ",255]"; the later one-byte script is written "[255]" and does not
  // match the second.
  coinbase.inputs.push_back(TxIn{OutPoint::null(), {0, 9, 10, 99, 100, 255}, UINT32_MAX});
  coinbase.outputs.push_back(TxOut{5000000000ull, {118, 169, 20, 136, 172}});
  Transaction spend;
  spend.version = 2;
  // Reusing the header's hash puts kHashA in the text twice, and an edit of it changes just one of
  // the two.
  spend.inputs.push_back(TxIn{OutPoint{b.header.prev_block_hash, 1}, Bytes(70, 0x30), 7});
  spend.inputs.push_back(TxIn{OutPoint{b.header.merkle_root, 0}, {}, 0});
  spend.outputs.push_back(TxOut{UINT64_MAX, {255}});
  spend.outputs.push_back(TxOut{0, {}});
  spend.locktime = 99;
  b.transactions = {coinbase, spend, Transaction{}};
  return b;
}

// What the readers without the scan make of a text: the document's reader, and the strict
// reader that words every refusal.
template <typename R>
Result<R> dom_reading(const std::string& text) {
  // A parse error is turned into a failed Result before root is used, so a record is built only
  // from a document that parsed.
  return with_json_dom(text, [](simdjson::error_code code, simdjson::dom::element root) {
    return code != simdjson::SUCCESS ? Result<R>(Error("invalid JSON"))
                                     : record_from_simdjson<R>(root);
  });
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // Only the first match is replaced. A missing piece fails the test and returns the text
  // unedited, so a case cannot quietly test the original text.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(CompactRecordScan, ReadsWhatTheWritersWrite) {
  const Block block = sample_block();
  Block scanned;
  ASSERT_TRUE(scan_compact_record(to_json_string(block), scanned));
  EXPECT_EQ(scanned, block);
  for (const Transaction& tx : block.transactions) {
    Transaction t;
    ASSERT_TRUE(scan_compact_record(to_json_string(tx), t));
    EXPECT_EQ(t, tx);
  }
  // A record scanned into one that held another keeps nothing of the old one.
  Block reused = block;
  // The 500-byte script makes the old contents clearly different, so leftovers would break the
  // comparison with a block that has no transactions.
  reused.transactions.edit()[1].inputs[0].signature_script = Bytes(500, 1);
  ASSERT_TRUE(scan_compact_record(to_json_string(Block{block.header, {}}), reused));
  EXPECT_EQ(reused, (Block{block.header, {}}));
  // Another record's text, or a layout with space inside, is not taken.
  Transaction t;
  EXPECT_FALSE(scan_compact_record(to_json_string(block), t));
  EXPECT_FALSE(scan_compact_record(to_json_string(block, JsonLayout::kPretty), scanned));
}

// Each edit of the compact text: whether the scan takes it, and that whatever it takes the
// general readers read as the same record. What it refuses reads as before: the document's
// reading, or the strict reader's error.
TEST(CompactRecordScan, TakesOnlyWhatTheGeneralReadersReadTheSame) {
  const std::string text = to_json_string(sample_block());
  struct Case {
    std::string name;
    std::string text;
    bool scanned;
  };
  const std::string hash_member = "\"prev_block_hash\":\"" + kHashA + "\"";
  std::string upper_hash = kHashA;
  for (char& c : upper_hash) c = static_cast<char>(std::toupper(c));
  const std::vector<Case> cases = {
      {"as written", text, true},
      {"space and a line end around it", " \t" + text + "\r\n", true},
      {"hash in capitals", replaced(text, kHashA, upper_hash), true},
      {"space after a colon", replaced(text, "\"header\":", "\"header\": "), false},
      {"space inside a script", replaced(text, "[0,9,", "[0, 9,"), false},
      {"members reordered",
       replaced(text, "{\"version\":3," + hash_member, "{" + hash_member + ",\"version\":3"),
       false},
      {"an unknown member", replaced(text, "{\"version\":3,", "{\"extra\":1,\"version\":3,"),
       false},
      {"a member twice", replaced(text, "{\"version\":3,", "{\"version\":3,\"version\":3,"),
       false},
      {"leading zero in a byte", replaced(text, "[0,9,", "[0,09,"), false},
      {"leading zero in a u32", replaced(text, "\"locktime\":99", "\"locktime\":099"), false},
      {"byte of 256", replaced(text, ",255]", ",256]"), false},
      {"byte of four digits", replaced(text, ",255]", ",2550]"), false},
      {"negative zero byte", replaced(text, "[0,9,", "[-0,9,"), false},
      {"byte with a fraction", replaced(text, "[0,9,", "[0.0,9,"), false},
      {"byte with an exponent", replaced(text, "[0,9,", "[0e0,9,"), false},
      {"empty element", replaced(text, "[0,9,", "[0,,9,"), false},
      {"trailing comma in a script", replaced(text, ",255]", ",255,]"), false},
      {"script not closed", replaced(text, "{\"value\":0,\"script_pubkey\":[]}",
                                     "{\"value\":0,\"script_pubkey\":[1,"),
       false},
      {"u32 past its range", replaced(text, "\"nonce\":4294967295", "\"nonce\":4294967296"),
       false},
      {"u64 past its range",
       replaced(text, "\"value\":18446744073709551615", "\"value\":18446744073709551616"), false},
      {"escape inside a hash", replaced(text, "\"" + kHashA, "\"\\u0030" + kHashA.substr(1)),
       false},
      {"short hash", replaced(text, kHashA, kHashA.substr(2)), false},
      {"hash as a number", replaced(text, "\"" + kHashA + "\"", "1"), false},
      {"trailing characters", text + "x", false},
      {"a second document", text + text, false},
      {"cut short", text.substr(0, text.size() - 1), false},
      {"empty", "", false},
      {"the array form", "[" + text + "]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared only when the scan accepts; after a refusal its contents are not checked.
    Block scanned;
    EXPECT_EQ(scan_compact_record(c.text, scanned), c.scanned);
    const Result<Block> dom = dom_reading<Block>(c.text);
    const Result<Block> strict = record_from_json_text_streamed<Block>(c.text);
    const Result<Block> read = record_from_json_text<Block>(c.text);
    if (c.scanned) {
      ASSERT_TRUE(dom.ok() && strict.ok());
      EXPECT_EQ(scanned, *dom);
      EXPECT_EQ(scanned, *strict);
    }
    // Applies to accepted and refused texts alike, so a text the scan declines must still be read
    // if the document reader can read it.
    if (dom.ok()) {
      ASSERT_TRUE(read.ok());
      EXPECT_EQ(*read, *dom);
    } else {
      ASSERT_FALSE(read.ok());
      ASSERT_FALSE(strict.ok());
      // Compared with the strict reader's wording because dom_reading says just "invalid JSON" for
      // text that does not parse.
      EXPECT_EQ(read.error().full_text(), strict.error().full_text());
    }
  }
}

}  // namespace
}  // namespace orv::chain
