/*
 * Checks the byte-level helpers of marker reading from the bottom up: which bytes count as UTF-8,
 * how a script is split at '|' behind its tag, and how single pieces become numbers, short texts
 * or 64-digit ids. Splitting judges the script as a whole, so one bad byte or a wrong tag yields
 * no pieces. The helpers for pieces differ in strictness: numbers are read as they stand, while
 * texts and ids are trimmed first. The tests share no state and may run in any order.
 */
#include "records/markers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "marker_fixtures.h"

namespace orv::protocols {
namespace {

using test::bytes_of;

TEST(IsValidUtf8, WellFormedAndMalformedSequences) {
  // The cases sit on the edges of the encoding. F4 8F BF BF is U+10FFFF and F4 90 80 80 would be
  // one more; ED A0 80 would be U+D800, the first surrogate. The overlong forms spell code point 0
  // in two, three and four bytes.
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ASCII", "LIB1|post", true},
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes, last code point", "\xF4\x8F\xBF\xBF", true},
      {"overlong two bytes", "\xC0\x80", false},
      {"overlong three bytes", "\xE0\x80\x80", false},
      {"overlong four bytes", "\xF0\x80\x80\x80", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"truncated", "ab\xE2\x82", false},
      {"lone continuation", "a\x80", false},
      {"bad continuation", "\xE2\x28\xA1", false},
      {"byte FF", "\xFF", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(bytes_of(c.bytes)), c.valid) << c.name;
  }
}

TEST(SplitMarker, FrameAndPieces) {
  using Pieces = std::vector<std::string_view>;
  // The tag must match in full and in case, and a '|' must follow it directly: "LIB10|x" begins
  // with "LIB1" but carries another tag.
  EXPECT_FALSE(split_marker(bytes_of("LIB1"), "LIB1").has_value());
  EXPECT_FALSE(split_marker(bytes_of("LIB10|x"), "LIB1").has_value());
  EXPECT_FALSE(split_marker(bytes_of("lib1|x"), "LIB1").has_value());
  EXPECT_FALSE(split_marker(bytes_of("LIB1|x\xC0"), "LIB1").has_value());
  // The pieces are views, so the bytes are kept in a named variable while the pieces are compared.
  // The refusals above can use temporaries because they look only at has_value().
  const chain::Bytes empty_field = bytes_of("LIB1|");
  EXPECT_EQ(split_marker(empty_field, "LIB1"), (Pieces{"LIB1", ""}));
  // The splitter neither trims nor drops empty pieces.
  const chain::Bytes spaced = bytes_of("LIB1|| a |");
  EXPECT_EQ(split_marker(spaced, "LIB1"), (Pieces{"LIB1", "", " a ", ""}));
}

// A single leading plus is accepted, but blanks, a minus, a fraction and a plus without digits are
// not. The limits are exact: 4294967295 is 2^32 - 1 and still fits 32 bits, and one more gives no
// value instead of wrapping.
TEST(MarkerNumbers, RawStandardDecimals) {
  EXPECT_EQ(marker_u32("+7"), 7u);
  EXPECT_EQ(marker_u32("4294967295"), 4294967295u);
  EXPECT_FALSE(marker_u32("4294967296").has_value());
  EXPECT_FALSE(marker_u32(" 7").has_value());
  EXPECT_FALSE(marker_u32("-7").has_value());
  EXPECT_FALSE(marker_u32("").has_value());
  EXPECT_FALSE(marker_u32("+").has_value());
  EXPECT_FALSE(marker_u64("1.5").has_value());
  EXPECT_EQ(marker_u128("340282366920938463463374607431768211455"), ~static_cast<u128>(0));
  EXPECT_FALSE(marker_u128("340282366920938463463374607431768211456").has_value());
}

TEST(ParseMarkerTextField, TrimThenLengthThenPrintableThenPipe) {
  struct Case {
    std::string text;
    std::string result;  // the value, or the error text
  } cases[] = {
      {"", ""},
      {"  Pool One \t", "Pool One"},
      {"12345678", "12345678"},                                  // exactly the limit
      {"  12345678  ", "12345678"},                              // the limit counts after the trim
      {"123456789", "name too long; max 8 bytes"},               // one byte more
      {"a\tb", "name must be printable ASCII in v1"},            // an inner tab
      {"caf\xC3\xA9", "name must be printable ASCII in v1"},     // above 0x7E
      {"a|b", "name cannot contain pipe characters"},
      {"\x01|\x01", "name must be printable ASCII in v1"},       // printable runs before pipe
      {"123456789|", "name too long; max 8 bytes"},              // length runs first
  };
  for (const Case& c : cases) {
    auto parsed = parse_marker_text_field(c.text, 8, "name");
    // Value and error go through one comparison, so the exact error texts are fixed here too. In
    // "caf\xC3\xA9" the length is counted in bytes: 5 of 8, so the printable check is the one that
    // refuses it.
    EXPECT_EQ(parsed.ok() ? *parsed : parsed.error().full_text(), c.result) << c.text;
  }
}

TEST(ParseHex64Id, CaseTrimAndLength) {
  const std::string id(64, 'a');
  // Ids come back trimmed and in lower case, so two spellings of one id compare equal as strings.
  EXPECT_EQ(parse_hex64_id(" " + std::string(64, 'A') + " ", "post").value(), id);
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(63, 'a') + "g", std::string()}) {
    // The second argument only names the kind of id in the error message.
    auto result = parse_hex64_id(bad, "parent comment");
    ASSERT_FALSE(result.ok()) << bad;
    EXPECT_EQ(result.error().full_text(), "invalid Library parent comment id");
  }
  // An empty text has no bad character, so this helper alone does not prove an id; the length has
  // to be checked as well.
  EXPECT_FALSE(has_non_hex_char(""));
  EXPECT_FALSE(has_non_hex_char("09afAF"));
  EXPECT_TRUE(has_non_hex_char("0x"));
}

}  // namespace
}  // namespace orv::protocols
