/*
 * Pins the exact results and error messages of the integer parsers, hex codec, white-space
 * trimming and UTF-8 repair. Most checks are input and output pairs placed at limits, where one
 * more digit or byte changes the outcome. Message wording is part of what is compared, so
 * rewording an error breaks these tests.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(ParseIntegers, StandardTexts) {
  struct Case { std::string_view text; const char* error; uint64_t value; };
  // A null error marks a text that must parse. A leading plus and leading zeros are accepted,
  // while spaces, underscores and a minus sign are not. 4294967295 is the largest 32-bit value,
  // and one more must fail.
  const Case cases[] = {
      {"", "cannot parse integer from empty string", 0},
      {"+", "invalid digit found in string", 0},
      {"-1", "invalid digit found in string", 0},
      {" 1", "invalid digit found in string", 0},
      {"1_000", "invalid digit found in string", 0},
      {"4294967296", "number too large to fit in target type", 0},
      {"4294967295", nullptr, 4294967295u},
      {"+17", nullptr, 17},
      {"0007", nullptr, 7},
  };
  for (const auto& c : cases) {
    auto r = parse_u32(c.text);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().full_text(), c.error) << c.text;
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, c.value);
    }
  }
}

TEST(ParseIntegers, RadixWidthsAndSigned) {
  EXPECT_EQ(*parse_u32("207fffff", 16), 0x207fffffu);
  EXPECT_EQ(parse_u32("20g", 16).error().message(), "invalid digit found in string");
  EXPECT_EQ(*parse_u8("255"), 255);
  EXPECT_EQ(parse_u8("256").error().message(), "number too large to fit in target type");
  EXPECT_EQ(*parse_u64("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_u64("18446744073709551616").error().message(),
            "number too large to fit in target type");
  EXPECT_EQ(u128_to_string(*parse_u128("340282366920938463463374607431768211455")),
            "340282366920938463463374607431768211455");
  EXPECT_EQ(parse_u128("340282366920938463463374607431768211456").error().message(),
            "number too large to fit in target type");
  // The smallest value has no positive counterpart in 64 bits, so parsing the digits first and
  // negating afterwards would overflow.
  EXPECT_EQ(*parse_i64("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_i64("-9223372036854775809").error().message(),
            "number too small to fit in target type");
  // A sign with no digits counts as an invalid digit, not as an empty string.
  EXPECT_EQ(parse_i64("-").error().message(), "invalid digit found in string");
  EXPECT_EQ(u128_to_string(0), "0");
}

// The overflow check at each width's edge, in base 16 too, where a step past the edge wraps
// to a small value if the check lets it through.
TEST(ParseIntegers, EveryWidthOverflowsOneStepPastItsLargest) {
  const std::string too_large = "number too large to fit in target type";
  EXPECT_EQ(*parse_u8("ff", 16), 0xff);
  EXPECT_EQ(parse_u8("100", 16).error().message(), too_large);
  // 256 goes over only when its last digit is added (250 + 6), but 260 already does at the
  // multiplication (26 * 10), so both steps need a check.
  EXPECT_EQ(parse_u8("260").error().message(), too_large);
  EXPECT_EQ(*parse_u16("65535"), 0xffff);
  EXPECT_EQ(parse_u16("65536").error().message(), too_large);
  // Cut to 16 bits, ffff * 16 + 15 is ffff again, so a missed overflow would look like a valid
  // largest value.
  EXPECT_EQ(parse_u16("fffff", 16).error().message(), too_large);
  EXPECT_EQ(*parse_u32("ffffffff", 16), 0xffffffffu);
  EXPECT_EQ(parse_u32("4294967296").error().message(), too_large);
  EXPECT_EQ(*parse_u64("ffffffffffffffff", 16), UINT64_MAX);
  // This is 2 to the 64th, which would wrap to 0.
  EXPECT_EQ(parse_u64("10000000000000000", 16).error().message(), too_large);
  EXPECT_EQ(parse_u64("18446744073709551620").error().message(), too_large);
  EXPECT_EQ(parse_u128("ffffffffffffffffffffffffffffffff", 16).value(), ~u128{0});
  EXPECT_EQ(parse_u128("100000000000000000000000000000000", 16).error().message(), too_large);
  // Longer than the 20 digits of the largest value, yet valid: the value sets the limit, not the
  // length.
  EXPECT_EQ(*parse_u64("00000000000000000000000000042"), 42u);
}

TEST(Hex, DecodeErrorsInOrder) {
  EXPECT_EQ(hex_decode("abc").error().message(), "Odd number of digits");
  // Length is checked before characters, so the odd count is reported although each character is
  // bad too.
  EXPECT_EQ(hex_decode("zzz").error().message(), "Odd number of digits");
  EXPECT_EQ(hex_decode("0x00").error().message(), "Invalid character 'x' at position 1");
  EXPECT_EQ(hex_decode("00 0").error().message(), "Invalid character ' ' at position 2");
  // Positions count from 0, and a control character appears escaped in the message.
  EXPECT_EQ(hex_decode("0\n").error().message(), "Invalid character '\\n' at position 1");
  auto r = hex_decode("00FFa5");
  ASSERT_TRUE(r.ok());
  // Upper-case digits are accepted, but encoding gives lower case, so a round trip need not return
  // the same text.
  EXPECT_EQ(hex_encode(*r), "00ffa5");
  EXPECT_TRUE(hex_decode("")->empty());
}

TEST(Trim, UnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t\r\nabc \n"), "abc");
  EXPECT_EQ(trim_white_space("\u00a0\u3000x\u2028"), "x");
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space_start("  a "), "a ");
  EXPECT_EQ(trim_white_space_end("  a "), "  a");
  // A byte that is not valid UTF-8 is kept, and it does not stop the space after it from being
  // trimmed.
  EXPECT_EQ(trim_white_space("\xff "), "\xff");
}

TEST(Utf8, LossyReplacesEachIllFormedSequenceOnce) {
  // U+FFFD, the replacement character, in UTF-8. E2 82 could begin a character and gives one,
  // whereas 80 can never follow E0, so E0 80 80 gives three.
  const std::string kRep = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a\xFF" "b", "a" + kRep + "b"},
      {"\xC3", kRep},                                  // truncated at the end
      {"\xE2\x82", kRep},                              // longest beginning counts once
      {"\xE2\x82" "x", kRep + "x"},
      {"\xE0\x80\x80", kRep + kRep + kRep},            // overlong: each byte
      {"\xED\xA0\x80", kRep + kRep + kRep},            // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", kRep + kRep + kRep + kRep}, // above U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.in), c.out) << c.in;
    // Text is valid exactly when the repair leaves it unchanged, which ties the two functions
    // together.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

}  // namespace
}  // namespace orv
