#include "wallet/signing.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <secp256k1.h>

#include <cstdlib>
#include <cstring>

#include "chain/signatures.h"
#include "util/text.h"
#include "wallet/secret_seal.h"

namespace orv::wallet {
namespace {

// One signing context for the process, randomised once, as verification does: a fresh
// context per signature would cost about as much again as the signature (bench_wallet).
// Signing only reads the context, which libsecp256k1 allows from many threads at once.
const secp256k1_context* signing_context() {
  static const secp256k1_context* const ctx = [] {
    secp256k1_context* created = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    if (RAND_bytes(seed, sizeof seed) == 1) {
      // Blinding only guards against side channels; signatures stay correct without it.
      const int randomised = secp256k1_context_randomize(created, seed);
      (void)randomised;
    }
    OPENSSL_cleanse(seed, sizeof seed);
    return created;
  }();
  return ctx;
}

struct WipedBytes {
  std::vector<uint8_t> bytes;
  ~WipedBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};


std::array<uint8_t, 33> derived_public_key(const SecretKey& secret) {
  secp256k1_pubkey pub;
  // A SecretKey is valid by construction, so this cannot fail.
  if (secp256k1_ec_pubkey_create(signing_context(), &pub, secret.bytes().data()) != 1) std::abort();
  std::array<uint8_t, 33> compressed;
  size_t len = compressed.size();
  secp256k1_ec_pubkey_serialize(secp256k1_context_static, compressed.data(), &len, &pub,
                                SECP256K1_EC_COMPRESSED);
  return compressed;
}

}  // namespace

Result<std::array<uint8_t, 33>> stored_public_key(const WalletKey& key) {
  ORV_ASSIGN_OR_RETURN(std::vector<uint8_t> bytes, hex_decode(key.public_key_hex));
  secp256k1_pubkey parsed;
  if (bytes.empty() ||
      secp256k1_ec_pubkey_parse(secp256k1_context_static, &parsed, bytes.data(), bytes.size()) != 1) {
    return Error("malformed public key");
  }
  std::array<uint8_t, 33> compressed;
  size_t len = compressed.size();
  secp256k1_ec_pubkey_serialize(secp256k1_context_static, compressed.data(), &len, &parsed,
                                SECP256K1_EC_COMPRESSED);
  return compressed;
}

SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) {
  OPENSSL_cleanse(other.bytes_.data(), other.bytes_.size());
}

SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Result<SecretKey> SecretKey::from_bytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != 32) return Error("secret key must be 32 bytes");
  SecretKey key;
  std::memcpy(key.bytes_.data(), bytes.data(), 32);
  if (secp256k1_ec_seckey_verify(secp256k1_context_static, key.bytes_.data()) != 1) {
    return Error("malformed or out-of-range secret key");
  }
  return Result<SecretKey>(std::move(key));
}

Result<SecretKey> parse_secret_key_hex(std::string_view text) {
  auto decoded = hex_decode(trim_white_space(text));
  if (!decoded.ok()) return std::move(decoded).error();
  WipedBytes plain{std::move(decoded).value()};
  return SecretKey::from_bytes(plain.bytes);
}

Result<SecretKey> unseal_wallet_key_secret(const WalletKey& key) {
  auto opened = wallet_secret_bytes(key.secret_key_hex);
  if (!opened.ok()) return std::move(opened).error();
  WipedBytes plain{std::move(opened).value()};
  return SecretKey::from_bytes(plain.bytes);
}

std::vector<uint8_t> sign_digest_der(const SecretKey& secret, const chain::Hash32& digest) {
  secp256k1_ecdsa_signature sig;
  // RFC 6979 nonces (the default nonce function) without extra entropy; low S by design.
  if (secp256k1_ecdsa_sign(signing_context(), &sig, digest.data(), secret.bytes().data(),
                           nullptr, nullptr) != 1) {
    std::abort();  // only an invalid secret fails, and SecretKey rules that out
  }
  std::vector<uint8_t> der(72);
  size_t len = der.size();
  secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, der.data(), &len, &sig);
  der.resize(len);
  return der;
}

Result<chain::Transaction> sign_transaction_inputs(chain::Transaction tx,
                                                   std::span<const SelectedCoin> coins,
                                                   std::span<const WalletKey> keys) {
  for (size_t i = 0; i < coins.size(); ++i) {
    const SelectedCoin& coin = coins[i];
    if (coin.key_index >= keys.size()) return Error("selected coin names no wallet key");
    const WalletKey& key = keys[coin.key_index];
    ORV_ASSIGN_OR_RETURN(SecretKey secret, unseal_wallet_key_secret(key));
    ORV_ASSIGN_OR_RETURN(auto public_key, stored_public_key(key));
    // The stored key goes into the script; a secret that belongs to another key would sign
    // an input that the chain then refuses.
    if (derived_public_key(secret) != public_key) {
      return Error("wallet key secret does not match its public key");
    }
    ORV_ASSIGN_OR_RETURN(chain::Hash32 sighash, chain::signature_hash(tx, i, coin.script_pubkey));
    const std::vector<uint8_t> der = sign_digest_der(secret, sighash);
    ORV_ASSIGN_OR_RETURN(chain::Bytes script, chain::build_signature_script(public_key, der));
    tx.inputs[i].signature_script = std::move(script);
  }
  return tx;
}

}  // namespace orv::wallet
