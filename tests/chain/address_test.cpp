// Checksums of the fixtures were computed with python3 hashlib (double SHA-256 of prefix and
// payload).

#include "records/address.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "util/clock.h"
#include "util/environment.h"

namespace orv::chain {
namespace {

// Payload bytes 00 01 .. 13.
const std::string kDigits = "000102030405060708090a0b0c0d0e0f101112138695e710";
// Prefix, the separator "1", then 48 hex digits: 40 for the 20 payload bytes and 8 for the four
// checksum bytes 86 95 e7 10. It is built from kDigits, which must stay defined above it.
const std::string kOrvAddress = "orv1" + kDigits;
const std::string kTestAddress = "test1000102030405060708090a0b0c0d0e0f101112134894feb0";

// Must stay equal to the first 40 digits of kDigits, since the tests compare parsed payloads with
// it.
Hash20 sample_payload() {
  Hash20 p;
  for (uint8_t i = 0; i < 20; ++i) p[i] = i;
  return p;
}

std::string upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(AddressTest, ParsesTrimmedAndUpperCaseDigits) {
  // Only the digits are put in upper case: a capital in the prefix is refused, as the "Orv1" row
  // of ErrorTable shows.
  for (const std::string& text : {kOrvAddress, " " + kOrvAddress + "\n", "orv1" + upper(kDigits)}) {
    auto a = parse_address(text);
    ASSERT_TRUE(a.ok()) << text << ": " << a.error().full_text();
    EXPECT_EQ(a->hrp, "orv");
    EXPECT_EQ(a->payload, sample_payload());
    EXPECT_EQ(address_to_string(*a), kOrvAddress);
  }
}

TEST(AddressTest, FormatThenParseRoundTrips) {
  Address a{"orv", sample_payload()};
  std::string text = "to: ";
  // The text already in the string has to survive, because format_address appends.
  format_address(a, text);
  EXPECT_EQ(text, "to: " + kOrvAddress);
  EXPECT_EQ(parse_address(kOrvAddress).value(), a);
  // The same payload under another prefix has another checksum.
  EXPECT_EQ(address_to_string(Address{"test", sample_payload()}), kTestAddress);
  AddressChecksum cs = address_checksum("orv", sample_payload());
  EXPECT_EQ(cs, (AddressChecksum{0x86, 0x95, 0xe7, 0x10}));
}

TEST(AddressTest, ErrorTable) {
  std::string bad_checksum = kOrvAddress;
  // Index 10 is digit 6 after "orv1", the high half of payload byte 3: 03 becomes 13, and the
  // untouched checksum no longer matches.
  bad_checksum[10] = bad_checksum[10] == '0' ? '1' : '0';
  std::string bad_payload = kOrvAddress;
  // The last digit belongs to the checksum, so here e710 becomes e71f while the payload stays
  // whole.
  bad_payload.back() = bad_payload.back() == '0' ? 'f' : '0';
  std::string bad_char = kOrvAddress;
  // The reported position counts from the first digit after the separator, so index 11 of the text
  // is position 7.
  bad_char[4 + 7] = 'g';
  struct Case {
    std::string text, error;
  };
  // The data part must be exactly 48 digits: the rows with substr(1) and the extra "0" try 47 and
  // 49.
  const Case cases[] = {
      {"", "address missing separator"},
      {"orvabcdef", "address missing separator"},
      {"1" + kDigits, "invalid address format"},
      {"Orv1" + kDigits, "invalid address format"},
      {"or-1" + kDigits, "invalid address format"},
      {"orv1" + kDigits.substr(1), "invalid address format"},
      {"orv1" + kDigits + "0", "invalid address format"},
      {bad_char, "Invalid character 'g' at position 7"},
      {bad_checksum, "invalid address checksum"},
      {bad_payload, "invalid address checksum"},
  };
  for (const Case& c : cases) {
    auto a = parse_address(c.text);
    ASSERT_FALSE(a.ok()) << c.text;
    EXPECT_EQ(a.error().full_text(), c.error) << c.text;
  }
}

TEST(AddressTest, DataPartMayHoldOnes) {
  // Only the first "1" separates; a payload full of 0x11 bytes has many more.
  Hash20 ones;
  // Gives forty "1" digits, so splitting at the last "1" instead of the first would cut into the
  // data.
  ones.fill(0x11);
  std::string text = address_to_string(Address{"orv", ones});
  auto a = parse_address(text);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->payload, ones);
}

TEST(AddressTest, PrefixCheck) {
  EXPECT_TRUE(parse_address(kTestAddress).ok());
  EXPECT_TRUE(parse_address_with_prefix(kOrvAddress, "orv").ok());
  // kTestAddress parses by itself, as checked above, so this failure can come only from the
  // prefix.
  auto mismatch = parse_address_with_prefix(kTestAddress, "orv");
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().full_text(), "address prefix mismatch");
  // The prefix matches but no data follows, and the parser's own error comes back rather than a
  // mismatch.
  auto inner = parse_address_with_prefix("orv1", "orv");
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error().full_text(), "invalid address format");
}

TEST(AmountTest, ParseTable) {
  struct Case {
    std::string text;
    uint64_t atoms;
    std::string error;
  };
  // One unit is 100000000 atoms, and 21000000 units is the highest amount accepted. The overflow
  // rows fail at different steps: 184467440738 times 100000000 passes 2^64 - 1, while
  // 184467440737.09551616 fits until its fraction is added and makes exactly 2^64. An empty
  // fraction ("5.") is accepted, an empty whole part (".5") is not.
  const Case cases[] = {
      {"1", 100000000, ""},
      {"0.00000001", 1, ""},
      {"1.5", 150000000, ""},
      {"5.", 500000000, ""},
      {"+2", 200000000, ""},
      {"0", 0, ""},
      {" 3.25\t", 325000000, ""},
      {"21000000", 2100000000000000, ""},
      {"21000000.00000001", 0, "amount exceeds MAX_MONEY"},
      {"184467440738", 0, "amount overflow"},
      {"184467440737.09551616", 0, "amount overflow"},
      {"18446744073709551616", 0, "number too large to fit in target type"},
      {"1.123456789", 0, "invalid fractional amount"},
      {"1.2.3", 0, "invalid amount"},
      {"-1", 0, "invalid amount"},
      {".5", 0, "cannot parse integer from empty string"},
      {"1,5", 0, "invalid digit found in string"},
      {"+", 0, "invalid digit found in string"},
      {"1.+5", 0, "invalid fractional amount"},
      {"", 0, "invalid amount"},
      {"   ", 0, "invalid amount"},
  };
  for (const Case& c : cases) {
    auto r = parse_amount(c.text);
    // An empty error marks a row that must parse; the atoms of the other rows are not compared.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().full_text();
      EXPECT_EQ(*r, c.atoms) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().full_text(), c.error) << c.text;
    }
  }
}

TEST(AmountTest, FormatTable) {
  struct Case {
    uint64_t atoms;
    std::string text;
  };
  // Trailing zeros and a bare point are dropped, but zeros leading the fraction stay, as in
  // .09551615. The last row is far above what parse_amount accepts, and still has to be formatted.
  const Case cases[] = {
      {0, "0"},
      {1, "0.00000001"},
      {100000000, "1"},
      {150000000, "1.5"},
      {123456789, "1.23456789"},
      {2100000000000000, "21000000"},
      {UINT64_MAX, "184467440737.09551615"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_orv_amount(c.atoms), c.text);
    std::string out = "fee ";
    write_orv_amount(out, c.atoms);
    EXPECT_EQ(out, "fee " + c.text);
  }
}

TEST(AmountTest, UnixTimeReadsTheInstalledClock) {
  auto clock = std::make_shared<ManualClock>();
  {
    // The manual clock is in force only until the inner block closes; the test keeps its own
    // pointer to move it meanwhile.
    ScopedEnvironment env([&](Environment& e) { e.wall_clock = clock; });
    clock->set_unix_secs(1700000000);
    // One nanosecond short of the next second, so rounding up would show as 1700000001.
    clock->advance_nanos(999'999'999);
    EXPECT_EQ(unix_time_now_secs(), 1700000000u);
    // A time before 1970 must read as 0 and not wrap to a huge unsigned number.
    clock->set_unix_secs(-5);
    EXPECT_EQ(unix_time_now_secs(), 0u);
  }
  // The manual clock was left at -5, so a large value here shows that the earlier clock is back.
  EXPECT_GT(unix_time_now_secs(), 1700000000u);
}

}  // namespace
}  // namespace orv::chain
