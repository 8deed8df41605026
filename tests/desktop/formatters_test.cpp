/*
 * Pins the texts the desktop formatters produce for hash rates, shortened ids, grouped integers,
 * coin amounts, block-time health and status grouping. Each test feeds pure functions with values
 * on both sides of a rounding step, unit change or limit, so a change in the order of rounding and
 * choosing shows up as a different string.
 */
#include "desktop/base/formatters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orv::desktop {
namespace {

// This is 21,000,000 ORV at 100,000,000 units each.
constexpr uint64_t kMaxMoney = 2'100'000'000'000'000;

TEST(Formatters, HashRateUnitsAndRounding) {
  // The unit is chosen before rounding: 999.5 is below 1000, stays in H/s and prints as 1000, and
  // 999,999,999 prints as 1000.00 MH/s for the same reason. Halves go to the even digit, so 0.5
  // gives 0 and 1.5 gives 2.
  const std::pair<double, const char*> cases[] = {
      {999.4, "999 H/s"},           {999.5, "1000 H/s"},      {1000, "1.00 kH/s"},
      {999'999'999, "1000.00 MH/s"}, {2'500'000'000, "2.50 GH/s"}, {1'500'000'000, "1.50 GH/s"},
      {-3.0, "-3 H/s"},             {523, "523 H/s"},         {0.5, "0 H/s"},
      {1.5, "2 H/s"},               {std::nan(""), "nan H/s"},
  };
  for (const auto& [rate, expected] : cases) EXPECT_EQ(format_hash_rate(rate), expected) << rate;
}

TEST(Formatters, ShortenMiddleKeepsHeadAndTail) {
  EXPECT_EQ(shorten_middle("abcdefghijklmnopqr"), "abcdefghijklmnopqr");  // 18 bytes
  // The head keeps 10 bytes and the tail 8, so up to 18 bytes nothing would be cut out and the
  // text is left whole.
  EXPECT_EQ(shorten_middle("abcdefghijklmnopqrs"), "abcdefghij...lmnopqrs");
  std::string hash(64, 'a');
  hash.replace(0, 10, "0123456789");
  hash.replace(56, 8, "ABCDEFGH");
  EXPECT_EQ(shorten_middle(hash), "0123456789...ABCDEFGH");
  EXPECT_EQ(shorten_middle_trimmed("  orv1abcdefghijklmnopq \t"), "orv1abcdef...jklmnopq");
  EXPECT_EQ(shorten_middle_trimmed("   short   "), "short");
  // A cut never splits a character: "é" (2 bytes) at the head's end moves the cut before it.
  std::string text = "abcdefghi\xC3\xA9" "0123456789";
  // The text has 21 bytes, and the tenth is the first half of the two-byte character, so the head
  // shrinks to 9 bytes.
  std::string shortened = shorten_middle(text);
  EXPECT_EQ(shortened, "abcdefghi...23456789");
}

TEST(Formatters, GroupedIntegers) {
  EXPECT_EQ(format_u128_grouped(0), "0");
  EXPECT_EQ(format_u128_grouped(123), "123");
  EXPECT_EQ(format_u128_grouped(1000), "1,000");
  EXPECT_EQ(format_u128_grouped(1234567), "1,234,567");
  EXPECT_EQ(format_u128_grouped(~u128{0}), "340,282,366,920,938,463,463,374,607,431,768,211,455");
}

TEST(Formatters, EnjAmountsRoundHalfUpToMillionths) {
  // One ENJ is 10^18 units, so a millionth is 10^12 and the rounding point lies at 5 x 10^11, the
  // value tested below. Whole amounts print without decimals.
  const u128 enj = u128{1'000'000'000'000'000'000ULL};
  EXPECT_EQ(format_enj_amount(enj * 3 / 2), "1.500000 ENJ");
  EXPECT_EQ(format_enj_amount(enj * 1234), "1,234 ENJ");
  EXPECT_EQ(format_enj_amount(400'000'000'000), "0 ENJ");      // 0.0000004
  EXPECT_EQ(format_enj_amount(500'000'000'000), "0.000001 ENJ");  // 0.0000005
  // Near the top of 128 bits, adding half a millionth before dividing would wrap around. The
  // expected text may cut instead of round, because the digit after .374607 is a 4.
  u128 max = ~u128{0};
  std::string expected = format_u128_grouped(max / enj) + "." +
                         std::to_string(static_cast<uint64_t>((max / 1'000'000'000'000) % 1'000'000)) +
                         " ENJ";
  EXPECT_EQ(format_enj_amount(max), expected);
}

TEST(Formatters, OrvAmountsAboveTheMoneySupplyAreNotShownAsZero) {
  EXPECT_EQ(format_orv_amount_with_ticker(0), "0 ORV");
  EXPECT_EQ(format_orv_amount_with_ticker(1), "0.00000001 ORV");
  EXPECT_EQ(format_orv_amount_with_ticker(150'000'000), "1.5 ORV");
  EXPECT_EQ(format_orv_amount_with_ticker(kMaxMoney), "21000000 ORV");
  // One unit past the supply is enough to be refused, so the limit itself is still a valid amount.
  EXPECT_EQ(format_orv_amount_with_ticker(kMaxMoney + 1), "invalid amount");
  EXPECT_EQ(format_orv_amount_with_ticker(UINT64_MAX), "invalid amount");
}

TEST(Formatters, SignedOrvAmounts) {
  EXPECT_EQ(format_signed_orv_amount_with_ticker(-150'000'000), "-1.5 ORV");
  EXPECT_EQ(format_signed_orv_amount_with_ticker(0), "0 ORV");
  EXPECT_EQ(format_signed_orv_amount_with_ticker(1'200'000'000), "12 ORV");
  EXPECT_EQ(format_signed_orv_amount_with_ticker(-50'000'000), "-0.5 ORV");
  EXPECT_EQ(format_signed_orv_amount_with_ticker(__int128(kMaxMoney) + 1), "0 ORV");
  EXPECT_EQ(format_signed_orv_amount_with_ticker(-(__int128(kMaxMoney) + 1)), "-0 ORV");
}

TEST(Formatters, DaaTelemetryHealthTexts) {
  struct Case {
    uint32_t target, avg10, avg20;
    const char* prefix;
  };
  // Slowness is judged before speed: an average of 30s over ten blocks is "fast" only once the
  // 20-block average is not above 4 x 120 = 480. Above 480 is slow and above 8 x 120 = 960 very
  // slow. A zero target or a zero 10-block average means there is too little data.
  const Case cases[] = {
      {120, 0, 900, "Collecting enough recent blocks for DAA telemetry"},
      {0, 30, 900, "Collecting enough recent blocks for DAA telemetry"},
      {120, 30, 1000, "Very slow: recent 20-block average is 1000s vs 120s target."},
      {120, 30, 600, "Slow: recent 20-block average is 600s vs 120s target."},
      {120, 30, 480, "Fast: recent 10-block average is 30s vs 120s target."},
      {120, 40, 480, "Stable enough for now: recent avg10 40s / avg20 480s vs 120s target. No ORV "
                     "Rure consensus change."},
      {2, 1, 2, "Stable enough for now: recent avg10 1s / avg20 2s vs 2s target."},
      // 8 x target does not fit in 32 bits: never "very slow"; 4 x fits and is exceeded.
      {600'000'000, 600'000'000, 2'500'000'000u, "Slow: recent 20-block average is 2500000000s"},
  };
  for (const Case& c : cases) {
    std::string text = format_daa_telemetry(c.target, c.avg10, c.avg20);
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
  }
}

// The key names a family of messages, whatever their capitals. The status log uses it to let a
// newer line replace an older one of the same family, and a text without a key is a line of its
// own.
TEST(Formatters, StatusGroupKeys) {
  EXPECT_EQ(status_group_key("Catch-Up Pulse sent to 3 peers"), "background-sync");
  EXPECT_EQ(status_group_key("mining paused while the local wallet snapshot loads"),
            "background-sync");
  EXPECT_EQ(status_group_key("Solo: a competing tip appeared at #12"), "mining-wait");
  EXPECT_EQ(status_group_key("Re-anchor pending"), "mining-wait");
  EXPECT_FALSE(status_group_key(""));
  EXPECT_FALSE(status_group_key("Ready."));
  // Only ASCII capitals are lowered.
  EXPECT_FALSE(status_group_key("M\xC4\xB0NING PAUSED"));
}

}  // namespace
}  // namespace orv::desktop
