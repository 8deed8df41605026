/*
 * Checks the wallet JSON reader and writer purely on strings, with no files or keys on disk. The
 * reader takes a record either as an object with named members or as an array with values in fixed
 * positions, and both must give equal structs. Accepted texts are compared as whole structs, while
 * rejected ones must match the full error text, position included. A last test feeds the writer's
 * output back through the reader.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wallet/wallet_file.h"

namespace orv::wallet {
namespace {

const std::string kKeyObject =
    "{\"address\":\"a\",\"public_key_hex\":\"p\",\"secret_key_hex\":\"s\",\"label\":\"l\","
    "\"created_height\":5}";
// Same record as kKeyObject, by position: address, public_key_hex, secret_key_hex, label,
// created_height. The two must stay in step, because tests compare what they parse to.
const std::string kKeyArray = "[\"a\",\"p\",\"s\",\"l\",5]";

TEST(WalletJsonReader, AcceptedFormsReadTheSameRecord) {
  WalletFile expected;
  // Largest u32, and default_index below is the largest u64, so a reader that went through a
  // double or a signed type would lose the exact value.
  expected.version = 4294967295u;
  expected.network = "regtest";
  expected.keys.push_back({"a", "p", "s", "l", 5});
  expected.default_index = 18446744073709551615ull;

  const std::vector<std::string> texts = {
      "{\"version\":4294967295,\"network\":\"regtest\",\"keys\":[" + kKeyObject +
          "],\"default_index\":18446744073709551615}",
      "[4294967295,\"regtest\",[" + kKeyArray + "],18446744073709551615]",
      // Members in another order, unknown members of any shape skipped, white space around.
      " \r\n\t{\"default_index\":18446744073709551615,\"extra\":{\"x\":[1,{\"y\":null}]},"
      "\"keys\":[" +
          kKeyArray + "],\"network\":\"reg\\u0074est\",\"version\":4294967295} \n",
  };
  for (const std::string& text : texts) {
    auto read = read_wallet_file_json(text);
    // ASSERT stops the test here, since *read below needs a successful result.
    ASSERT_TRUE(read.ok()) << text << "\n" << read.error().full_text();
    EXPECT_EQ(*read, expected) << text;
  }
}

// The array form has no way to leave out the default, as three elements are an error, so it spells
// none as null. The object form may do either.
TEST(WalletJsonReader, AbsentOrNullDefaultIsNone) {
  for (std::string text :
       {"{\"version\":1,\"network\":\"n\",\"keys\":[]}", "[1,\"n\",[],null]",
        "{\"version\":1,\"network\":\"n\",\"keys\":[],\"default_index\":null}"}) {
    auto read = read_wallet_file_json(text);
    ASSERT_TRUE(read.ok()) << text << ": " << read.error().full_text();
    EXPECT_FALSE(read->default_index) << text;
  }
}

TEST(WalletJsonReader, ErrorsNameTheProblemAndWhereReadingStopped) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\"version\":1,\"network\":\"n\"}", "missing field `keys` at line 1 column 27"},
      {"{\"version\":1,\n\"network\":\"n\",\n\"keys\":[[\"a\",\"p\",\"s\",\"l\"]]}",
       "invalid length 4, expected struct WalletKey with 5 elements at line 3 column 25"},
      {"[1,\"n\",[]]",
       "invalid length 3, expected struct WalletFile with 4 elements at line 1 column 10"},
      {"[1,\"n\",[],null,2]",
       "invalid length 5, expected struct WalletFile with 4 elements at line 1 column 17"},
      {"{\"version\":1,\"version\":2}", "duplicate field `version` at line 1 column 23"},
      {"{\"version\":4294967296}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {"{\"version\":-1}", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {"{\"version\":1.5}", "invalid type: floating point `1.5`, expected u32 at line 1 column 14"},
      {"{\"version\":\"1\"}", "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {"{\"version\":1,\"network\":7}",
       "invalid type: integer `7`, expected a string at line 1 column 24"},
      {"{\"version\":1,\"network\":\"n\",\"keys\":{}}",
       "invalid type: map, expected a sequence at line 1 column 35"},
      {"{\"version\":1,\"network\":\"n\",\"keys\":[],\"default_index\":-3}",
       "invalid value: integer `-3`, expected u64 at line 1 column 55"},
      {"\"wallet\"",
       "invalid type: string \"wallet\", expected struct WalletFile at line 1 column 8"},
      {"\xEF\xBB\xBF{\"version\":1,\"network\":\"n\",\"keys\":[]}",
       "expected value at line 1 column 1"},
      {"{\"version\":1,\"network\":\"n\",\"keys\":[]}x", "trailing characters at line 1 column 38"},
      {"{\"version\":1,\"network\":\"n\",\"keys\":[]}\n\f",
       "trailing characters at line 2 column 1"},
      {"{\"version\":1,", "EOF while parsing an object at line 1 column 13"},
      {"{\"version\":1,}", "trailing comma at line 1 column 14"},
      {"{\"version\" 1}", "expected `:` at line 1 column 12"},
      {"{\"network\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {"{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit exceeded at line 1 column 134"},
      {"{\"x\":tru}", "expected ident at line 1 column 9"},
      {"{\"network\":\"\\ud800\"}", "lone leading surrogate in hex escape at line 1 column 18"},
      {"{\"network\":\"\xff\"}", "invalid unicode code point at line 1 column 14"},
  };
  for (const Case& c : cases) {
    auto read = read_wallet_file_json(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    // EXPECT lets the remaining cases run after a mismatch.
    EXPECT_EQ(read.error().full_text(), c.error) << c.text;
  }
}

TEST(WalletJsonReader, KeyListReaderTakesBothForms) {
  auto keys = read_wallet_key_json("[" + kKeyObject + "," + kKeyArray + "]");
  ASSERT_TRUE(keys.ok()) << keys.error().full_text();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0], (*keys)[1]);
  EXPECT_EQ((*keys)[0].created_height, 5u);

  auto missing = read_wallet_key_json("[{\"address\":\"a\"}]");
  ASSERT_FALSE(missing.ok());
  // Three more fields are absent too, but only the first in record order is reported, at the
  // object's closing brace.
  EXPECT_EQ(missing.error().full_text(), "missing field `public_key_hex` at line 1 column 16");
}

TEST(WalletJsonWriter, EscapesTextAndRoundTrips) {
  WalletFile wallet;
  wallet.version = 7;
  // A quote, a backslash and a control byte need escaping to be valid JSON; the last two bytes are
  // one UTF-8 character that must survive unchanged.
  wallet.network = "n\"\\\x01\xc3\xa9";
  wallet.keys.push_back({"a", "p", "s", "\t", 1});
  auto read = read_wallet_file_json(wallet_file_to_json(wallet));
  ASSERT_TRUE(read.ok()) << read.error().full_text();
  EXPECT_EQ(*read, wallet);
}

}  // namespace
}  // namespace orv::wallet
