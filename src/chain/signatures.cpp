#include "chain/signatures.h"

#include <openssl/rand.h>
#include <secp256k1.h>

#include <cstdlib>

namespace orv::chain {
namespace {

// One verification context for the process, randomised once. Verification only reads the
// context, which libsecp256k1 allows from many threads at once; a fresh randomised context
// per call would cost about half a verification (see bench_signatures).
const secp256k1_context* verification_context() {
  static const secp256k1_context* const ctx = [] {
    secp256k1_context* created = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
    if (created == nullptr) std::abort();
    unsigned char seed[32];
    if (RAND_bytes(seed, sizeof seed) == 1) {
      // Randomisation only hardens signing against side channels; a failure leaves a valid
      // context for verification.
      (void)secp256k1_context_randomize(created, seed);
    }
    return created;
  }();
  return ctx;
}

}  // namespace

void start_signature_verification() { (void)verification_context(); }

bool verify_ecdsa_signature(std::span<const uint8_t> public_key, std::span<const uint8_t> signature,
                            std::span<const uint8_t, 32> message_hash) {
  if (public_key.empty()) return false;
  secp256k1_pubkey key;
  if (secp256k1_ec_pubkey_parse(secp256k1_context_static, &key, public_key.data(),
                                public_key.size()) != 1) {
    return false;
  }
  if (signature.empty()) return false;
  secp256k1_ecdsa_signature sig;
  if (secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &sig, signature.data(),
                                          signature.size()) != 1) {
    return false;
  }
  // No normalisation: secp256k1_ecdsa_verify itself refuses an upper-half S.
  return secp256k1_ecdsa_verify(verification_context(), &sig, message_hash.data(), &key) == 1;
}

std::optional<std::array<uint8_t, 33>> compressed_public_key(std::span<const uint8_t> public_key) {
  if (public_key.empty()) return std::nullopt;
  secp256k1_pubkey key;
  if (secp256k1_ec_pubkey_parse(secp256k1_context_static, &key, public_key.data(),
                                public_key.size()) != 1) {
    return std::nullopt;
  }
  std::array<uint8_t, 33> out{};
  size_t length = out.size();
  secp256k1_ec_pubkey_serialize(secp256k1_context_static, out.data(), &length, &key,
                                SECP256K1_EC_COMPRESSED);
  return out;
}

Result<std::vector<uint8_t>> build_signature_script(const std::array<uint8_t, 33>& public_key,
                                                    std::span<const uint8_t> der_signature) {
  if (der_signature.size() > 0xFFFF) return Error("signature script too large");
  std::vector<uint8_t> script;
  script.reserve(4 + public_key.size() + der_signature.size());
  script.push_back(static_cast<uint8_t>(public_key.size()));
  script.push_back(0);
  script.insert(script.end(), public_key.begin(), public_key.end());
  script.push_back(static_cast<uint8_t>(der_signature.size() & 0xFF));
  script.push_back(static_cast<uint8_t>(der_signature.size() >> 8));
  script.insert(script.end(), der_signature.begin(), der_signature.end());
  return script;
}

}  // namespace orv::chain
