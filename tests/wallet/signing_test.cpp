/*
 * Checks wallet signing at three levels: a digest signed into known DER bytes, hex text parsed
 * into a secret key, and whole transactions signed and then passed to the chain's own input
 * verification. The transaction tests build a wallet and coins, make an unsigned spend from them
 * and give both to sign_transaction_inputs. Coins and inputs pair up by position, and the last
 * field of a SelectedCoin is the index of its key in the wallet's key list. Failures are compared
 * by their full text, so the wording of an error and the order of the checks behind it are part of
 * what is tested.
 */
#include "wallet/signing.h"

#include <gtest/gtest.h>
#include <secp256k1.h>

#include <string>

#include "records/hashing.h"
#include "chain/script.h"
#include "chain/signatures.h"
#include "coin_fixture.h"
#include "util/text.h"
#include "wallet_fixture.h"

namespace orv::wallet {
namespace {

using testing::Snapshot;
using testing::wallet_key_for;
using testing::wallet_of;

// Hashes the characters without the terminating NUL, and once rather than twice, because the
// expected signatures below are made over a single SHA-256 of the message.
chain::Hash32 sha256_text(const std::string& text) {
  return chain::sha256_once(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST(SignDigestDer, PublicDeterministicVectorsAreByteIdenticalLowSAndShort) {
  // Expected signatures: RFC 6979 nonces over secp256k1 with SHA-256, S in the lower half,
  // computed with an independent Python implementation (hashlib, hmac).
  struct Case {
    const char* secret;
    const char* message;
    const char* der;
  };
  // The secrets cover both ends of the valid range: 1, and a value ending in 4140, one below the
  // group order that the parse test refuses. The DER length follows the top bit of R: R starting
  // with 93 needs a 00 byte in front and gives 3045 (71 bytes in total), while R starting with 71
  // needs none and gives 3044 (70 bytes).
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000001", "Satoshi Nakamoto",
       "3045022100934b1ea10a4b3c1757e2b0c017d0b6143ce3c9a7e6a4a49860d7a6ab210ee3d802202442ce9d2b"
       "916064108014783e923ec36b49743e2ffa1c4496f01a512aafd9e5"},
      {"0000000000000000000000000000000000000000000000000000000000000001",
       "All those moments will be lost in time, like tears in rain. Time to die...",
       "30450221008600dbd41e348fe5c9465ab92d23e3db8b98b873beecd930736488696438cb6b0220547fe64427"
       "496db33bf66019dacbf0039c04199abb0122918601db38a72cfc21"},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", "Satoshi Nakamoto",
       "3045022100fd567d121db66e382991534ada77a6bd3106f0a1098c231e47993447cd6af2d002206b39cd0eb1"
       "bc8603e159ef5c20a5c8ad685a45b06ce9bebed3f153d10d93bed5"},
      {"69ec59eaa1f4f2e36b639716b7c30ca86d9a5375c7b38d8918bd9c0ebc80ba64",
       "Computer science is no more about computers than astronomy is about telescopes.",
       "304402207186363571d65e084e7f02b0b77c3ec44fb1b257dee26274c38c928986fea45d02200de0b38e0680"
       "7e46bda1f1e293f4f6323e854c86d58abdd00c46c16441085df6"},
      {"f8b8af8ce3c7cca5e300d33939540c10d45ce001b8f252bfbc57ba0342904181", "Alan Turing",
       "304402207063ae83e7f62bbb171798131b4a0564b956930092b33b07b395615d9ec7e15c022058dfcc1e00a3"
       "5e1572f366ffe34ba0fc47db1e7189759b9fb233c5b05ab388ea"},
  };
  for (const Case& c : cases) {
    auto secret = parse_secret_key_hex(c.secret);
    ASSERT_TRUE(secret.ok()) << secret.error().full_text();
    const chain::Hash32 digest = sha256_text(c.message);
    const std::vector<uint8_t> der = sign_digest_der(*secret, digest);
    EXPECT_EQ(hex_encode(der), c.der) << c.message;
    // With S in the lower half, the longest form is 2 header bytes, 2 + 33 for R and 2 + 32 for S,
    // 71 in all, so the limit leaves one byte to spare.
    EXPECT_LE(der.size(), 72u);
    // The same bytes again: no fresh randomness leaks into the nonce.
    EXPECT_EQ(sign_digest_der(*secret, digest), der);

    secp256k1_pubkey pub;
    // The public key comes straight from libsecp256k1, so the verification below does not lean on
    // the wallet's own key derivation. Creating it needs a full context; serializing works with
    // the static one.
    ASSERT_EQ(secp256k1_ec_pubkey_create(test::test_signing_context(), &pub, secret->bytes().data()), 1);
    std::array<uint8_t, 33> compressed;
    // Goes in as the buffer's capacity and comes back as the number of bytes written; a smaller
    // value would make the serialization fail.
    size_t len = 33;
    secp256k1_ec_pubkey_serialize(secp256k1_context_static, compressed.data(), &len, &pub,
                                  SECP256K1_EC_COMPRESSED);
    // verify_ecdsa_signature refuses upper-half S, so passing it shows the low form.
    EXPECT_TRUE(chain::verify_ecdsa_signature(compressed, der, digest));
  }
}

TEST(ParseSecretKeyHex, TrimsAndChecksLengthAndRange) {
  const std::string one(testing::kOneSecretHex);
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
  };
  // Whitespace is trimmed before digits are counted, and hex decoding comes before the length
  // check: dropping one digit leaves 63 and reports the odd count, while dropping two leaves 31
  // clean bytes and reports the length. Zero and the group order have the right length and fail on
  // range.
  const Case cases[] = {
      {one, nullptr},
      {"  " + one + " \n", nullptr},
      {"\t" + one + "\r\n", nullptr},
      {one.substr(2), "secret key must be 32 bytes"},
      {one + "00", "secret key must be 32 bytes"},
      {std::string(64, '0'), "malformed or out-of-range secret key"},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141",
       "malformed or out-of-range secret key"},  // the group order itself
      {one.substr(1), "Odd number of digits"},
      {"zz" + one.substr(2), "Invalid character 'z' at position 0"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_secret_key_hex(c.text);
    if (!c.error) {
      ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error().full_text();
      EXPECT_EQ(parsed->bytes(), testing::secret_one());
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error().full_text(), c.error) << c.text;
    }
  }
}

// Adds nothing to the shared fixture; the derived class just gives these tests their own suite
// name.
class SignInputsTest : public testing::WalletTest {};

// Builds a version 1 transaction with the requested number of inputs and one output of 1000. The
// count may differ from the number of coins: surplus coins get no input, and inputs past the last
// coin point to a made-up outpoint with index 77.
chain::Transaction unsigned_spend(const std::vector<SelectedCoin>& coins, size_t inputs) {
  chain::Transaction tx;
  tx.version = 1;
  for (size_t i = 0; i < inputs; ++i) {
    chain::OutPoint op = i < coins.size() ? coins[i].outpoint : chain::OutPoint{{}, 77};
    tx.inputs.push_back(chain::TxIn{op, {}, 0xFFFFFFFF});
  }
  tx.outputs.push_back(chain::TxOut{1000, test::fixed_key(9).p2pkh()});
  return tx;
}

TEST_F(SignInputsTest, SignedInputsPassTheChainsInputChecks) {
  const test::TestKey& a = test::fixed_key(1);
  const test::TestKey& b = test::fixed_key(2);
  WalletFile wallet = wallet_of({&a, &b});
  Snapshot snap(20);
  snap.add_coin(a, 5000, 1);
  snap.add_coin(b, 7000, 2);
  std::vector<SelectedCoin> coins;
  for (const auto& [op, coin] : *snap.chain().utxos) {
    // The key index is chosen by value, 5000 for key a and 7000 for key b, so the test does not
    // depend on the order in which the UTXO set is walked.
    coins.push_back(SelectedCoin{op, coin.tx_out.script_pubkey, coin.tx_out.value, coin.height,
                                 false, coin.tx_out.value == 5000 ? size_t{0} : size_t{1}});
  }
  auto signed_tx = sign_transaction_inputs(unsigned_spend(coins, 2), coins, wallet.keys);
  ASSERT_TRUE(signed_tx.ok()) << signed_tx.error().full_text();
  auto fee = chain::verify_transaction_inputs(*signed_tx, *snap.chain().utxos, 21, test::regtest_test_config());
  ASSERT_TRUE(fee.ok()) << fee.error().full_text();
  // The fee is what the inputs leave over: 5000 + 7000 - 1000 = 11000.
  EXPECT_EQ(*fee, 11000u);
  // The script carries the stored key: u16 33, the key, u16 length, the signature.
  const chain::Bytes& script = signed_tx->inputs[0].signature_script;
  // Two length bytes and the 33-byte key make 35, so a longer script has something after the key.
  // The u16 is little-endian, hence 33 followed by 0.
  ASSERT_GT(script.size(), 35u);
  EXPECT_EQ(script[0], 33);
  EXPECT_EQ(script[1], 0);
}

TEST_F(SignInputsTest, SealedSecretsSignTheSameAsPlainOnes) {
  WalletFile wallet;
  wallet.network = "regtest";
  auto key = create_wallet_key(wallet, config_, "sealed", 0);
  ASSERT_TRUE(key.ok()) << key.error().full_text();
  // Without this check the test could pass on a plain secret and prove nothing about opening a
  // sealed one.
  ASSERT_TRUE(is_sealed_wallet_secret(key->secret_key_hex));
  auto address = chain::parse_address(key->address);
  ASSERT_TRUE(address.ok());
  Snapshot snap(5);
  // The locking script is built from the address alone, so the spend verifies only if address,
  // public key and sealed secret belong together.
  snap.add_script_coin(chain::p2pkh_script(address->payload), 4000, 1);
  const auto& [op, coin] = *snap.chain().utxos->begin();
  std::vector<SelectedCoin> coins{{op, coin.tx_out.script_pubkey, 4000, 1, false, 0}};
  auto signed_tx = sign_transaction_inputs(unsigned_spend(coins, 1), coins, wallet.keys);
  ASSERT_TRUE(signed_tx.ok()) << signed_tx.error().full_text();
  EXPECT_TRUE(chain::verify_transaction_inputs(*signed_tx, *snap.chain().utxos, 6, test::regtest_test_config()).ok());
}

TEST_F(SignInputsTest, CoinAndInputCountsAndBrokenKeys) {
  const test::TestKey& a = test::fixed_key(1);
  WalletFile wallet = wallet_of({&a});
  std::vector<SelectedCoin> coins;
  for (uint32_t i = 0; i < 2; ++i) {
    // These outpoints exist in no UTXO set. That is enough here, because signing works from the
    // script and value carried in the coin.
    coins.push_back(SelectedCoin{chain::OutPoint{{}, i}, a.p2pkh(), 100, 0, false, 0});
  }

  // More coins than inputs: the coin without an input fails.
  auto too_many = sign_transaction_inputs(unsigned_spend(coins, 1), coins, wallet.keys);
  // Coin 0 has its input, but coin 1 looks for input 1 in a transaction that has one, and that
  // fails the whole call instead of returning a half-signed result.
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().full_text(), "sighash input index out of range");

  // More inputs than coins: only the first inputs are signed.
  auto partial = sign_transaction_inputs(unsigned_spend(coins, 3), coins, wallet.keys);
  ASSERT_TRUE(partial.ok());
  EXPECT_FALSE(partial->inputs[1].signature_script.empty());
  EXPECT_TRUE(partial->inputs[2].signature_script.empty());

  // No coins: unchanged.
  const chain::Transaction plain = unsigned_spend(coins, 2);
  auto unchanged = sign_transaction_inputs(plain, {}, wallet.keys);
  ASSERT_TRUE(unchanged.ok());
  EXPECT_EQ(*unchanged, plain);

  struct Case {
    const char* what;
    void (*damage)(WalletKey&);
    const char* error;
  };
  // Each row breaks one field of a good key. The foreign secret is valid by itself and fails only
  // on comparison with the stored public key. An empty public key decodes to zero bytes and fails
  // as a point, as does an x coordinate of all f digits, which lies above the field prime. Cutting
  // the secret to 62 digits leaves 31 bytes.
  const Case cases[] = {
      {"secret of another key",
       [](WalletKey& k) { k.secret_key_hex = wallet_key_for(test::fixed_key(2)).secret_key_hex; },
       "wallet key secret does not match its public key"},
      {"public key not hex", [](WalletKey& k) { k.public_key_hex = "xy"; },
       "Invalid character 'x' at position 0"},
      {"public key empty", [](WalletKey& k) { k.public_key_hex.clear(); }, "malformed public key"},
      {"public key off the curve",
       [](WalletKey& k) { k.public_key_hex = "02" + std::string(64, 'f'); },
       "malformed public key"},
      {"secret short", [](WalletKey& k) { k.secret_key_hex.resize(62); },
       "secret key must be 32 bytes"},
      {"secret zero", [](WalletKey& k) { k.secret_key_hex = std::string(64, '0'); },
       "malformed or out-of-range secret key"},
  };
  for (const Case& c : cases) {
    // A fresh copy per row keeps one row's damage out of the next.
    WalletFile broken = wallet;
    c.damage(broken.keys[0]);
    auto result = sign_transaction_inputs(unsigned_spend(coins, 2), coins, broken.keys);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().full_text(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace orv::wallet
