// The remembered address parse answers every text as the parse itself does, the first time
// and every time after, also once other addresses have pushed it out; the remembered printing
// prints every address as the printing itself does.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/test_keys.h"
#include "protocols/auth/parsed_address.h"
#include "records/address.h"
#include "support/chain_builder.h"

namespace orv::protocols {
namespace {

template <typename T>
std::string text_of(const Result<T>& result) {
  return result.ok() ? chain::address_to_string(*result) : "error: " + result.error().full_text();
}

TEST(ParsedAddress, AnswersAsTheParseDoesOnEveryCall) {
  const std::string good = chain::address_to_string(orv::test::fixed_key(7).address("orvrt"));
  std::string bad_checksum = good;
  bad_checksum.back() = bad_checksum.back() == '0' ? '1' : '0';
  std::string upper = good;
  for (size_t i = good.find('1') + 1; i < upper.size(); ++i) {
    upper[i] = static_cast<char>(toupper(upper[i]));
  }
  std::vector<std::string> texts = {good,         " " + good + "\t", upper, bad_checksum,
                                    good + "0",   good.substr(1),    "",    "orvrt1",
                                    "not an address"};
  // Enough other addresses to push every remembered one out between the rounds.
  for (uint8_t k = 20; k < 220; ++k) {
    const char* prefix = k % 2 ? "orvrt" : "orv";
    texts.push_back(chain::address_to_string(orv::test::fixed_key(k).address(prefix)));
  }
  for (int round = 0; round < 3; ++round) {
    for (const std::string& text : texts) {
      EXPECT_EQ(text_of(parse_address_remembered(text)), text_of(chain::parse_address(text)))
          << text << ", round " << round;
      for (const char* prefix : {"orvrt", "orv", ""}) {
        EXPECT_EQ(text_of(parse_address_with_prefix_remembered(text, prefix)),
                  text_of(chain::parse_address_with_prefix(text, prefix)))
            << text << " with prefix " << prefix << ", round " << round;
      }
    }
  }
}

TEST(ParsedAddress, PrintsAsThePrintingDoesOnEveryCall) {
  // The same payload under other prefixes must not print as the one printed before it.
  std::vector<chain::Address> addresses;
  for (const char* prefix : {"orvrt", "orv", "x", ""}) {
    addresses.push_back(orv::test::fixed_key(7).address(prefix));
  }
  for (uint8_t k = 20; k < 220; ++k) {
    addresses.push_back(orv::test::fixed_key(k).address(k % 2 ? "orvrt" : "orv"));
  }
  for (int round = 0; round < 3; ++round) {
    for (const chain::Address& address : addresses) {
      const std::string expected = chain::address_to_string(address);
      EXPECT_EQ(address_to_string_remembered(address), expected) << expected << ", round " << round;
      std::string appended = "before|";
      format_address_remembered(address, appended);
      EXPECT_EQ(appended, "before|" + expected) << ", round " << round;
    }
  }
}

}  // namespace
}  // namespace orv::protocols
