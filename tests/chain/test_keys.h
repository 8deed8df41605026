#pragma once
// Fixed secp256k1 keys and signing for tests: sign spends the way a wallet does, so that the
// input checks can be exercised end to end.

#include <secp256k1.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "chain/script.h"
#include "chain/signatures.h"
#include "records/address.h"
#include "records/hashing.h"
#include "records/records.h"

namespace orv::test {

inline secp256k1_context* test_signing_context() {
  static secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

struct TestKey {
  std::array<uint8_t, 32> secret{};
  std::array<uint8_t, 33> public_key{};  // compressed
  std::vector<uint8_t> uncompressed_key;  // 65 bytes
  chain::Hash20 key_hash{};               // of the compressed key

  // A valid key derived from one byte: the secret is 31 zero bytes and `seed` (seed > 0).
  static TestKey from_seed(uint8_t seed) {
    TestKey key;
    key.secret[31] = seed;
    secp256k1_pubkey pub;
    if (secp256k1_ec_pubkey_create(test_signing_context(), &pub, key.secret.data()) != 1) {
      throw std::runtime_error("bad test key seed");
    }
    size_t len = key.public_key.size();
    secp256k1_ec_pubkey_serialize(test_signing_context(), key.public_key.data(), &len, &pub,
                                  SECP256K1_EC_COMPRESSED);
    key.uncompressed_key.resize(65);
    len = 65;
    secp256k1_ec_pubkey_serialize(test_signing_context(), key.uncompressed_key.data(), &len, &pub,
                                  SECP256K1_EC_UNCOMPRESSED);
    key.key_hash = chain::hash160(key.public_key);
    return key;
  }

  chain::Bytes p2pkh() const { return chain::p2pkh_script(key_hash); }
  chain::Address address(const std::string& prefix) const { return {prefix, key_hash}; }

  // Strict DER, low S (libsecp256k1 always signs in the lower half).
  std::vector<uint8_t> sign_der(const chain::Hash32& digest) const {
    secp256k1_ecdsa_signature sig;
    if (secp256k1_ecdsa_sign(test_signing_context(), &sig, digest.data(), secret.data(), nullptr,
                             nullptr) != 1) {
      throw std::runtime_error("signing failed");
    }
    std::vector<uint8_t> der(72);
    size_t len = der.size();
    secp256k1_ecdsa_signature_serialize_der(test_signing_context(), der.data(), &len, &sig);
    der.resize(len);
    return der;
  }
};

// The signature script "u16 LE key length, key, u16 LE signature length, signature" with
// any key bytes (for uncompressed or broken keys).
inline chain::Bytes raw_signature_script(const std::vector<uint8_t>& key,
                                         const std::vector<uint8_t>& signature) {
  chain::Bytes s;
  s.push_back(static_cast<uint8_t>(key.size() & 0xFF));
  s.push_back(static_cast<uint8_t>(key.size() >> 8));
  s.insert(s.end(), key.begin(), key.end());
  s.push_back(static_cast<uint8_t>(signature.size() & 0xFF));
  s.push_back(static_cast<uint8_t>(signature.size() >> 8));
  s.insert(s.end(), signature.begin(), signature.end());
  return s;
}

// Signs input `index` of `tx` spending `spent_script` and writes its signature script.
inline void sign_input(chain::Transaction& tx, size_t index, const TestKey& key,
                       const chain::Bytes& spent_script) {
  auto sighash = chain::signature_hash(tx, index, spent_script);
  if (!sighash.ok()) throw std::runtime_error(sighash.error().full_text());
  auto script = chain::build_signature_script(key.public_key, key.sign_der(*sighash));
  if (!script.ok()) throw std::runtime_error(script.error().full_text());
  tx.inputs[index].signature_script = std::move(script).value();
}

// The same signature with S replaced by n - S: mathematically valid, but in the upper half.
inline std::vector<uint8_t> high_s_variant(const std::vector<uint8_t>& der) {
  static constexpr uint8_t kOrder[32] = {
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48,
      0xA0, 0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41};
  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_signature_parse_der(test_signing_context(), &sig, der.data(), der.size()) !=
      1) {
    throw std::runtime_error("bad DER");
  }
  uint8_t compact[64];
  secp256k1_ecdsa_signature_serialize_compact(test_signing_context(), compact, &sig);
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = kOrder[i] - compact[32 + i] - borrow;
    borrow = d < 0;
    compact[32 + i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  secp256k1_ecdsa_signature_parse_compact(test_signing_context(), &sig, compact);
  std::vector<uint8_t> out(72);
  size_t len = out.size();
  secp256k1_ecdsa_signature_serialize_der(test_signing_context(), out.data(), &len, &sig);
  out.resize(len);
  return out;
}

}  // namespace orv::test
