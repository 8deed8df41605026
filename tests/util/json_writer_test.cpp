/*
 * Drives the JSON writers and the error-text builders and compares what they give with exact
 * expected texts. One shared sequence of calls goes to the text writer in both layouts and to the
 * tree writer, so a call added to it must also be added to both expected texts. Results are read
 * straight from the string or tree handed to the writer, with no finishing call after the last
 * value.
 */
#include "util/json_writer.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "util/json_errors.h"
#include "util/json_tree_writer.h"

namespace orv {
namespace {

// Every kind of call, for the text writer and the value-tree writer alike.
template <typename Writer>
void write_sample(Writer& w) {
  w.begin_object();
  w.key("a");
  // The largest 64-bit unsigned value, which a signed path could not hold.
  w.value_uint(18446744073709551615ull);
  w.key("b");
  w.begin_array();
  w.value_int(-5);
  w.value_bool(true);
  w.value_null();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.end_array();
  w.key("c");
  // The values sit where the decimal width changes: 9 to 10, 99 to 100, and 255 as the largest
  // byte.
  const uint8_t bytes[] = {0, 9, 10, 99, 100, 255};
  w.value_byte_array(bytes, sizeof bytes);
  w.key("d");
  // A null pointer with length 0 must give an empty array.
  w.value_byte_array(nullptr, 0);
  w.key("e");
  w.value_string("x");
  w.key("f");
  // The eight bytes show each hex digit from 0 to f once, high half first.
  const uint8_t hash[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  w.value_hex(hash, sizeof hash);
  w.end_object();
}

TEST(JsonWriterTest, CompactLayout) {
  // The text already in the string must survive, since the writer appends and does not clear.
  std::string out = "prefix:";
  JsonWriter w(out);
  write_sample(w);
  EXPECT_EQ(out,
            "prefix:{\"a\":18446744073709551615,\"b\":[-5,true,null,{},[]],"
            "\"c\":[0,9,10,99,100,255],\"d\":[],\"e\":\"x\",\"f\":\"0123456789abcdef\"}");
}

TEST(JsonWriterTest, PrettyLayout) {
  std::string out;
  JsonWriter w(out, JsonLayout::kPretty);
  write_sample(w);
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": 18446744073709551615,\n"
            "  \"b\": [\n"
            "    -5,\n"
            "    true,\n"
            "    null,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"c\": [\n"
            "    0,\n"
            "    9,\n"
            "    10,\n"
            "    99,\n"
            "    100,\n"
            "    255\n"
            "  ],\n"
            "  \"d\": [],\n"
            "  \"e\": \"x\",\n"
            "  \"f\": \"0123456789abcdef\"\n"
            "}");
}

// The tree holds the values the text holds, whatever came before the first call.
TEST(JsonTreeWriterTest, BuildsTheTreeOfTheText) {
  std::string text;
  JsonWriter w(text);
  write_sample(w);
  // Starts as a string so that the first call has something to replace.
  nlohmann::json tree = "replaced";
  JsonTreeWriter t(tree);
  write_sample(t);
  EXPECT_EQ(tree, nlohmann::json::parse(text));
  // The library compares signed and unsigned numbers by value, so the equality above would not
  // notice a wrong number type.
  EXPECT_TRUE(tree["a"].is_number_unsigned());
  EXPECT_TRUE(tree["b"][0].is_number_integer());
  // A lone scalar is the whole tree.
  nlohmann::json scalar;
  JsonTreeWriter s(scalar);
  s.value_uint(7);
  EXPECT_EQ(scalar, nlohmann::json(7u));
}

TEST(JsonWriterTest, NestingBeyondSixtyFourLevels) {
  std::string out;
  JsonWriter w(out);
  // Level i holds its number, the next level and a 7. With two levels the text would be
  // [0,[1,7],7], so the writer must still know on the way out that each level already has elements
  // and needs a comma.
  for (int i = 0; i < 100; ++i) {
    w.begin_array();
    w.value_uint(i);
  }
  for (int i = 0; i < 100; ++i) {
    w.value_uint(7);
    w.end_array();
  }
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "[" + std::to_string(i) + ",";
  expected += "7";
  // Only 99 rounds, because the outermost array closes with no 7 after it.
  for (int i = 0; i < 99; ++i) expected += "],7";
  expected += "]";
  EXPECT_EQ(out, expected);
}

TEST(JsonWriterTest, StringEscapes) {
  std::string out;
  static const char kText[] = "q\"b\\n\nr\rt\tf\fb\bz\x01\x1f\x7f\0end\xc3\xa9";
  // The explicit length keeps the embedded zero byte in the string, and the minus 1 drops the
  // literal's own terminator. Byte 0x7f and the two UTF-8 bytes come out unescaped.
  append_json_string(out, std::string(kText, sizeof kText - 1));
  EXPECT_EQ(out, "\"q\\\"b\\\\n\\nr\\rt\\tf\\fb\\bz\\u0001\\u001f\x7f\\u0000end\xc3\xa9\"");
  std::string key_out;
  JsonWriter w(key_out);
  w.begin_object();
  w.key("k\"");
  w.value_string("");
  // Names with and without escapes in turn: each takes its comma.
  w.key("p");
  w.value_uint(1);
  w.key("t\tu");
  w.value_string("v\n");
  w.key("q");
  w.value_uint(2);
  w.end_object();
  EXPECT_EQ(key_out, "{\"k\\\"\":\"\",\"p\":1,\"t\\tu\":\"v\\n\",\"q\":2}");
}

TEST(JsonErrorsTest, Texts) {
  // A whole float keeps its .0, so the message cannot be mistaken for one about an integer.
  EXPECT_EQ(json_invalid_type(describe_json_float(1.0), "u32"),
            "invalid type: floating point `1.0`, expected u32");
  EXPECT_EQ(json_invalid_type(describe_json_float(1.5), "u32"),
            "invalid type: floating point `1.5`, expected u32");
  // An integer was wanted and given but lies outside u8, hence invalid value and not invalid type.
  EXPECT_EQ(json_invalid_value(describe_json_integer(-3), "u8"),
            "invalid value: integer `-3`, expected u8");
  EXPECT_EQ(json_invalid_type(describe_json_string("a\"\n"), "u64"),
            "invalid type: string \"a\\\"\\n\", expected u64");
  EXPECT_EQ(json_invalid_type(describe_json_bool(false), "a string"),
            "invalid type: boolean `false`, expected a string");
  EXPECT_EQ(json_missing_field("x"), "missing field `x`");
  EXPECT_EQ(json_duplicate_field("x"), "duplicate field `x`");
  EXPECT_EQ(json_invalid_length(2, "struct TxIn with 3 elements"),
            "invalid length 2, expected struct TxIn with 3 elements");
}

}  // namespace
}  // namespace orv
