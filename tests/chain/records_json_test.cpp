/*
 * Checks that chain records survive being written as JSON and read back, and pins both the exact
 * text and the exact error messages. Sample builders supply one block, and a generic helper sends
 * records through the text, tree and stream readers and then through an array form. The error
 * tables feed bad input to the text reader, which reports a line and column, and mostly also to a
 * parsed value tree, which gives the same message without a position. The expected columns depend
 * on the exact length of the helper strings, so a change to one of those shifts numbers in several
 * tests.
 */
#include "chain/records_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <sstream>
#include <string>

#include "chain/records_json_simd.h"

namespace orv::chain {
namespace {

const std::string kZeros(64, '0');
// Starts with a zero byte and contains letters, so a writer that drops leading zeros or prints
// upper case would not match.
const std::string kHashA = "00ab" + std::string(60, 'c');

Hash32 hash_a() { return parse_hash32_hex(kHashA).value(); }

// Gives 25 bytes: 3 opening bytes, 20 filler bytes running from 200 to 219, and 2 closing bytes.
// ValueTreeSortsKeys relies on that length.
Bytes p2pkh_script() {
  Bytes s = {118, 169, 20};
  for (uint8_t i = 0; i < 20; ++i) s.push_back(static_cast<uint8_t>(200 + i % 50));
  s.push_back(136);
  s.push_back(172);
  return s;
}

// CompactTextIsExact spells these values out in decimal, bits as 486604799 for example, so a
// change here must be repeated there.
BlockHeader sample_header() {
  BlockHeader h;
  h.version = 4;
  h.prev_block_hash = hash_a();
  h.merkle_root.fill(0xEE);
  h.time = 1700000000;
  h.bits = 0x1d00ffff;
  h.nonce = 4294967295u;
  return h;
}

// Each transaction has a different shape: a null outpoint with a short script, a two-input spend,
// a pool share without outputs, and a default one. Their order matters, because tests pick the
// coinbase by index 0 and the spend by index 1.
Block sample_block() {
  Block b;
  b.header = sample_header();
  Transaction coinbase;
  coinbase.version = 1;
  coinbase.inputs.push_back(TxIn{OutPoint::null(), {1, 2, 3}, 0xFFFFFFFF});
  coinbase.outputs.push_back(TxOut{5000000000ull, p2pkh_script()});
  Transaction spend;
  spend.version = 2;
  spend.inputs.push_back(TxIn{OutPoint{hash_a(), 1}, Bytes(70, 0x30), 0xFFFFFFFE});
  spend.inputs.push_back(TxIn{OutPoint{hash_a(), 2}, {}, 0});
  // The widest possible amount; it would lose precision if any step on the way passed it through a
  // double.
  spend.outputs.push_back(TxOut{UINT64_MAX, p2pkh_script()});
  spend.outputs.push_back(TxOut{0, {}});
  spend.locktime = 99;
  Transaction share;
  share.version = kPoolShareTxVersion;
  share.inputs.push_back(TxIn{OutPoint::null(), {'S', 'H'}, 0});
  b.transactions = {coinbase, spend, share, Transaction{}};
  return b;
}

// Every record in both layouts and in the array form reads back equal.
template <typename R>
void expect_round_trip(const R& value) {
  for (JsonLayout layout : {JsonLayout::kCompact, JsonLayout::kPretty}) {
    std::string text = to_json_string(value, layout);
    auto back = record_from_json_text<R>(text);
    // A failed ASSERT leaves only this helper, not the calling test, so the records after it are
    // still tried.
    ASSERT_TRUE(back.ok()) << back.error().full_text() << "\n" << text;
    EXPECT_EQ(*back, value);
    // The plain json type sorts members by key, so this also shows that the tree reader finds
    // fields by name and not by position.
    auto from_tree = record_from_json_value<R>(nlohmann::json::parse(text));
    ASSERT_TRUE(from_tree.ok()) << from_tree.error().full_text();
    EXPECT_EQ(*from_tree, value);
    std::istringstream stream(text);
    auto from_stream = record_from_json_stream<R>(stream);
    ASSERT_TRUE(from_stream.ok()) << from_stream.error().full_text();
    EXPECT_EQ(*from_stream, value);
  }
  // Array form: every object in the tree replaced by the array of its values in field order.
  std::string compact = to_json_string(value);
  // ordered_json keeps members as written. The sorting type would put bits first in a header, and
  // the array made from it would no longer follow the field order.
  nlohmann::ordered_json tree = nlohmann::ordered_json::parse(compact);
  // A lambda has no name to call itself by, hence the std::function captured by reference. An
  // outpoint object with txid T and vout 1 becomes [T,1], and nested objects are converted on the
  // way.
  std::function<nlohmann::ordered_json(const nlohmann::ordered_json&)> to_arrays =
      [&](const nlohmann::ordered_json& v) -> nlohmann::ordered_json {
    if (v.is_object()) {
      nlohmann::ordered_json arr = nlohmann::ordered_json::array();
      for (const auto& [k, member] : v.items()) arr.push_back(to_arrays(member));
      return arr;
    }
    // Looking at the first element is enough because a list holds one record type, and the empty
    // check must come before v[0]. Byte lists and empty lists fall through unchanged.
    if (v.is_array() && !v.empty() && v[0].is_object()) {
      nlohmann::ordered_json arr = nlohmann::ordered_json::array();
      for (const auto& e : v) arr.push_back(to_arrays(e));
      return arr;
    }
    return v;
  };
  std::string array_text = to_arrays(tree).dump();
  auto back = record_from_json_text<R>(array_text);
  ASSERT_TRUE(back.ok()) << back.error().full_text() << "\n" << array_text;
  EXPECT_EQ(*back, value);
}

TEST(RecordsJsonTest, RoundTripsEveryRecord) {
  Block block = sample_block();
  expect_round_trip(block);
  expect_round_trip(Block{});
  expect_round_trip(block.header);
  expect_round_trip(block.transactions[1]);
  expect_round_trip(block.transactions[1].inputs[0]);
  expect_round_trip(block.transactions[1].outputs[0]);
  expect_round_trip(OutPoint::null());
  CoinRecord coin{block.transactions[0].outputs[0], 17, true};
  expect_round_trip(coin);
  expect_round_trip(PersistedUtxo{OutPoint{hash_a(), 3}, coin});
  // The hash here is free text, so its quotes and line break make the writer escape and the reader
  // undo the escapes.
  expect_round_trip(IndexedHeader{12, "not the hash \"quoted\"\n", block.header});
  // Large enough to take the reader's one-off parser.
  Block big = block;
  // This script alone prints as 400000 * 3 digits plus 399999 commas, 1599999 characters.
  big.transactions.edit()[1].inputs[0].signature_script.assign(400000, 255);
  expect_round_trip(big);
}

TEST(RecordsJsonTest, CompactTextIsExact) {
  EXPECT_EQ(to_json_string(OutPoint::null()),
            "{\"txid\":\"" + kZeros + "\",\"vout\":4294967295}");
  EXPECT_EQ(to_json_string(TxOut{7, {0, 255, 16}}), "{\"value\":7,\"script_pubkey\":[0,255,16]}");
  // A pool share version is printed as a plain decimal number like other versions, and empty lists
  // still appear as members.
  EXPECT_EQ(to_json_string(Transaction{kPoolShareTxVersion, {}, {}, 0}),
            "{\"version\":1330796115,\"inputs\":[],\"outputs\":[],\"locktime\":0}");
  EXPECT_EQ(to_json_string(sample_header()),
            "{\"version\":4,\"prev_block_hash\":\"" + kHashA + "\",\"merkle_root\":\"" +
                std::string(64, 'e') +
                "\",\"time\":1700000000,\"bits\":486604799,\"nonce\":4294967295}");
  EXPECT_EQ(to_json_string(CoinRecord{TxOut{1, {}}, 2, false}),
            "{\"tx_out\":{\"value\":1,\"script_pubkey\":[]},\"height\":2,\"is_coinbase\":false}");
  // Appends to what the buffer already holds.
  std::string buffer = "x";
  append_json(buffer, TxOut{1, {}});
  EXPECT_EQ(buffer, "x{\"value\":1,\"script_pubkey\":[]}");
}

// The computed length must follow the writer for every shape: empty lists and scripts,
// byte values of one, two and three digits, numbers from 0 to the widest.
TEST(RecordsJsonTest, CompactSizeMatchesTheWrittenText) {
  Block block = sample_block();
  Transaction every_byte;
  every_byte.version = 0;
  // Bytes 0 to 255 are 10 one-digit, 90 two-digit and 156 three-digit numbers: 10 + 180 + 468
  // digits, 255 commas and 2 brackets. Each copy of this list must therefore count as 915
  // characters.
  Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  every_byte.inputs.push_back(TxIn{OutPoint{hash_a(), 0}, all, 7});
  // The amounts 10 and 9 lie on either side of a change in digit count, where a computed length is
  // easily off by one.
  every_byte.outputs.push_back(TxOut{10, all});
  every_byte.outputs.push_back(TxOut{9, {9}});
  every_byte.locktime = 4294967295u;
  block.transactions.push_back(every_byte);
  for (const Transaction& tx : block.transactions) {
    EXPECT_EQ(compact_json_size(tx), to_json_string(tx).size()) << to_json_string(tx);
  }
  EXPECT_EQ(compact_json_size(block.header), to_json_string(block.header).size());
  EXPECT_EQ(compact_json_size(block), to_json_string(block).size());
  EXPECT_EQ(compact_json_size(Block{}), to_json_string(Block{}).size());
}

TEST(RecordsJsonTest, PrettyTextIsExact) {
  TxIn in{OutPoint{Hash32{}, 1}, {9, 10}, 5};
  EXPECT_EQ(to_json_string(in, JsonLayout::kPretty),
            "{\n"
            "  \"previous_output\": {\n"
            "    \"txid\": \"" + kZeros + "\",\n"
            "    \"vout\": 1\n"
            "  },\n"
            "  \"signature_script\": [\n"
            "    9,\n"
            "    10\n"
            "  ],\n"
            "  \"sequence\": 5\n"
            "}");
  // A line break follows the opening brace, yet an empty list stays on one line. The closing brace
  // in the next search text also fixes transactions as the last member.
  EXPECT_EQ(to_json_string(Block{}, JsonLayout::kPretty).substr(0, 2), "{\n");
  EXPECT_NE(to_json_string(Block{}, JsonLayout::kPretty).find("\"transactions\": []\n}"),
            std::string::npos);
}

TEST(RecordsJsonTest, ValueTreeSortsKeys) {
  // This type keeps members in a sorted map, so inputs comes first although the written text
  // starts with version.
  nlohmann::json tx = to_json_value(sample_block().transactions[1]);
  EXPECT_EQ(tx.dump().substr(0, 12), "{\"inputs\":[{");
  std::vector<std::string> keys;
  for (const auto& [k, v] : tx.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"inputs", "locktime", "outputs", "version"}));
  // The tree has to hold this as an unsigned integer; as a double it would round up to 2^64.
  EXPECT_EQ(tx["outputs"][0]["value"].get<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(tx["inputs"][0]["previous_output"]["txid"], kHashA);
  EXPECT_EQ(tx["outputs"][0]["script_pubkey"].size(), 25u);
  // The tree reads back as the same record.
  EXPECT_EQ(record_from_json_value<Transaction>(tx).value(), sample_block().transactions[1]);
}

// The value is inserted raw and starts at column 12, after 11 characters. With a one-digit value
// the whole header is 207 characters long. The error tables depend on both numbers.
std::string header_with(std::string_view version_value) {
  return "{\"version\":" + std::string(version_value) + ",\"prev_block_hash\":\"" + kZeros +
         "\",\"merkle_root\":\"" + kZeros + "\",\"time\":1,\"bits\":2,\"nonce\":3}";
}

TEST(RecordsJsonTest, ReaderErrorTable) {
  struct Case {
    std::string text, error;
    int column;        // where the text reader stopped, on line 1
    bool tree = true;  // also through a parsed value tree, whose errors carry no position
  };
  const std::string h = "\"" + kZeros + "\"";
  // The column is where reading stopped: 4294967296 fills columns 12 to 21 and fails at 21, while
  // a list or map in its place fails at its opening bracket, 12. A missing field shows only at the
  // closing brace, 197 in the second case. One element too many is noticed at the seventh element,
  // column 144. The number 1e2 is reported by value, as 100.0.
  const Case cases[] = {
      {"{}", "missing field `version`", 2},
      {"{\"version\":1,\"prev_block_hash\":" + h + ",\"merkle_root\":" + h +
           ",\"time\":1,\"bits\":2}",
       "missing field `nonce`", 197},
      {"{\"nonce\":1,\"nonce\":2}", "duplicate field `nonce`", 19, false},
      {"[1," + h + "," + h + ",2,3]", "invalid length 5, expected struct BlockHeader with 6 elements",
       141},
      {"[1," + h + "," + h + ",2,3,4,5]", "trailing characters", 144},
      {"\"x\"", "invalid type: string \"x\", expected struct BlockHeader", 3},
      {"7", "invalid type: integer `7`, expected struct BlockHeader", 1},
      {"null", "invalid type: null, expected struct BlockHeader", 4},
      {header_with("4294967296"), "invalid value: integer `4294967296`, expected u32", 21},
      {header_with("-1"), "invalid value: integer `-1`, expected u32", 13},
      {header_with("1.0"), "invalid type: floating point `1.0`, expected u32", 14},
      {header_with("1e2"), "invalid type: floating point `100.0`, expected u32", 14},
      {header_with("\"1\""), "invalid type: string \"1\", expected u32", 14},
      {header_with("true"), "invalid type: boolean `true`, expected u32", 15},
      {header_with("null"), "invalid type: null, expected u32", 15},
      {header_with("[]"), "invalid type: sequence, expected u32", 12},
      {header_with("{}"), "invalid type: map, expected u32", 12},
      {"[1,\"" + kZeros.substr(1) + "\"]", "Odd number of digits", 68},
      {"[1,5]", "invalid type: integer `5`, expected a string", 4},
  };
  for (const Case& c : cases) {
    auto r = record_from_json_text<BlockHeader>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().full_text(), c.error + " at line 1 column " + std::to_string(c.column))
        << c.text;
    // The duplicate case is left out because a parsed tree holds one member per key, so the
    // repetition is gone before the record reader sees it.
    if (c.tree) {
      auto t = record_from_json_value<BlockHeader>(nlohmann::json::parse(c.text));
      ASSERT_FALSE(t.ok()) << c.text;
      EXPECT_EQ(t.error().full_text(), c.error) << c.text;
    }
  }
}

TEST(RecordsJsonTest, FieldValueErrorsInNestedRecords) {
  const std::string outpoint = "{\"txid\":\"" + kZeros + "\",\"vout\":0}";
  struct Case {
    std::string text, error;
    int column;  // of the text reader, on line 1; the value tree's errors have no position
  };
  // The outpoint is 84 characters long, so the signature_script value starts at column 124, and in
  // [1,256] the number 256 ends at 129. In array form a short list fails at its own closing
  // bracket: 69 for the inner one, 75 for the outer.
  const Case cases[] = {
      {"{\"previous_output\":" + outpoint + ",\"signature_script\":\"00ff\",\"sequence\":0}",
       "invalid type: string \"00ff\", expected a sequence", 129},
      {"{\"previous_output\":" + outpoint + ",\"signature_script\":[1,256],\"sequence\":0}",
       "invalid value: integer `256`, expected u8", 129},
      {"{\"previous_output\":" + outpoint + ",\"signature_script\":[-1],\"sequence\":0}",
       "invalid value: integer `-1`, expected u8", 126},
      {"{\"previous_output\":" + outpoint + ",\"signature_script\":[\"a\"],\"sequence\":0}",
       "invalid type: string \"a\", expected u8", 127},
      {"[[\"" + kZeros + "\"],[],0]", "invalid length 1, expected struct OutPoint with 2 elements",
       69},
      {"[[\"" + kZeros + "\",0],[]]", "invalid length 2, expected struct TxIn with 3 elements",
       75},
      {"[null,[],0]", "invalid type: null, expected struct OutPoint", 5},
  };
  for (const Case& c : cases) {
    auto r = record_from_json_text<TxIn>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().full_text(), c.error + " at line 1 column " + std::to_string(c.column))
        << c.text;
    auto t = record_from_json_value<TxIn>(nlohmann::json::parse(c.text));
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error().full_text(), c.error) << c.text;
  }
  // A flag must be true or false; the number 1 is not converted.
  auto coinbase = record_from_json_text<CoinRecord>(
      "{\"tx_out\":{\"value\":1,\"script_pubkey\":[]},\"height\":0,\"is_coinbase\":1}");
  ASSERT_FALSE(coinbase.ok());
  EXPECT_EQ(coinbase.error().full_text(), "invalid type: integer `1`, expected a boolean at line 1 column 67");
  auto list = record_from_json_text<Block>("{\"header\":" + header_with("1") +
                                           ",\"transactions\":{}}");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().full_text(),
            "invalid type: map, expected a sequence at line 1 column 234");
  // The header member ends at column 217 and the list opens at 234, so the empty transaction
  // closes at 236, where its first field is found missing.
  auto tx_list = record_from_json_text<Block>("{\"header\":" + header_with("1") +
                                              ",\"transactions\":[{}]}");
  ASSERT_FALSE(tx_list.ok());
  EXPECT_EQ(tx_list.error().full_text(), "missing field `version` at line 1 column 236");
}

TEST(RecordsJsonTest, U64LimitsAreExact) {
  auto max = record_from_json_text<TxOut>("{\"value\":18446744073709551615,\"script_pubkey\":[]}");
  ASSERT_TRUE(max.ok()) << max.error().full_text();
  EXPECT_EQ(max->value, UINT64_MAX);
  // One beyond the range never becomes a rounded double that passes.
  auto over = record_from_json_text<TxOut>("{\"value\":18446744073709551616,\"script_pubkey\":[]}");
  EXPECT_FALSE(over.ok());
  // 2^53 + 1 survives exactly (a double would round it).
  auto odd = record_from_json_text<TxOut>("{\"value\":9007199254740993,\"script_pubkey\":[]}");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->value, 9007199254740993ull);
}

TEST(RecordsJsonTest, HashTextIsTrimmedAndCaseFolded) {
  const std::string upper = "00AB" + std::string(60, 'C');
  // The doubled backslashes put JSON escapes into the text, since raw control characters are not
  // allowed inside a JSON string. They turn into white space only when the string is decoded, so
  // trimming has to come after that.
  for (const std::string& text : {upper, " " + kHashA + " ", "\\t" + kHashA, kHashA + "\\r\\n"}) {
    std::string json = "{\"txid\":\"" + text + "\",\"vout\":1}";
    auto r = record_from_json_text<OutPoint>(json);
    ASSERT_TRUE(r.ok()) << json << ": " << r.error().full_text();
    EXPECT_EQ(r->txid, hash_a());
    EXPECT_EQ(to_json_string(*r), "{\"txid\":\"" + kHashA + "\",\"vout\":1}");
  }
}

TEST(RecordsJsonTest, ParseHash32HexErrors) {
  struct Case {
    std::string text, error;
  };
  // Odd length is reported first, then a bad character, then a wrong byte count. So 65 characters
  // containing a g give the odd length, 0x before 64 digits gives the x although the text is also
  // too long, and 62 good digits make 31 bytes and fail last. Positions count from 0.
  const Case cases[] = {
      {std::string(63, 'a'), "Odd number of digits"},
      {std::string(62, 'a'), "expected 32-byte hash"},
      {std::string(66, 'a'), "expected 32-byte hash"},
      {"", "expected 32-byte hash"},
      {"0x" + std::string(64, 'a'), "Invalid character 'x' at position 1"},
      {std::string(10, 'a') + "g" + std::string(53, 'a'), "Invalid character 'g' at position 10"},
      {std::string(11, 'a') + "g" + std::string(53, 'a'), "Odd number of digits"},
      {"zz" + std::string(64, 'a'), "Invalid character 'z' at position 0"},
  };
  for (const Case& c : cases) {
    auto r = parse_hash32_hex(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().full_text(), c.error) << c.text;
  }
  auto ok = parse_hash32_hex("\n " + kHashA + "\t");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)[0], 0x00);
  EXPECT_EQ((*ok)[1], 0xAB);
}

TEST(RecordsJsonTest, ObjectFormRules) {
  // Keys in any order, unknown members skipped whatever they hold.
  std::string text = "{\"nonce\":3,\"comment\":{\"deep\":[1,{\"x\":null}]},\"bits\":2,\"time\":1,"
                     "\"merkle_root\":\"" + kZeros + "\",\"prev_block_hash\":\"" + kZeros +
                     "\",\"Version\":\"no\",\"version\":9}";
  // Names are case-sensitive: Version is an unknown member, so its string value is skipped and it
  // does not count as a duplicate of version.
  auto r = record_from_json_text<BlockHeader>(text);
  ASSERT_TRUE(r.ok()) << r.error().full_text();
  EXPECT_EQ(r->version, 9u);
  EXPECT_EQ(r->nonce, 3u);
  // Pool share version and a mismatching indexed-header hash read as given.
  auto share = record_from_json_text<Transaction>(
      "{\"version\":1330796115,\"inputs\":[],\"outputs\":[],\"locktime\":0}");
  ASSERT_TRUE(share.ok());
  EXPECT_EQ(share->version, kPoolShareTxVersion);
  auto indexed = record_from_json_text<IndexedHeader>("{\"height\":5,\"hash\":\"whatever\","
                                                      "\"header\":" + header_with("1") + "}");
  ASSERT_TRUE(indexed.ok());
  EXPECT_EQ(indexed->hash, "whatever");
}

TEST(RecordsJsonTest, DeepUnknownMembersAndBadSyntax) {
  // The first bracket opens the block as an array, the second its header, and the third stands
  // where the version number should be, hence column 3.
  const std::string deep(1 << 20, '[');
  EXPECT_EQ(record_from_json_text<Block>(deep).error().full_text(),
            "invalid type: sequence, expected u32 at line 1 column 3");
  // Unknown members nest without limit, also beyond the fast parser's depth.
  std::string nested_member = "{\"comment\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // 11 characters, 10000 brackets and the closing brace end at column 10012. The whole unknown
  // member is passed over before the missing txid is noticed.
  auto r = record_from_json_text<OutPoint>(nested_member);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full_text(), "missing field `txid` at line 1 column 10012");
  // An error inside the record wins over text after it: with two empty objects, the missing txid
  // of the first is reported. A complete default outpoint takes 84 characters, so the extra x
  // stands at 85.
  const std::pair<std::string, std::string> bad[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{} {}", "missing field `txid` at line 1 column 2"},
      {"{\"txid\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {to_json_string(OutPoint{}) + "x", "trailing characters at line 1 column 85"},
      {"{\"txid\" 1}", "expected `:` at line 1 column 9"},
  };
  for (const auto& [text, error] : bad) {
    auto read = record_from_json_text<OutPoint>(text);
    ASSERT_FALSE(read.ok()) << text;
    EXPECT_EQ(read.error().full_text(), error) << text;
  }
  // White space around the document is fine.
  EXPECT_TRUE(record_from_json_text<OutPoint>("\n " + to_json_string(OutPoint{}) + " \n").ok());
}

TEST(RecordsJsonTest, ReadsMembersOfAPeerMessage) {
  std::string body = "{\"block\":" + to_json_string(sample_block()) + ",\"type\":\"block\"}";
  // The parser owns the memory behind root and the elements taken from it. It must outlive them
  // and must not parse again while they are in use.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  ASSERT_EQ(parser.parse(body).get(root), simdjson::SUCCESS);
  simdjson::dom::element member;
  ASSERT_EQ(root["block"].get(member), simdjson::SUCCESS);
  auto block = record_from_simdjson<Block>(member);
  ASSERT_TRUE(block.ok()) << block.error().full_text();
  EXPECT_EQ(*block, sample_block());
  simdjson::dom::element type;
  ASSERT_EQ(root["type"].get(type), simdjson::SUCCESS);
  EXPECT_EQ(describe_json_value(type), "string \"block\"");
  // An element has no source position, so this message ends without line and column. It names the
  // value with the same phrase that describe_json_value returns.
  auto wrong = record_from_simdjson<Block>(type);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().full_text(), "invalid type: string \"block\", expected struct Block");
}

}  // namespace
}  // namespace orv::chain
