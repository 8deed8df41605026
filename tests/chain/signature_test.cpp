/*
 * Exercises ECDSA verification and the building of signature scripts with fixed test keys. Most
 * tests start from a valid triple of key, signature and digest, where sign_der signs the SHA-256
 * of a short text, and then change one part and expect a refusal. The cache test works in two
 * stages: it records the answers with key keeping switched off, then switches it on and asks the
 * same questions again in two orders. That switch takes no verifier object and holds for later
 * calls, so it has to be on again before the comparison starts.
 */
#include "chain/signatures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "chain/test_keys.h"
#include "records/hashing.h"

namespace orv::chain {
namespace {

using test::TestKey;

Hash32 digest_of(const std::string& text) {
  return sha256_once({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// R padded with one more leading zero: same numbers, but not minimal (strict) DER.
std::vector<uint8_t> non_minimal_der(std::vector<uint8_t> der) {
  // The DER signature begins with 0x30, the total length, 0x02 and the length of R, so index 4 is
  // the first byte of R. Both lengths must grow with the inserted byte: 30 44 02 20 becomes 30 45
  // 02 21. With stale lengths the signature would be refused for its broken structure, and the
  // padding rule would go untested.
  der.insert(der.begin() + 4, 0x00);
  der[3] = static_cast<uint8_t>(der[3] + 1);
  der[1] = static_cast<uint8_t>(der[1] + 1);
  return der;
}

TEST(VerifyEcdsaSignature, TableOfKeysAndSignatures) {
  const TestKey key = TestKey::from_seed(3);
  const TestKey other = TestKey::from_seed(4);
  const Hash32 digest = digest_of("message");
  const std::vector<uint8_t> sig = key.sign_der(digest);
  const std::vector<uint8_t> compressed(key.public_key.begin(), key.public_key.end());
  std::vector<uint8_t> bad_prefix = compressed;
  // Public key encodings start with 0x02 or 0x03 (compressed), 0x04 (full) or 0x06 and 0x07
  // (hybrid), so 0x05 cannot be parsed at any length.
  bad_prefix[0] = 0x05;
  std::vector<uint8_t> trailing = sig;
  trailing.push_back(0x00);

  // The first two rows are valid. Each later row changes one argument of the valid triple, so a
  // wrong answer points at the check for that argument.
  struct Case {
    const char* name;
    std::vector<uint8_t> key;
    std::vector<uint8_t> signature;
    Hash32 digest;
    bool valid;
  } cases[] = {
      {"compressed key", compressed, sig, digest, true},
      {"uncompressed key", key.uncompressed_key, sig, digest, true},
      {"empty key", {}, sig, digest, false},
      {"empty signature", compressed, {}, digest, false},
      {"unparsable key", bad_prefix, sig, digest, false},
      {"truncated key", {compressed.begin(), compressed.end() - 1}, sig, digest, false},
      {"other key", {other.public_key.begin(), other.public_key.end()}, sig, digest, false},
      {"other digest", compressed, sig, digest_of("message."), false},
      {"upper-half S", compressed, test::high_s_variant(sig), digest, false},
      {"non-minimal DER", compressed, non_minimal_der(sig), digest, false},
      {"trailing byte after DER", compressed, trailing, digest, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify_ecdsa_signature(c.key, c.signature, c.digest), c.valid) << c.name;
  }
}

TEST(VerifyEcdsaSignature, HighSVariantIsTheSameSignatureMirrored) {
  // Guards the fixture: the refused variant must be a real signature in the upper half.
  const TestKey key = TestKey::from_seed(3);
  const Hash32 digest = digest_of("message");
  const std::vector<uint8_t> sig = key.sign_der(digest);
  const std::vector<uint8_t> high = test::high_s_variant(sig);
  secp256k1_ecdsa_signature parsed, normalized;
  ASSERT_EQ(secp256k1_ecdsa_signature_parse_der(test::test_signing_context(), &parsed, high.data(),
                                                high.size()),
            1);
  // Normalizing returns 1 only if S was in the upper half, so this shows the variant really is
  // high; the lower-half form goes to `normalized`.
  EXPECT_EQ(secp256k1_ecdsa_signature_normalize(test::test_signing_context(), &normalized, &parsed),
            1);
  // 72 bytes hold the longest DER signature: 6 bytes of tags and lengths plus two numbers of up to
  // 33 bytes. `len` goes in as the capacity and comes out as the size written.
  uint8_t der[72];
  size_t len = sizeof der;
  secp256k1_ecdsa_signature_serialize_der(test::test_signing_context(), der, &len, &normalized);
  // Since n - (n - S) is S, mirroring twice must give back the signer's bytes exactly.
  EXPECT_EQ(std::vector<uint8_t>(der, der + len), sig);
}

TEST(VerifyEcdsaSignature, SafeFromManyThreadsAtOnce) {
  const TestKey key = TestKey::from_seed(5);
  const Hash32 digest = digest_of("shared");
  const std::vector<uint8_t> sig = key.sign_der(digest);
  std::vector<std::thread> threads;
  // The threads only count wrong answers, 400 verifications in all, and the count is read after
  // every join. The lambda borrows the key, digest and signature by reference, so the joins must
  // also come before these go out of scope.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (!verify_ecdsa_signature(key.public_key, sig, digest)) ++failures;
        if (verify_ecdsa_signature(key.public_key, test::high_s_variant(sig), digest)) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

// A key from two bytes of secret, for more keys than the verifier keeps parsed.
TestKey key_numbered(unsigned n) {
  // `n` is written big-endian into the last two secret bytes, so 1200 gives 0x04 0xB0. It must lie
  // in 1 to 65535, because a zero secret is no valid key. The key hash stays that of seed 1; only
  // the secret and the two encodings follow `n`.
  TestKey key = TestKey::from_seed(1);
  key.secret[30] = static_cast<uint8_t>(n >> 8);
  key.secret[31] = static_cast<uint8_t>(n);
  secp256k1_pubkey pub;
  EXPECT_EQ(secp256k1_ec_pubkey_create(test::test_signing_context(), &pub, key.secret.data()), 1);
  size_t len = key.public_key.size();
  secp256k1_ec_pubkey_serialize(test::test_signing_context(), key.public_key.data(), &len, &pub,
                                SECP256K1_EC_COMPRESSED);
  // The call above left 33 in `len`; the full encoding needs the capacity of 65 stated again.
  len = 65;
  secp256k1_ec_pubkey_serialize(test::test_signing_context(), key.uncompressed_key.data(), &len,
                                &pub, SECP256K1_EC_UNCOMPRESSED);
  return key;
}

// The keys a thread keeps parsed change no answer: every key is checked twice over with its
// neighbours sharing its memory slot (the other parity, the hybrid and a broken encoding of
// the same point), more keys than there are slots, against the answers parsed afresh.
TEST(VerifyEcdsaSignature, KeysKeptParsedGiveTheAnswersOfAFreshParse) {
  struct Check {
    std::vector<uint8_t> key;
    std::vector<uint8_t> signature;
    Hash32 digest;
  };
  std::vector<Check> checks;
  for (unsigned n = 1; n <= 1200; ++n) {
    const TestKey key = key_numbered(n);
    const Hash32 digest = digest_of("kept " + std::to_string(n));
    const std::vector<uint8_t> sig = key.sign_der(digest);
    std::vector<uint8_t> compressed(key.public_key.begin(), key.public_key.end());
    std::vector<uint8_t> other_parity = compressed;
    // The prefix holds the parity of Y, so flipping it names the negated point: a well-formed key
    // with the same X, but not the signer's.
    other_parity[0] ^= 0x01;
    std::vector<uint8_t> hybrid = key.uncompressed_key;
    // The hybrid prefix must agree with the parity of Y, whose last byte is at index 64: 0x06 for
    // even, 0x07 for odd.
    hybrid[0] = static_cast<uint8_t>(0x06 | (hybrid[64] & 1));
    std::vector<uint8_t> off_curve = key.uncompressed_key;
    off_curve[64] ^= 0x01;
    checks.push_back({compressed, sig, digest});
    checks.push_back({other_parity, sig, digest});
    checks.push_back({key.uncompressed_key, sig, digest});
    checks.push_back({hybrid, sig, digest});
    checks.push_back({off_curve, sig, digest});
    // A good key with a wrong digest: finding the key already parsed must not turn into accepting
    // the signature.
    checks.push_back({compressed, sig, digest_of("other")});
  }
  set_public_key_cache(false);
  std::vector<bool> fresh;
  for (const Check& c : checks) fresh.push_back(verify_ecdsa_signature(c.key, c.signature, c.digest));
  set_public_key_cache(true);
  size_t passed = 0;
  // With 7200 checks, the first pass runs from 0 to 7199 and the second from 7199 down to 0.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < checks.size(); ++i) {
      // The second pass runs backwards: other keys were kept in between.
      const size_t at = pass == 0 ? i : checks.size() - 1 - i;
      const Check& c = checks[at];
      EXPECT_EQ(verify_ecdsa_signature(c.key, c.signature, c.digest), fresh[at]) << "check " << at;
      // The same key again at once: now kept.
      EXPECT_EQ(verify_ecdsa_signature(c.key, c.signature, c.digest), fresh[at]) << "check " << at;
    }
  }
  // Matching answers alone would also hold if everything were refused, so the number accepted is
  // pinned too: 3600 of 7200.
  for (bool f : fresh) passed += f ? 1 : 0;
  // Compressed, full and hybrid encodings pass; the rest fail.
  EXPECT_EQ(passed, 3u * 1200u);
}

TEST(BuildSignatureScript, LayoutAndSizeLimit) {
  const TestKey key = TestKey::from_seed(6);
  // Filler bytes are enough, as the builder accepts a signature that is not DER.
  const std::vector<uint8_t> sig(71, 0xAB);
  auto script = build_signature_script(key.public_key, sig);
  ASSERT_TRUE(script.ok());
  ASSERT_EQ(script->size(), 2u + 33u + 2u + 71u);
  EXPECT_EQ((*script)[0], 33);
  EXPECT_EQ((*script)[1], 0);
  EXPECT_EQ((*script)[2], key.public_key[0]);
  // The signature's length follows the 2 length bytes and 33 key bytes, hence index 35, low byte
  // first.
  EXPECT_EQ((*script)[35], 71);
  EXPECT_EQ((*script)[36], 0);
  EXPECT_EQ(script->back(), 0xAB);

  // 65535 is the largest length two bytes can hold. One more would be stored as 0, so it has to be
  // refused and not truncated.
  auto largest = build_signature_script(key.public_key, std::vector<uint8_t>(65535, 1));
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ((*largest)[35], 0xFF);
  EXPECT_EQ((*largest)[36], 0xFF);
  auto too_large = build_signature_script(key.public_key, std::vector<uint8_t>(65536, 1));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().full_text(), "signature script too large");
}

}  // namespace
}  // namespace orv::chain
