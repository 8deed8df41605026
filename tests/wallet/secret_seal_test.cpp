/*
 * Tests the sealing of wallet secrets and texts under a key file: how the file is created,
 * protected and reused, and how missing, damaged, foreign or wrongly shared keys are refused. Most
 * tests seal a value, which creates the key file on first use, then alter the file or the sealed
 * text and check the exact error. The key file is state that the calls of a test share, so their
 * order matters. The choice of its path from environment variables is tested without the fixture.
 */
#include "wallet/secret_seal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <thread>

#include "util/environment.h"
#include "util/text.h"
#include "wallet_fixture.h"

namespace orv::wallet {
namespace {

using testing::read_text;
using testing::write_text;

// The mask keeps the permission bits and drops the file type, so the result compares directly with
// values such as 0600. If stat fails, the zeroed struct gives mode 0.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Both helpers record an unexpected outcome without ending the test and return an empty string, so
// the caller never reads a result that is not there.
class SecretSealTest : public testing::WalletTest {
 protected:
  // Creates the key file as a side effect when there is none yet; several tests call it just for
  // that.
  std::string seal_one() {
    auto sealed = seal_wallet_secret(testing::secret_one());
    EXPECT_TRUE(sealed.ok()) << sealed.error().full_text();
    return sealed.ok() ? *sealed : std::string();
  }
  std::string unseal_error(const std::string& sealed) {
    auto opened = wallet_secret_bytes(sealed);
    EXPECT_FALSE(opened.ok()) << sealed;
    return opened.ok() ? std::string() : opened.error().full_text();
  }
};

TEST_F(SecretSealTest, FirstSealCreatesOwnerOnlyKeyFileAndReusesIt) {
  ASSERT_FALSE(std::filesystem::exists(seal_key_path()));
  const std::string first = seal_one();
  ASSERT_TRUE(std::filesystem::exists(seal_key_path()));
  EXPECT_EQ(mode_of(seal_key_path()), 0600u);
  EXPECT_EQ(mode_of(seal_key_path().parent_path()), 0700u);
  const std::string key_text = read_text(seal_key_path());
  // The first 64 characters are the hex digits of a 32-byte key.
  EXPECT_EQ(key_text.size(), 65u);
  EXPECT_TRUE(hex_decode(key_text.substr(0, 64)).ok());
  // Nothing but the key file is left behind.
  EXPECT_EQ(storage::testing::entries(seal_key_path().parent_path()),
            std::vector<std::string>{"wallet-seal.key"});

  const std::string second = seal_one();
  EXPECT_EQ(read_text(seal_key_path()), key_text);
  EXPECT_NE(first, second);  // fresh nonce each time
  // The third text has a space before it and a newline after it, which opening must ignore.
  for (const std::string& sealed : {first, second, " " + first + "\n"}) {
    auto opened = wallet_secret_bytes(sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    const auto one = testing::secret_one();
    EXPECT_EQ(*opened, std::vector<uint8_t>(one.begin(), one.end()));
  }
}

TEST_F(SecretSealTest, PlainValuesDecodeAsHexWithTheDecodersTexts) {
  // A value without a seal tag is trimmed and decoded as plain hex, so unsealed secrets can still
  // be read.
  auto plain = wallet_secret_bytes(" " + std::string(testing::kOneSecretHex) + "\n");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->size(), 32u);
  EXPECT_EQ(plain->back(), 1u);
  EXPECT_FALSE(is_sealed_wallet_secret(testing::kOneSecretHex));
  EXPECT_EQ(wallet_secret_bytes("abc").error().full_text(), "Odd number of digits");
  EXPECT_EQ(wallet_secret_bytes("zz").error().full_text(), "Invalid character 'z' at position 0");
  // Plain values never need the key file.
  EXPECT_FALSE(std::filesystem::exists(seal_key_path()));
}

TEST_F(SecretSealTest, WrongMissingOrDamagedKeyFailsClearly) {
  const std::string sealed = seal_one();
  const std::string path = seal_key_path().string();

  write_text(seal_key_path(), std::string(64, 'a') + "\n");  // a valid key, but another one
  // A sealed text carries the id of its key, so a foreign key is reported as such and not as
  // damage to the text.
  EXPECT_EQ(unseal_error(sealed),
            "wallet secret was sealed under another wallet seal key than " + path);

  // In order: text that is not hex, one digit too few, the right length with a letter outside hex,
  // and an empty file.
  for (const std::string& damaged :
       {std::string("not a key\n"), std::string(63, 'a'), std::string(64, 'g'), std::string()}) {
    write_text(seal_key_path(), damaged);
    EXPECT_EQ(unseal_error(sealed), "wallet seal key " + path + " is damaged") << damaged;
    // Sealing does not paper over a damaged key by making a new one.
    auto resealed = seal_wallet_secret(testing::secret_one());
    ASSERT_FALSE(resealed.ok());
    EXPECT_EQ(read_text(seal_key_path()), damaged);
  }

  std::filesystem::remove(seal_key_path());
  EXPECT_EQ(
      unseal_error(sealed),
      "wallet seal key " + path + " is missing; sealed wallet secrets cannot be opened without it");
  // Opening never creates a key: a new one could not open anything anyway.
  EXPECT_FALSE(std::filesystem::exists(seal_key_path()));
}

// The key id of a sealed text: its 16 digits after the tag.
std::string id_of(const std::string& sealed) { return sealed.substr(9, 16); }

// The call gets the wallet's stored secrets. It returns true when it has created the key file,
// false when the file there already fits, and an error when something is sealed under a key the
// file does not hold.
TEST_F(SecretSealTest, KeyFileIsCreatedOnlyForAWalletWithNothingSealed) {
  const std::string path = seal_key_path().string();
  // An empty list means nothing is sealed yet, so a new key cannot lock anything out.
  auto first = prepare_wallet_seal_key({});
  ASSERT_TRUE(first.ok()) << first.error().full_text();
  EXPECT_TRUE(*first);  // created
  const std::string sealed = seal_one();
  const std::string key_text = read_text(seal_key_path());
  // The plain hex value has no key id and must not disturb the check of the sealed one. The views
  // point into `sealed`, which has to outlive the list.
  std::vector<std::string_view> wallet = {testing::kOneSecretHex, sealed};
  EXPECT_FALSE(prepare_wallet_seal_key(wallet).value());  // its own key: nothing to do

  // The same wallet under another user or HOME: no key file there.
  std::filesystem::remove(seal_key_path());
  // With a sealed value in the list, a missing file is an error and not a reason to create one,
  // since a new key could not open that value.
  auto missing = prepare_wallet_seal_key(wallet);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full_text(),
            "wallet secrets are sealed under wallet seal key id " + id_of(sealed) + ", which " +
                path + " is missing; restore that key file at " + path +
                " (the user, HOME or machine the wallet was made under) before changing the "
                "wallet");
  EXPECT_FALSE(std::filesystem::exists(seal_key_path()));

  // Another key file at the path: it is kept, and the wallet is not given a second id.
  ASSERT_TRUE(prepare_wallet_seal_key({}).value());
  const std::string other_text = read_text(seal_key_path());
  // A value sealed now carries the id of the new key, which the error below must name beside the
  // old one.
  const std::string other_id = id_of(seal_one());
  auto other = prepare_wallet_seal_key(wallet);
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.error().full_text().find(
                "key id " + id_of(sealed) + ", which " + path +
                " does not hold (it holds key id " + other_id + "); restore"),
            std::string::npos)
      << other.error().full_text();
  EXPECT_EQ(read_text(seal_key_path()), other_text);

  // Putting the old content back is enough: the match depends on the key in the file, not on which
  // file it is.
  write_text(seal_key_path(), key_text);  // the original restored
  EXPECT_FALSE(prepare_wallet_seal_key(wallet).value());
}

TEST_F(SecretSealTest, UnsafeKeyFilesAreRefused) {
  seal_one();
  const std::string key_text = read_text(seal_key_path());
  const std::string path = seal_key_path().string();
  const auto real = seal_key_path().parent_path() / "real.key";
  std::filesystem::rename(seal_key_path(), real);

  // The link leads to the valid key that was just moved, so only the link itself can be the reason
  // for the refusal.
  std::filesystem::create_symlink(real, seal_key_path());
  EXPECT_EQ(seal_wallet_secret(testing::secret_one()).error().full_text(),
            "wallet seal key " + path + " is a symbolic link; refusing it");
  std::filesystem::remove(seal_key_path());

  std::filesystem::rename(real, seal_key_path());
  // Each mode adds one right to the owner's: 0640 lets the group read, 0604 others read, 0620 the
  // group write and 0610 the group execute. Any one of them is enough to refuse the key, and the
  // file is not repaired or replaced.
  for (mode_t mode : {0640, 0604, 0620, 0610}) {
    ASSERT_EQ(::chmod(seal_key_path().c_str(), mode), 0);
    EXPECT_EQ(seal_wallet_secret(testing::secret_one()).error().full_text(),
              "wallet seal key " + path +
                  " must be accessible by its owner only (chmod 600); refusing it")
        << mode;
    EXPECT_EQ(read_text(seal_key_path()), key_text);
  }
  // Back to the accepted mode, so that the owner is the only thing wrong in the next check.
  ASSERT_EQ(::chmod(seal_key_path().c_str(), 0600), 0);
  if (::geteuid() == 0) {  // only root can give a file away
    ASSERT_EQ(::chown(seal_key_path().c_str(), 12345, 12345), 0);
    EXPECT_EQ(seal_wallet_secret(testing::secret_one()).error().full_text(),
              "wallet seal key " + path + " is not owned by the current user; refusing it");
    ASSERT_EQ(::chown(seal_key_path().c_str(), 0, 0), 0);
  }
  std::filesystem::remove(seal_key_path());
  std::filesystem::create_directory(seal_key_path());
  EXPECT_EQ(seal_wallet_secret(testing::secret_one()).error().full_text(),
            "wallet seal key " + path + " is not a regular file; refusing it");
}

TEST_F(SecretSealTest, AlteredOrMalformedSealedTextIsRefused) {
  const std::string sealed = seal_one();
  // Layout: tag(9) id(16) | nonce(24) | ciphertext(64) | tag(32).
  for (size_t position : {size_t{9 + 17}, size_t{9 + 17 + 25}, sealed.size() - 1}) {
    // The positions are 26, the first nonce digit, 51, the first ciphertext digit, and the last
    // digit of the authentication tag.
    std::string altered = sealed;
    // The replacement is another hex digit, so the text stays well formed and only authentication
    // can notice the change.
    altered[position] = altered[position] == '0' ? '1' : '0';
    EXPECT_EQ(unseal_error(altered), "sealed wallet secret is damaged: authentication failed")
        << position;
  }
  // In order: the tag alone, one character too few, one too many, an extra separator at the end,
  // and the separator at offset 25, after the key id, replaced by a colon.
  for (const std::string& bad :
       {std::string("ORVSEAL1|"), sealed.substr(0, sealed.size() - 1), sealed + "0", sealed + "|",
        std::string(sealed).replace(9 + 16, 1, ":")}) {
    // The leading tag alone decides that a value counts as sealed. A malformed one is therefore
    // refused as such and never tried as plain hex.
    EXPECT_TRUE(is_sealed_wallet_secret(bad));
    EXPECT_EQ(unseal_error(bad), "malformed sealed wallet secret") << bad;
  }
}

// If two threads each made a key and one file replaced the other, the texts sealed under the lost
// key would no longer open.
TEST_F(SecretSealTest, ConcurrentFirstUseEndsWithOneKey) {
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start, so each reference stays valid and each
  // thread writes only its own element.
  for (auto& out : sealed) threads.emplace_back([&out, this] { out = seal_one(); });
  for (auto& t : threads) t.join();
  for (const std::string& s : sealed) {
    auto opened = wallet_secret_bytes(s);
    EXPECT_TRUE(opened.ok()) << opened.error().full_text();
  }
}

TEST(SealKeyPath, FollowsXdgConfigHomeThenHome) {
  const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
  const char* old_home = std::getenv("HOME");
  // The values are copied because a later setenv or unsetenv may invalidate what getenv returned.
  // After that the old pointers serve only to tell a variable that was set from one that was not.
  const std::string saved_xdg = old_xdg ? old_xdg : "";
  const std::string saved_home = old_home ? old_home : "";

  struct Case {
    const char* xdg;
    const char* home;
    std::string path;  // empty: no path
  };
  // XDG_CONFIG_HOME counts only as an absolute path. When it is relative, empty or unset, the path
  // falls back to .config under HOME, and with neither variable set there is an error.
  for (const Case& c :
       {Case{"/x/cfg", "/h", "/x/cfg/orvex-coin/wallet-seal.key"},
        Case{"relative", "/h", "/h/.config/orvex-coin/wallet-seal.key"},
        Case{"", "/h", "/h/.config/orvex-coin/wallet-seal.key"},
        Case{nullptr, "/h", "/h/.config/orvex-coin/wallet-seal.key"}, Case{nullptr, nullptr, ""}}) {
    // A null has to unset the variable: setting it to an empty string would repeat the separate
    // empty case.
    c.xdg ? ::setenv("XDG_CONFIG_HOME", c.xdg, 1) : ::unsetenv("XDG_CONFIG_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    auto path = wallet_seal_key_path();
    if (c.path.empty()) {
      ASSERT_FALSE(path.ok());
      EXPECT_EQ(path.error().full_text(),
                "cannot place the wallet seal key: neither XDG_CONFIG_HOME nor HOME is set");
    } else {
      ASSERT_TRUE(path.ok());
      EXPECT_EQ(path->string(), c.path);
    }
  }
  {
    // The last case left both variables unset, so this path can come only from the override.
    ScopedEnvironment env([](Environment& e) { e.wallet_seal_key_path = "/tests/key"; });
    EXPECT_EQ(wallet_seal_key_path()->string(), "/tests/key");
  }

  old_xdg ? ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
  old_home ? ::setenv("HOME", saved_home.c_str(), 1) : ::unsetenv("HOME");
}

TEST_F(SecretSealTest, TextsOfAnyLengthSealAndOpenUnderTheSameKey) {
  const std::string secret_key = seal_one();
  // The lengths differ, from one character upwards, and the third text contains the separator "|"
  // itself, which must come back unchanged.
  for (const std::string& plain :
       {std::string("b") + std::string(64, 'e'), std::string("x"),
        "VOZEDAVA1|" + std::string(64, 'a') + "|0|b" + std::string(64, 'c')}) {
    auto sealed = seal_wallet_text(plain);
    ASSERT_TRUE(sealed.ok()) << sealed.error().full_text();
    EXPECT_TRUE(is_sealed_wallet_text(*sealed));
    EXPECT_FALSE(is_sealed_wallet_secret(*sealed));
    EXPECT_EQ(sealed->find(plain), std::string::npos);
    auto opened = open_sealed_wallet_text(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().full_text();
    EXPECT_EQ(*opened, plain);
    // A secret key's seal is not a text seal and the reverse: the tag is authenticated.
    std::string swapped = *sealed;
    swapped.replace(0, kSealedTextTag.size(), kSealedSecretTag);
    EXPECT_FALSE(wallet_secret_bytes(swapped).ok());
    std::string flipped = *sealed;
    // Flipping the lowest bit turns '0' into '1' but 'a' into a backquote, which is not a hex
    // digit. The refusal may thus come from parsing or from authentication, so no message is
    // compared.
    flipped[kSealedTextTag.size() + 16 + 1 + 24 + 1] ^= 1;  // first ciphertext digit
    auto damaged = open_sealed_wallet_text(flipped);
    ASSERT_FALSE(damaged.ok());
  }
  // An empty text is refused when sealing, and a sealed secret key cannot be opened as a text.
  EXPECT_FALSE(seal_wallet_text("").ok());
  EXPECT_FALSE(open_sealed_wallet_text(secret_key).ok());
}

}  // namespace
}  // namespace orv::wallet
