// Signature checking costs: a raw libsecp256k1 verification against one shared context,
// the same with a fresh randomised context per call, and the system's own checks.

#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <secp256k1.h>

#include <array>
#include <cstdint>
#include <vector>

#include "chain/signatures.h"

namespace {

struct SignedDigest {
  std::array<uint8_t, 32> digest{};
  std::vector<uint8_t> public_key;
  std::vector<uint8_t> signature;
  secp256k1_pubkey parsed_key{};
  secp256k1_ecdsa_signature parsed_signature{};
};

SignedDigest make_signed_digest(uint8_t seed) {
  SignedDigest s;
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::array<uint8_t, 32> secret{};
  secret.fill(seed);
  const uint8_t message[] = {'b', 'e', 'n', 'c', 'h', seed};
  SHA256(message, sizeof message, s.digest.data());
  secp256k1_ec_pubkey_create(ctx, &s.parsed_key, secret.data());
  std::array<uint8_t, 33> key{};
  size_t key_len = key.size();
  secp256k1_ec_pubkey_serialize(ctx, key.data(), &key_len, &s.parsed_key, SECP256K1_EC_COMPRESSED);
  s.public_key.assign(key.begin(), key.end());
  secp256k1_ecdsa_sign(ctx, &s.parsed_signature, s.digest.data(), secret.data(), nullptr, nullptr);
  std::array<uint8_t, 72> der{};
  size_t der_len = der.size();
  secp256k1_ecdsa_signature_serialize_der(ctx, der.data(), &der_len, &s.parsed_signature);
  s.signature.assign(der.begin(), der.begin() + static_cast<long>(der_len));
  secp256k1_context_destroy(ctx);
  return s;
}

// The floor: verification alone, key and signature already parsed, one shared context.
void BM_RawVerifySharedContext(benchmark::State& state) {
  const SignedDigest s = make_signed_digest(7);
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        secp256k1_ecdsa_verify(ctx, &s.parsed_signature, s.digest.data(), &s.parsed_key));
  }
  secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_RawVerifySharedContext);

// What a context per call adds: create, randomise with fresh random bytes, verify, destroy.
void BM_RawVerifyFreshRandomisedContext(benchmark::State& state) {
  const SignedDigest s = make_signed_digest(7);
  for (auto _ : state) {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
    unsigned char seed[32];
    RAND_bytes(seed, sizeof seed);
    benchmark::DoNotOptimize(secp256k1_context_randomize(ctx, seed));
    benchmark::DoNotOptimize(
        secp256k1_ecdsa_verify(ctx, &s.parsed_signature, s.digest.data(), &s.parsed_key));
    secp256k1_context_destroy(ctx);
  }
}
BENCHMARK(BM_RawVerifyFreshRandomisedContext);

// The system's check from bytes: key parse, strict DER parse, verification.
void BM_VerifyEcdsaSignature(benchmark::State& state) {
  const SignedDigest s = make_signed_digest(7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        orv::chain::verify_ecdsa_signature(s.public_key, s.signature, s.digest));
  }
}
BENCHMARK(BM_VerifyEcdsaSignature);

}  // namespace

BENCHMARK_MAIN();
