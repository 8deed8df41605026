/*
 * Runs parse_vuk_units over two tables, one of texts that must give an exact u128 value and one of
 * texts that must be refused with an exact error text.
 */
#include "records/vuk_units.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::protocols {
namespace {

constexpr u128 kMax = ~static_cast<u128>(0);

TEST(ParseVukUnits, AcceptsDecimalCountsWithTrimAndPlus) {
  // The cast on the first factor makes the whole product 128-bit; the result, 105 followed by 24
  // zeros, would wrap in 64 bits.
  const u128 supply = static_cast<u128>(105000000) * 1000000000000000000ull;
  struct Case {
    const char* text;
    u128 want;
  } cases[] = {
      {"0", 0},
      {"105000000000000000000000000", supply},
      {"  105000000000000000000000000\n", supply},
      {"+105000000000000000000000000", supply},
      {"\u3000+7\u00a0", 7},  // Unicode white space on both ends
      {"000012", 12},
      {"340282366920938463463374607431768211455", kMax},
  };
  for (const Case& c : cases) {
    auto r = parse_vuk_units(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().full_text();
    EXPECT_TRUE(*r == c.want) << c.text;
  }
}

// Text that is empty after trimming, or that starts with a minus sign, gets the parser's own
// message, so even " -0" is refused. Other bad text gets the integer messages, and the last row is
// kMax plus one.
TEST(ParseVukUnits, RefusesWithItsOwnAndTheIntegerTexts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "invalid VUK units"},
      {" \t ", "invalid VUK units"},
      {"-1", "invalid VUK units"},
      {" -0", "invalid VUK units"},
      {"+", "invalid digit found in string"},
      {"++1", "invalid digit found in string"},
      {"1 000", "invalid digit found in string"},
      {"1_000", "invalid digit found in string"},
      {"0x10", "invalid digit found in string"},
      {"1.5", "invalid digit found in string"},
      {"340282366920938463463374607431768211456", "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    auto r = parse_vuk_units(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().full_text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace orv::protocols
