// Signature checking costs: a raw libsecp256k1 verification against one shared context, the
// same with a fresh randomised context per call, the system's verify_ecdsa_signature, and
// verify_transaction_inputs on a two-input pay-to-public-key-hash spend (to compare with two
// raw verifications).

#include <benchmark/benchmark.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <secp256k1.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "chain/script.h"
#include "chain/signatures.h"
#include "chain/transaction_rules.h"
#include "config/config.h"
#include "records/hashing.h"

namespace {

using namespace orv;

// The context is created on the first call and then reused for key creation, signing and
// serialization. It lives until the process ends, so callers must not destroy it.
secp256k1_context* signing_context() {
  static secp256k1_context* const ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

// A fixed key pair held in two forms: the compressed bytes feed the system's own checks and
// scripts, and the parsed form goes straight to the raw verifications. The secret is 31 zero bytes
// followed by the seed, so seed 7 gives the scalar 7. Seed 0 is not a valid secret key and ends in
// the abort below.
struct Key {
  std::array<uint8_t, 32> secret{};
  std::array<uint8_t, 33> public_key{};
  secp256k1_pubkey parsed{};

  explicit Key(uint8_t seed) {
    secret[31] = seed;
    if (secp256k1_ec_pubkey_create(signing_context(), &parsed, secret.data()) != 1) std::abort();
    size_t len = public_key.size();
    secp256k1_ec_pubkey_serialize(signing_context(), public_key.data(), &len, &parsed,
                                  SECP256K1_EC_COMPRESSED);
  }
  secp256k1_ecdsa_signature sign(const chain::Hash32& digest) const {
    secp256k1_ecdsa_signature sig;
    // With no nonce function given, the library derives the nonce deterministically from key and
    // digest, so each run verifies the same signature.
    if (secp256k1_ecdsa_sign(signing_context(), &sig, digest.data(), secret.data(), nullptr,
                             nullptr) != 1) {
      std::abort();
    }
    return sig;
  }
  std::vector<uint8_t> sign_der(const chain::Hash32& digest) const {
    const secp256k1_ecdsa_signature sig = sign(digest);
    // 72 bytes hold the longest DER form: 6 bytes of headers plus two integers of up to 33 bytes.
    // The serializer sets len to the size used, and the resize drops the unused tail, which would
    // otherwise count as part of the signature.
    std::vector<uint8_t> der(72);
    size_t len = der.size();
    secp256k1_ecdsa_signature_serialize_der(signing_context(), der.data(), &len, &sig);
    der.resize(len);
    return der;
  }
};

chain::Hash32 digest_of(uint8_t seed) {
  chain::Hash32 digest;
  const uint8_t message[] = {'b', 'e', 'n', 'c', 'h', seed};
  SHA256(message, sizeof message, digest.data());
  return digest;
}

// The floor: verification alone, key and signature already parsed, one shared context.
void BM_RawVerifySharedContext(benchmark::State& state) {
  const Key key(7);
  const chain::Hash32 digest = digest_of(7);
  const secp256k1_ecdsa_signature sig = key.sign(digest);
  // Created before the loop, so the timing holds no context setup.
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  for (auto _ : state) {
    benchmark::DoNotOptimize(secp256k1_ecdsa_verify(ctx, &sig, digest.data(), &key.parsed));
  }
  secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_RawVerifySharedContext);

// What a context per call adds: create, randomise with fresh random bytes, verify, destroy.
void BM_RawVerifyFreshRandomisedContext(benchmark::State& state) {
  const Key key(7);
  const chain::Hash32 digest = digest_of(7);
  const secp256k1_ecdsa_signature sig = key.sign(digest);
  for (auto _ : state) {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
    unsigned char seed[32];
    // Drawn anew in each iteration, so the cost of the random bytes is part of the figure.
    if (RAND_bytes(seed, sizeof seed) != 1) std::abort();
    // Randomising blinds computations on secret data; it does not change what the verification
    // returns.
    benchmark::DoNotOptimize(secp256k1_context_randomize(ctx, seed));
    benchmark::DoNotOptimize(secp256k1_ecdsa_verify(ctx, &sig, digest.data(), &key.parsed));
    secp256k1_context_destroy(ctx);
  }
}
BENCHMARK(BM_RawVerifyFreshRandomisedContext);

// The system's check from bytes: key parse, strict DER parse, verification.
void BM_VerifyEcdsaSignature(benchmark::State& state) {
  const Key key(7);
  const chain::Hash32 digest = digest_of(7);
  const std::vector<uint8_t> der = key.sign_der(digest);
  for (auto _ : state) {
    benchmark::DoNotOptimize(chain::verify_ecdsa_signature(key.public_key, der, digest));
  }
}
BENCHMARK(BM_VerifyEcdsaSignature);

// Two raw verifications: the reference for the two-input spend below.
void BM_TwoRawVerifications(benchmark::State& state) {
  // Same seeds as the keys of the two-input spend, each key with its own digest, so no signature
  // is verified twice in one iteration.
  const Key a(11), b(12);
  const chain::Hash32 da = digest_of(11), db = digest_of(12);
  const secp256k1_ecdsa_signature sa = a.sign(da), sb = b.sign(db);
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
  for (auto _ : state) {
    benchmark::DoNotOptimize(secp256k1_ecdsa_verify(ctx, &sa, da.data(), &a.parsed));
    benchmark::DoNotOptimize(secp256k1_ecdsa_verify(ctx, &sb, db.data(), &b.parsed));
  }
  secp256k1_context_destroy(ctx);
}
BENCHMARK(BM_TwoRawVerifications);

void BM_VerifyTwoInputP2pkhSpend(benchmark::State& state) {
  config::Config config;
  config.network.name = "regtest";
  config.network.address_prefix = "orv";
  config.consensus.max_money_atoms = 2'100'000'000'000'000ull;
  config.consensus.coinbase_maturity = 100;
  const Key a(11), b(12);
  const chain::Bytes script_a = chain::p2pkh_script(chain::hash160(a.public_key));
  const chain::Bytes script_b = chain::p2pkh_script(chain::hash160(b.public_key));
  chain::UtxoSet utxos;
  chain::OutPoint coin_a, coin_b;
  coin_a.txid.fill(0x0A);
  coin_b.txid.fill(0x0B);
  coin_b.vout = 1;
  utxos[coin_a] = chain::CoinRecord{chain::TxOut{50'000, script_a}, 10, false};
  utxos[coin_b] = chain::CoinRecord{chain::TxOut{70'000, script_b}, 11, false};
  // The inputs bring 50,000 + 70,000 = 120,000 and the outputs take 100,000 + 19,000 = 119,000,
  // which leaves a fee of 1,000. Signature scripts start empty and are filled in below.
  chain::Transaction tx{1,
                        {chain::TxIn{coin_a, {}, 0xFFFFFFFF}, chain::TxIn{coin_b, {}, 0xFFFFFFFF}},
                        {chain::TxOut{100'000, script_b}, chain::TxOut{19'000, script_a}},
                        0};
  const Key* keys[] = {&a, &b};
  const chain::Bytes* scripts[] = {&script_a, &script_b};
  // Each input is signed against the script of the coin it spends. Input 0 is signed while input 1
  // is still empty, so its signature stays valid only because the hash does not cover the other
  // input's signature script.
  for (size_t i = 0; i < 2; ++i) {
    const chain::Hash32 sighash = chain::signature_hash(tx, i, *scripts[i]).value();
    tx.inputs[i].signature_script =
        chain::build_signature_script(keys[i]->public_key, keys[i]->sign_der(sighash)).value();
  }
  // Checked once before timing, because a rejected spend could return early and make the measured
  // cost look too low.
  if (!chain::verify_transaction_inputs(tx, utxos, 200, config).ok()) std::abort();
  for (auto _ : state) {
    benchmark::DoNotOptimize(chain::verify_transaction_inputs(tx, utxos, 200, config));
  }
}
BENCHMARK(BM_VerifyTwoInputP2pkhSpend);

}  // namespace

BENCHMARK_MAIN();
