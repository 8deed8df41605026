/*
 * Checks how the wallet book is parsed, normalized, written and kept on disk. The text tests work
 * on strings alone, while the EthereumWalletBookFile tests load and save a real file in a
 * temporary profile. Private keys are held in the clear in a loaded book and sealed in the stored
 * file. The seal key's path comes from the scoped environment, so it has to be set before a load
 * or save.
 */
#include "desktop/external/ethereum_wallet_book.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop_fixture.h"
#include "util/environment.h"
#include "wallet/secret_seal.h"

namespace orv::desktop {
namespace {

using testing::TempProfile;

const std::string kKey = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
const std::string kAddress = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";

// A book as stored without sealing. The note and theme members are unknown to the parser, which
// lets a test see them vanish on the next save.
std::string plain_book(const std::string& key) {
  return "{\"wallets\": [{\"address\": \"" + kAddress + "\", \"private_key_hex\": \"" + key +
         "\", \"label\": \"main\", \"created_unix\": 1700000000, \"note\": 1}], \"selected_index\": 0, "
         "\"rpc_url\": \"https://127.0.0.1:8545\", \"chain_id\": 1, \"theme\": \"x\"}";
}

// Parsing and normalizing are checked as a pair. With two wallets an index of 7 becomes 1, and
// with none it becomes 0. A blank URL and a chain id of 0 fall back to the defaults, but a URL
// with text keeps its outer spaces. Arrays are read by position, and missing trailing members of
// the book take their defaults.
TEST(EthereumWalletBookText, ReadsTolerantlyAndNormalizes) {
  const std::string url(default_ethereum_rpc_url());
  const std::string entry = "{\"address\":\"a\",\"private_key_hex\":\"k\",\"label\":\"l\",\"created_unix\":1}";
  struct Case {
    std::string text;
    size_t wallets;
    uint64_t selected;
    std::string rpc_url;
    uint64_t chain_id;
  } cases[] = {
      {"{}", 0, 0, url, 1},
      {" { } \n", 0, 0, url, 1},
      {"{\"wallets\":[" + entry + "," + entry + "],\"selected_index\":7}", 2, 1, url, 1},
      {"{\"selected_index\":7}", 0, 0, url, 1},
      {"{\"rpc_url\":\"   \"}", 0, 0, url, 1},
      {"{\"rpc_url\":\" https://node.example \"}", 0, 0, " https://node.example ", 1},
      {"{\"chain_id\":0}", 0, 0, url, 1},
      {"{\"chain_id\":11155111}", 0, 0, url, 11155111},
      {"[[],0]", 0, 0, url, 1},
      {"[[[\"a\",\"k\",\"l\",1]],0,\"https://x\",5]", 1, 0, "https://x", 5},
  };
  for (const Case& c : cases) {
    Result<EthereumWalletBook> book = parse_ethereum_wallet_book(c.text);
    ASSERT_TRUE(book.ok()) << c.text << ": " << book.error().full_text();
    normalize_ethereum_wallet_book(*book);
    EXPECT_EQ(book->wallets.size(), c.wallets) << c.text;
    EXPECT_EQ(book->selected_index, c.selected) << c.text;
    EXPECT_EQ(book->rpc_url, c.rpc_url) << c.text;
    EXPECT_EQ(book->chain_id, c.chain_id) << c.text;
  }
}

// Tolerance ends at wrong types, negative or fractional numbers, repeated members, trailing text
// and empty input. A wallet entry needs all four members in either form, and an array may not have
// surplus items.
TEST(EthereumWalletBookText, RefusesWhatDoesNotFit) {
  const char* bad[] = {
      "{\"chain_id\":-1}",
      "{\"chain_id\":1.5}",
      "{\"chain_id\":1,\"chain_id\":2}",
      "{\"wallets\":[{\"address\":\"a\",\"private_key_hex\":\"k\",\"label\":\"l\"}]}",
      "{\"wallets\":[[\"a\",\"k\",\"l\"]]}",
      "{\"wallets\":[[\"a\",\"k\",\"l\",1,2]]}",
      "[[],0,\"u\",1,5]",
      "{\"rpc_url\":7}",
      "{} x",
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_ethereum_wallet_book(text).ok()) << text;
  // Reading error() relies on the parse having failed, which the loop above checks for this same
  // text.
  Result<EthereumWalletBook> missing =
      parse_ethereum_wallet_book("{\"wallets\":[{\"address\":\"a\",\"private_key_hex\":\"k\",\"label\":\"l\"}]}");
  EXPECT_NE(missing.error().full_text().find("missing field `created_unix`"), std::string::npos);
}

TEST(EthereumWalletBookText, WritesTheOneLayout) {
  EthereumWalletBook book = default_ethereum_wallet_book();
  book.rpc_url = "https://127.0.0.1:1";
  EXPECT_EQ(serialize_ethereum_wallet_book(book),
            "{\n  \"wallets\": [],\n  \"selected_index\": 0,\n  \"rpc_url\": \"https://127.0.0.1:1\",\n"
            "  \"chain_id\": 1\n}");
  // The last member is the sealed text. When it is set it is written as private_key_hex, so the
  // clear key beside it does not reach the output.
  book.wallets.push_back({kAddress, kKey, "m\"x", 9, "ORVSEAL1|sealed"});
  EXPECT_EQ(serialize_ethereum_wallet_book(book),
            "{\n  \"wallets\": [\n    {\n      \"address\": \"" + kAddress +
                "\",\n      \"private_key_hex\": \"ORVSEAL1|sealed\",\n      \"label\": \"m\\\"x\",\n"
                "      \"created_unix\": 9\n    }\n  ],\n  \"selected_index\": 0,\n"
                "  \"rpc_url\": \"https://127.0.0.1:1\",\n  \"chain_id\": 1\n}");
}

class EthereumWalletBookFile : public ::testing::Test {
 protected:
  void SetUp() override { use_seal("seal"); }
  // Switches to another seal key by pointing the environment at a different directory. The old
  // override is ended before the new one starts, so the two do not overlap.
  void use_seal(const std::string& dir) {
    env_.reset();
    env_.emplace([this, dir](Environment& e) { e.wallet_seal_key_path = profile_.root() / dir / "wallet-seal.key"; });
  }
  std::filesystem::path path() const { return profile_.root() / "app" / "data" / "ethereum-wallets.json"; }
  // Declared before env_, so it is destroyed after it and the directory outlives the override that
  // points into it.
  TempProfile profile_;
  std::optional<ScopedEnvironment> env_;
};

TEST_F(EthereumWalletBookFile, PlainBookIsSealedOnItsNextSaveAndOpensAgain) {
  TempProfile::write(path(), plain_book(kKey));
  EthereumWalletBookLoad load = load_ethereum_wallet_book_file(path());
  ASSERT_FALSE(load.notice) << *load.notice;
  ASSERT_EQ(load.book.wallets.size(), 1u);
  EXPECT_EQ(load.book.wallets[0].private_key_hex, kKey);
  EXPECT_EQ(load.book.rpc_url, "https://127.0.0.1:8545");

  // Loading accepts the clear key as it is; saving is the step that seals it.
  ASSERT_TRUE(write_ethereum_wallet_book_file(path(), load.book).ok());
  const std::string written = TempProfile::read(path()).value_or("");
  EXPECT_EQ(written.find(kKey), std::string::npos) << "the key must not be stored in the clear";
  EXPECT_NE(written.find(wallet::kSealedSecretTag), std::string::npos);
  EXPECT_EQ(written.find("note"), std::string::npos) << "unknown members are dropped";
  EXPECT_EQ(written.find("theme"), std::string::npos);
  // The file holds key material, so other users of the machine must not have read permission.
  EXPECT_EQ(std::filesystem::status(path()).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);

  // Reading back under the same seal key has to give the clear key again, along with the members
  // the parser knows.
  EthereumWalletBookLoad again = load_ethereum_wallet_book_file(path());
  ASSERT_EQ(again.book.wallets.size(), 1u);
  EXPECT_EQ(again.book.wallets[0].private_key_hex, kKey);
  EXPECT_EQ(again.book.wallets[0].label, "main");
  EXPECT_EQ(again.book.wallets[0].created_unix, 1700000000u);
}

TEST_F(EthereumWalletBookFile, KeyOfAnotherSealStaysStoredButLocked) {
  TempProfile::write(path(), plain_book(kKey));
  EthereumWalletBookLoad load = load_ethereum_wallet_book_file(path());
  ASSERT_TRUE(write_ethereum_wallet_book_file(path(), load.book).ok());
  const std::string sealed = TempProfile::read(path()).value_or("");

  // From here on the seal key is a different one, so the stored key cannot be opened.
  use_seal("other-user");
  EthereumWalletBookLoad other = load_ethereum_wallet_book_file(path());
  ASSERT_FALSE(other.notice);
  ASSERT_EQ(other.book.wallets.size(), 1u);
  // An empty key marks the wallet as locked. The load itself gives no notice, and the address
  // stays readable.
  EXPECT_TRUE(other.book.wallets[0].private_key_hex.empty());
  EXPECT_EQ(other.book.wallets[0].address, kAddress);
  // Sets the value the book already has, so the saved file can still be compared byte for byte.
  other.book.chain_id = 1;
  ASSERT_TRUE(write_ethereum_wallet_book_file(path(), other.book).ok());
  EXPECT_EQ(TempProfile::read(path()).value_or(""), sealed) << "the locked key is written back unchanged";
}

TEST_F(EthereumWalletBookFile, UnreadableBookIsKeptAsideNeverOverwritten) {
  // The address starts after 26 characters and is 42 long, so a cut at 60 ends inside it and
  // leaves broken JSON.
  const std::string broken = plain_book(kKey).substr(0, 60);
  TempProfile::write(path(), broken);
  EthereumWalletBookLoad load = load_ethereum_wallet_book_file(path());
  ASSERT_TRUE(load.notice);
  EXPECT_NE(load.notice->find(".corrupt-"), std::string::npos) << *load.notice;
  // The broken file has been moved out of the way, so a later save cannot destroy it and need not
  // be blocked.
  EXPECT_FALSE(load.save_blocked);
  EXPECT_TRUE(load.book.wallets.empty());
  EXPECT_FALSE(std::filesystem::exists(path()));
  std::optional<std::filesystem::path> aside;
  // The rest of the name after the prefix is not fixed, so the directory is searched for it.
  for (const auto& e : std::filesystem::directory_iterator(path().parent_path())) {
    if (e.path().filename().string().starts_with("ethereum-wallets.json.corrupt-")) aside = e.path();
  }
  ASSERT_TRUE(aside);
  EXPECT_EQ(TempProfile::read(*aside).value_or(""), broken);

  // Saving creates a new book under the normal name and must leave the set-aside copy as it was.
  ASSERT_TRUE(write_ethereum_wallet_book_file(path(), load.book).ok());
  EXPECT_EQ(TempProfile::read(*aside).value_or(""), broken);
}

// A missing file is an ordinary first start: the defaults come back without a notice.
TEST_F(EthereumWalletBookFile, MissingBookAndMissingDirectory) {
  EthereumWalletBookLoad load = load_ethereum_wallet_book_file(path());
  EXPECT_FALSE(load.notice);
  EXPECT_TRUE(load.book.wallets.empty());
  EXPECT_EQ(load.book.rpc_url, default_ethereum_rpc_url());
  // Neither new nor dir exists yet, so the write has to create both levels.
  const std::filesystem::path deep = profile_.root() / "new" / "dir" / "ethereum-wallets.json";
  ASSERT_TRUE(write_ethereum_wallet_book_file(deep, load.book).ok());
  EXPECT_NE(TempProfile::read(deep).value_or("").find("\"wallets\": []"), std::string::npos);
}

// The lookup works on a book that was not normalized: index 9 with two wallets gives the one at
// index 1, and an empty book gives null.
TEST(EthereumWalletBookSelection, ClampsToTheLastWallet) {
  EthereumWalletBook book;
  EXPECT_EQ(selected_ethereum_wallet(book), nullptr);
  book.wallets.resize(2);
  book.wallets[1].label = "second";
  book.selected_index = 9;
  ASSERT_NE(selected_ethereum_wallet(book), nullptr);
  EXPECT_EQ(selected_ethereum_wallet(book)->label, "second");
}

}  // namespace
}  // namespace orv::desktop
