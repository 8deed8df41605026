/*
 * Checks amount texts in both directions, and the balance helpers that work on the same base
 * units. Parsing is held to exact units or to the full error text, formatting to exact strings,
 * and a loop ties the two together by parsing what was formatted. The ledger test then moves units
 * in and out of one local ledger, so its later checks rest on entries made earlier in the same
 * test.
 */
#include "protocols/vuk/vuk_amounts.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::protocols {
namespace {

// Inverting zero sets every bit, which gives 2^128 - 1, the largest amount a u128 can hold.
constexpr u128 kMax = ~static_cast<u128>(0);
constexpr u128 kOne = kVukUnitsPerVuk;

TEST(VukAmount, ParsesWhatUsersType) {
  struct Case {
    const char* text;
    u128 want;
  } cases[] = {
      {"105000000", kVukTotalSupplyUnits},
      {" 2.5 ", kOne * 5 / 2},
      {"+3", kOne * 3},
      {"5.", kOne * 5},
      {"0", 0},
      {"0.000000000000000001", 1},
      {"12.000000000000000001", kOne * 12 + 1},
  };
  for (const Case& c : cases) {
    auto r = parse_vuk_amount(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().full_text();
    EXPECT_TRUE(*r == c.want) << c.text;
  }
}

TEST(VukAmount, RefusesWithTheRulesTexts) {
  // The last two texts overflow at different points: 340282366920938463464 is too big once scaled
  // by 10^18, while 340282366920938463463 still fits when scaled and only adding its fraction
  // .999999999999999999 passes the limit, whose own fraction is .374607431768211455.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "invalid VUK amount"},
      {"   ", "invalid VUK amount"},
      {"-1", "invalid VUK amount"},
      {"1.2.", "invalid VUK amount"},
      {"1.2.3", "invalid VUK amount"},
      {".5", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"1x", "invalid digit found in string"},
      {"1.5e3", "invalid VUK fractional amount"},
      {"1.0000000000000000001", "invalid VUK fractional amount"},
      {"1.+5", "invalid VUK fractional amount"},
      {"105000000.000000000000000001", "VUK amount exceeds total supply"},
      {"340282366920938463463374607431768211456", "number too large to fit in target type"},
      {"340282366920938463464", "VUK amount overflow"},
      {"340282366920938463463.999999999999999999", "VUK amount overflow"},
  };
  for (const Case& c : cases) {
    auto r = parse_vuk_amount(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().full_text(), c.error) << c.text;
  }
}

TEST(VukAmount, FormatsWithoutTrailingZerosAndRoundTrips) {
  EXPECT_EQ(format_vuk_amount(2'100'000'000'000'000ULL), "0.0021");
  EXPECT_EQ(format_vuk_amount(kOne), "1");
  EXPECT_EQ(format_vuk_amount(0), "0");
  EXPECT_EQ(format_vuk_amount(1), "0.000000000000000001");
  EXPECT_EQ(format_vuk_amount(kOne * 3 / 2), "1.5");
  EXPECT_EQ(format_vuk_amount(kVukTotalSupplyUnits), "105000000");
  EXPECT_EQ(format_vuk_amount(kMax), "340282366920938463463.374607431768211455");
  // These values stress the zeros: kOne - 1 is eighteen nines after the point, and kOne * 7 + 10
  // is 7.00000000000000001, where the inner zeros must stay and the final one is dropped.
  for (u128 units : {u128{1}, kOne - 1, kOne * 7 + 10, kVukTotalSupplyUnits - 1}) {
    auto back = parse_vuk_amount(format_vuk_amount(units));
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(*back == units);
  }
}

TEST(VukLedgerOps, CreditAndDebitChangeNothingOnFailure) {
  VukLedger ledger;
  ASSERT_TRUE(debit_vuk_balance(ledger, "a", 0).ok());  // creates the entry at 0
  ASSERT_EQ(ledger.count("a"), 1u);
  EXPECT_TRUE(vuk_balance_of(ledger, "a") == 0);
  // A refused debit must leave no entry behind, unlike the zero debit above.
  auto short_debit = debit_vuk_balance(ledger, "b", 1);
  ASSERT_FALSE(short_debit.ok());
  EXPECT_EQ(short_debit.error().full_text(), "insufficient VUK balance");
  EXPECT_EQ(ledger.count("b"), 0u);

  ASSERT_TRUE(credit_vuk_balance(ledger, "c", kMax).ok());
  auto overflow = credit_vuk_balance(ledger, "c", 1);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error().full_text(), "VUK balance overflow");
  EXPECT_TRUE(vuk_balance_of(ledger, "c") == kMax);

  ASSERT_TRUE(credit_vuk_balance(ledger, "d", 10).ok());
  ASSERT_TRUE(debit_vuk_balance(ledger, "d", 10).ok());
  EXPECT_EQ(ledger.count("d"), 1u);  // stays at 0
  // Address texts are keys as written.
  ASSERT_TRUE(credit_vuk_balance(ledger, "D", 1).ok());
  EXPECT_TRUE(vuk_balance_of(ledger, "d") == 0);
}

}  // namespace
}  // namespace orv::protocols
