/*
 * Runs the wallet file code against a real directory and checks both the returned values and what
 * lies on disk: exact bytes, permission bits and directory entries. A load creates a missing file,
 * a save writes a fixed JSON layout with sealed secrets, and an update loads, applies the caller's
 * change and saves only if the change succeeds. create_wallet_key touches just the WalletFile in
 * memory, so a new key reaches the disk through a later save or the enclosing update. A file that
 * cannot be loaded has to stay as it was, for loads and updates alike.
 */
#include "wallet/wallet_file.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "records/address.h"
#include "storage/data_dir.h"
#include "records/hashing.h"
#include "util/text.h"
#include "wallet/secret_seal.h"
#include "wallet_fixture.h"

namespace orv::wallet {
namespace {

using testing::kOneAddressOrv;
using testing::kOnePublicKeyHex;
using testing::kOneSecretHex;
using testing::read_text;
using testing::write_text;

// Used with regex_match, which must cover the whole string, so stray whitespace or upper-case hex
// fails too.
const std::regex kSealedShape(
    "ORVSEAL1\\|[0-9a-f]{16}\\|[0-9a-f]{24}\\|[0-9a-f]{64}\\|[0-9a-f]{32}");

// Returns the permission bits with the file type masked off. Setuid, setgid and sticky bits stay
// in, so comparing with 0600 also shows that none of them is set. If stat fails, the test is
// marked failed and the zeroed struct yields 0.
mode_t file_mode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Gets the raw bytes from either a plain or a sealed secret. A failure is recorded and an empty
// vector returned, so that callers do not dereference an error.
std::vector<uint8_t> secret_of(const WalletKey& key) {
  auto bytes = wallet_secret_bytes(key.secret_key_hex);
  EXPECT_TRUE(bytes.ok()) << bytes.error().full_text();
  return bytes.ok() ? *bytes : std::vector<uint8_t>{};
}

// Signs with the key's secret and verifies against its stored public key.
bool signs_for_stored_public_key(const WalletKey& key) {
  std::vector<uint8_t> secret = secret_of(key);
  auto pub_bytes = hex_decode(key.public_key_hex);
  // The signing call reads 32 bytes through a bare pointer, so a shorter secret must stop here.
  // Returning before the context is created also means there is nothing to free.
  if (secret.size() != 32 || !pub_bytes.ok()) return false;
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::array<uint8_t, 32> digest{};
  digest.fill(0x5a);
  secp256k1_ecdsa_signature sig;
  secp256k1_pubkey pub;
  // The order matters: && stops at the first failure, so verification does not run on a signature
  // or public key that was not filled in. The outcome is kept in a variable so the context is
  // destroyed either way.
  bool ok = secp256k1_ecdsa_sign(ctx, &sig, digest.data(), secret.data(), nullptr, nullptr) == 1 &&
            secp256k1_ec_pubkey_parse(ctx, &pub, pub_bytes->data(), pub_bytes->size()) == 1 &&
            secp256k1_ecdsa_verify(ctx, &sig, digest.data(), &pub) == 1;
  secp256k1_context_destroy(ctx);
  return ok;
}

class WalletFileTest : public testing::WalletTest {};

TEST_F(WalletFileTest, FirstLoadCreatesDirectoryAndEmptyOwnerOnlyFile) {
  // Neither directory level exists yet, so the load has to create both before the file.
  config_.node.data_dir = (dir_.path() / "a" / "b").string();
  auto loaded = load_wallet_file(config_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
  EXPECT_EQ(loaded->version, 1u);
  EXPECT_EQ(loaded->network, "regtest");
  EXPECT_TRUE(loaded->keys.empty());
  EXPECT_FALSE(loaded->default_index);
  const auto path = dir_.path() / "a" / "b" / "wallet.json";
  // The comparison is exact: a missing default is written as null, and no newline follows the
  // closing brace.
  EXPECT_EQ(read_text(path),
            "{\n  \"version\": 1,\n  \"network\": \"regtest\",\n  \"keys\": [],\n"
            "  \"default_index\": null\n}");
  EXPECT_EQ(file_mode(path), 0600u);
  // This time the file exists, so the text written by the first load is parsed and must give an
  // equal wallet.
  auto again = load_wallet_file(config_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *loaded);
}

TEST_F(WalletFileTest, SavedFileMatchesPrettyLayoutWithSealedSecrets) {
  // Sealed before saving so the expected text can be written out in full. This also shows that a
  // save keeps an already sealed secret as it is instead of sealing it again.
  auto first = seal_wallet_secret(testing::secret_one());
  std::array<uint8_t, 32> two{};
  two[31] = 2;
  auto second = seal_wallet_secret(two);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(std::regex_match(*first, kSealedShape)) << *first;
  EXPECT_NE(*first, *second);

  WalletFile wallet;
  wallet.network = "regtest";
  wallet.keys.push_back(
      {std::string(kOneAddressOrv), std::string(kOnePublicKeyHex), *first, "default", 0});
  // Address and public key are not well formed here, and still survive the round trip: saving and
  // loading do not check them. The label forces escaping of a quote and a newline, and the height
  // is the largest 32-bit value.
  wallet.keys.push_back({"orv1x", "02ab", *second, "la\"bel\n", 4294967295u});
  wallet.default_index = 1;
  ASSERT_TRUE(save_wallet_file(config_, wallet).ok());

  const std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"network\": \"regtest\",\n"
      "  \"keys\": [\n"
      "    {\n"
      "      \"address\": \"" +
      std::string(kOneAddressOrv) +
      "\",\n"
      "      \"public_key_hex\": \"" +
      std::string(kOnePublicKeyHex) +
      "\",\n"
      "      \"secret_key_hex\": \"" +
      *first +
      "\",\n"
      "      \"label\": \"default\",\n"
      "      \"created_height\": 0\n"
      "    },\n"
      "    {\n"
      "      \"address\": \"orv1x\",\n"
      "      \"public_key_hex\": \"02ab\",\n"
      "      \"secret_key_hex\": \"" +
      *second +
      "\",\n"
      "      \"label\": \"la\\\"bel\\n\",\n"
      "      \"created_height\": 4294967295\n"
      "    }\n"
      "  ],\n"
      "  \"default_index\": 1\n"
      "}";
  EXPECT_EQ(read_text(wallet_path()), expected);

  auto loaded = load_wallet_file(config_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, wallet);
  const auto one = testing::secret_one();
  // Equal sealed text alone would not show that it can be opened, so the secrets are also compared
  // as raw bytes.
  EXPECT_EQ(secret_of(loaded->keys[0]), std::vector<uint8_t>(one.begin(), one.end()));
  EXPECT_EQ(secret_of(loaded->keys[1]), std::vector<uint8_t>(two.begin(), two.end()));
}

TEST_F(WalletFileTest, PlainSecretFileLoadsSignsAndIsSealedOnNextSave) {
  // The secret sits between a space and an escaped newline, which JSON decoding turns into a real
  // one. Signing below works because whitespace around the digits is trimmed.
  const std::string file =
      "{\"version\": 1, \"network\": \"regtest\", \"keys\": [{\"address\": \"" +
      std::string(kOneAddressOrv) + "\", \"public_key_hex\": \"" + std::string(kOnePublicKeyHex) +
      "\", \"secret_key_hex\": \" " + std::string(kOneSecretHex) +
      "\\n\", \"label\": \"old\", \"created_height\": 3}], \"default_index\": 0}";
  std::filesystem::create_directories(wallet_path().parent_path());
  write_text(wallet_path(), file);

  auto loaded = load_wallet_file(config_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_text();
  // Loading leaves a plain secret plain in memory; the sealing happens in the save.
  EXPECT_FALSE(is_sealed_wallet_secret(loaded->keys[0].secret_key_hex));
  EXPECT_TRUE(signs_for_stored_public_key(loaded->keys[0]));

  ASSERT_TRUE(save_wallet_file(config_, *loaded).ok());
  const std::string text = read_text(wallet_path());
  EXPECT_EQ(text.find(kOneSecretHex), std::string::npos);
  auto reloaded = load_wallet_file(config_);
  ASSERT_TRUE(reloaded.ok());
  EXPECT_TRUE(std::regex_match(reloaded->keys[0].secret_key_hex, kSealedShape));
  EXPECT_TRUE(signs_for_stored_public_key(reloaded->keys[0]));
}

TEST_F(WalletFileTest, CreatedKeyIsConsistentSealedAndNeverOnDiskInPlain) {
  auto wallet = load_wallet_file(config_);
  ASSERT_TRUE(wallet.ok());
  auto key = create_wallet_key(*wallet, config_, "default", 12);
  ASSERT_TRUE(key.ok()) << key.error().full_text();
  // The compressed form: a prefix of 02 or 03 and 32 bytes of x coordinate.
  EXPECT_TRUE(std::regex_match(key->public_key_hex, std::regex("0[23][0-9a-f]{64}")));
  auto pub = hex_decode(key->public_key_hex);
  ASSERT_TRUE(pub.ok());
  // The address is worked out again from the public key, so a mismatch between the two stored
  // fields would show.
  EXPECT_EQ(key->address, chain::address_to_string(chain::Address{"orv", chain::hash160(*pub)}));
  EXPECT_EQ(key->label, "default");
  EXPECT_EQ(key->created_height, 12u);
  EXPECT_TRUE(std::regex_match(key->secret_key_hex, kSealedShape));
  EXPECT_TRUE(signs_for_stored_public_key(*key));
  ASSERT_EQ(wallet->keys.size(), 1u);
  // The returned key is a copy of the one appended to the wallet; callers need not add it
  // themselves.
  EXPECT_EQ(wallet->keys[0], *key);

  ASSERT_TRUE(save_wallet_file(config_, *wallet).ok());
  // The sealed secret is opened to learn which digits must not occur in the file.
  const std::string plain = hex_encode(secret_of(*key));
  EXPECT_EQ(read_text(wallet_path()).find(plain), std::string::npos);
  EXPECT_EQ(file_mode(wallet_path()), 0600u);
}

TEST_F(WalletFileTest, NewKeySetsOnlyMissingDefault) {
  struct Case {
    size_t existing_keys;
    std::optional<uint64_t> default_before;
    uint64_t default_after;
  };
  // With two keys and no default, the result is 0, the first key, and not index 2 of the new one.
  // A default that is already set is kept even when it points past the end, as 9 does with a
  // single key.
  for (const Case& c :
       {Case{0, std::nullopt, 0}, Case{2, std::nullopt, 0}, Case{2, 1, 1}, Case{1, 9, 9}}) {
    WalletFile wallet;
    wallet.network = "regtest";
    wallet.keys.resize(c.existing_keys);
    wallet.default_index = c.default_before;
    ASSERT_TRUE(create_wallet_key(wallet, config_, "k", 0).ok());
    EXPECT_EQ(wallet.keys.size(), c.existing_keys + 1);
    EXPECT_EQ(wallet.default_index, c.default_after) << c.existing_keys;
  }
}

// Every key is sealed before any file holds it, so neither the configuration nor the
// plaintext variable stands in the way of creating one.
TEST_F(WalletFileTest, KeyCreationNeedsNoPlaintextPermission) {
  struct Case {
    bool config_allows;
    const char* env;  // nullptr: unset
  };
  for (const Case& c : {Case{false, nullptr}, Case{false, "true"}, Case{false, "1"},
                        Case{true, nullptr}}) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    config_.wallet.plaintext_keys_allowed = c.config_allows;
    // The variable belongs to the whole process, so each row sets or clears it explicitly. The
    // last row clears it, which leaves nothing behind for later tests.
    if (c.env) {
      ::setenv("ORV_ALLOW_PLAINTEXT_WALLET", c.env, 1);
    } else {
      ::unsetenv("ORV_ALLOW_PLAINTEXT_WALLET");
    }
    WalletFile wallet;
    wallet.network = "regtest";
    auto key = create_wallet_key(wallet, config_, "x", 0);
    ASSERT_TRUE(key.ok()) << key.error().full_text();
    EXPECT_TRUE(std::regex_match(key->secret_key_hex, kSealedShape));
    ASSERT_EQ(wallet.keys.size(), 1u);
    EXPECT_EQ(wallet.default_index, 0u);
  }
}

TEST_F(WalletFileTest, FilesThatDoNotLoadStayUntouched) {
  std::filesystem::create_directories(wallet_path().parent_path());
  struct Case {
    std::string text;
    std::string error;
  };
  // A damaged file is named, with the reader's words after it.
  const std::string damaged =
      "the wallet file " + wallet_path().string() + " is damaged; it was left untouched: ";
  // The network name is compared with case. The first row has no default_index and still gets as
  // far as the network check, so that field may be absent, while keys may not. Column 33 is the
  // closing brace of the 33-character text, where the missing field is noticed.
  const std::vector<Case> cases = {
      {"{\"version\":1,\"network\":\"Regtest\",\"keys\":[]}", "wallet network mismatch"},
      {"{\"version\":1,\"network\":\"mainnet\",\"keys\":[],\"default_index\":null}",
       "wallet network mismatch"},
      {"{\"version\":1,\"network\":\"regtest\"}",
       damaged + "missing field `keys` at line 1 column 33"},
      {"", damaged + "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    write_text(wallet_path(), c.text);
    auto loaded = load_wallet_file(config_);
    ASSERT_FALSE(loaded.ok()) << c.text;
    EXPECT_EQ(loaded.error().full_text(), c.error);
    EXPECT_EQ(read_text(wallet_path()), c.text);
    // A change (as wallet-new makes) is refused the same way and writes nothing either.
    auto changed = update_wallet_file(config_, [&](WalletFile& wallet) -> Status {
      // Would add a key if the update got this far; the unchanged file below shows that it did not
      // reach the disk.
      ORV_TRY(create_wallet_key(wallet, config_, "default", 0));
      return {};
    });
    ASSERT_FALSE(changed.ok()) << c.text;
    EXPECT_EQ(changed.error().full_text(), c.error);
    EXPECT_EQ(read_text(wallet_path()), c.text);
    // Nothing beside the wallet but its lock file.
    EXPECT_EQ(storage::testing::entries(wallet_path().parent_path()),
              (std::vector<std::string>{"wallet.json", "wallet.json.lock"}));
  }
}

// A wallet path naming a FIFO, a device or an oversized file is refused at once, by loads and
// by changes alike, and nothing is written in its place.
TEST_F(WalletFileTest, WhatIsNotAWalletFileIsRefusedWithoutWaitingOrReading) {
  std::filesystem::create_directories(wallet_path().parent_path());
  const std::string path = wallet_path().string();
  const std::string refused = "cannot read the wallet file " + path + "; it was left untouched: ";
  struct Case {
    std::function<void()> make;
    std::string error;
  };
  // Opening a FIFO for reading can block until a writer appears, and /dev/zero has no end, so the
  // file type has to be checked before reading. The symlink is followed: the message concerns its
  // target but names the wallet path. The last row grows an empty file to one byte over the limit
  // without writing the content.
  const std::vector<Case> cases = {
      {[&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       refused + path + " is not a regular file"},
      {[&] { std::filesystem::create_symlink("/dev/zero", wallet_path()); },
       refused + path + " is not a regular file"},
      {[&] {
         write_text(wallet_path(), "");
         std::filesystem::resize_file(wallet_path(), storage::kMaxWalletFileBytes + 1);
       },
       refused + path + " is larger than 268435456 bytes"},
  };
  for (const Case& c : cases) {
    // Clears what the previous row left. On the first pass nothing is there, which remove reports
    // as false and not as an error, and for a symlink it deletes the link and not the device.
    std::filesystem::remove(wallet_path());
    c.make();
    auto loaded = load_wallet_file(config_);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().full_text(), c.error);
    // The change does nothing and would succeed, so the error can come only from reading the file.
    auto changed = update_wallet_file(config_, [](WalletFile&) -> Status { return {}; });
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().full_text(), c.error);
    EXPECT_EQ(storage::testing::entries(wallet_path().parent_path()),
              (std::vector<std::string>{"wallet.json", "wallet.json.lock"}));
  }
  std::filesystem::remove(wallet_path());
}

TEST_F(WalletFileTest, ReplacingAnOpenFileKeepsItOwnerOnly) {
  std::filesystem::create_directories(wallet_path().parent_path());
  // Version 7 differs from the 1 of a new wallet, so the check at the end can tell a kept version
  // from a default one.
  write_text(wallet_path(), "{\"version\":7,\"network\":\"regtest\",\"keys\":[],\"x\":[1]}");
  ::chmod(wallet_path().c_str(), 0644);
  auto loaded = load_wallet_file(config_);
  ASSERT_TRUE(loaded.ok());
  ASSERT_TRUE(save_wallet_file(config_, *loaded).ok());
  // The save does not carry over the 0644 of the file it replaces.
  EXPECT_EQ(file_mode(wallet_path()), 0600u);
  // The version survives, the unknown member does not.
  EXPECT_EQ(read_text(wallet_path()),
            "{\n  \"version\": 7,\n  \"network\": \"regtest\",\n  \"keys\": [],\n"
            "  \"default_index\": null\n}");
}

TEST_F(WalletFileTest, ConcurrentUpdatesLoseNoKey) {
  constexpr int kPerThread = 20;
  auto worker = [&](std::string label, std::vector<std::string>* made) {
    for (int i = 0; i < kPerThread; ++i) {
      // Reading, changing and saving must be one locked step. If both threads loaded the same
      // wallet and then saved, the later save would drop the other's key.
      Status s = update_wallet_file(config_, [&](WalletFile& wallet) -> Status {
        ORV_ASSIGN_OR_RETURN(WalletKey key, create_wallet_key(wallet, config_, label, 0));
        // Each thread appends to its own vector, so these need no lock; they are read after both
        // joins.
        made->push_back(key.address);
        return {};
      });
      ASSERT_TRUE(s.ok()) << s.error().full_text();
    }
  };
  std::vector<std::string> a, b;
  std::thread t1(worker, "a", &a), t2(worker, "b", &b);
  t1.join();
  t2.join();

  auto wallet = load_wallet_file(config_);
  ASSERT_TRUE(wallet.ok());
  std::set<std::string> on_disk;
  for (const WalletKey& k : wallet->keys) on_disk.insert(k.address);
  // Counts the entries in the file, 2 * 20 = 40, while the set of addresses shows that the keys
  // are the ones the threads were given.
  EXPECT_EQ(wallet->keys.size(), 2u * kPerThread);
  for (const auto* made : {&a, &b})
    for (const std::string& address : *made) EXPECT_TRUE(on_disk.count(address)) << address;
  // The first key made in the empty wallet set the default, and the other 39 left it alone.
  EXPECT_EQ(wallet->default_index, 0u);
}

TEST_F(WalletFileTest, FailedChangeWritesNothing) {
  // Creates the file, so there is a text to compare with afterwards.
  ASSERT_TRUE(load_wallet_file(config_).ok());
  const std::string before = read_text(wallet_path());
  Status s = update_wallet_file(config_, [](WalletFile& wallet) -> Status {
    // The wallet is changed before the error is returned, so the test shows that a half-made
    // change is thrown away with it.
    wallet.keys.emplace_back();
    return Error("changed my mind");
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full_text(), "changed my mind");
  EXPECT_EQ(read_text(wallet_path()), before);
}

}  // namespace
}  // namespace orv::wallet
