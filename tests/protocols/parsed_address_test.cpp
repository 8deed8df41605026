// The remembered address parse answers every text as the parse itself does, the first time
// and every time after, also once other addresses have pushed it out.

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

}  // namespace
}  // namespace orv::protocols
