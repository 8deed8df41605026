/*
 * Tests a cache of signature check results, first alone and then behind the batches that consult
 * and fill it. Keys are derived from a salt, a public key, a signature and a digest, so a result
 * is found again only for the same four inputs. The batch test carries one cache through a
 * sequence of blocks, each relying on the entries left by those before it, so their order matters.
 * The last test covers the lookup that hands out one shared cache per directory path.
 */
#include "chain/signature_cache.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <memory>
#include <set>
#include <vector>

#include "chain/signature_check_queue.h"
#include "support/chain_builder.h"

namespace orv::chain {
namespace {

struct Signed {
  Hash32 digest;
  std::vector<uint8_t> signature;
  const test::TestKey* key;
};

// The digest is the hash of two bytes, the second being i, so equal arguments give the same digest
// and different ones below 256 give different digests. The signing key rotates with i % 4: 1 and 2
// select fixed keys 2 and 3.
Signed signed_digest(int i) {
  Signed s;
  const unsigned char seed[] = {'c', static_cast<unsigned char>(i)};
  SHA256(seed, sizeof seed, s.digest.data());
  s.key = &test::fixed_key(static_cast<uint8_t>(1 + i % 4));
  s.signature = s.key->sign_der(s.digest);
  return s;
}

SignatureCacheSalt salt_of(uint8_t b) {
  SignatureCacheSalt salt{};
  salt.fill(b);
  return salt;
}

TEST(SignatureCache, KeysDependOnTheSaltAndOnEveryByteAndItsPlace) {
  const SignatureCache a(salt_of(1));
  const SignatureCache b(salt_of(2));
  const Signed s = signed_digest(0);
  const std::vector<uint8_t> key(s.key->public_key.begin(), s.key->public_key.end());
  const SignatureCacheKey base = a.key_of(key, s.signature, s.digest);
  EXPECT_EQ(base, a.key_of(key, s.signature, s.digest));
  EXPECT_NE(base, b.key_of(key, s.signature, s.digest));

  Hash32 other_digest = s.digest;
  // One flipped bit in the last byte is enough to tell whether the end of the digest is covered;
  // the signature gets the same treatment below.
  other_digest[31] ^= 1;
  EXPECT_NE(base, a.key_of(key, s.signature, other_digest));
  std::vector<uint8_t> other_signature = s.signature;
  other_signature.back() ^= 1;
  EXPECT_NE(base, a.key_of(key, other_signature, s.digest));
  // The same bytes split differently between key and signature are another entry.
  std::vector<uint8_t> joined = key;
  joined.insert(joined.end(), s.signature.begin(), s.signature.end());
  const std::span<const uint8_t> all(joined);
  // The signature's first byte moves to the end of the key, so the joined bytes are identical and
  // only the boundary differs. Hashing the plain concatenation would give the same key for both.
  EXPECT_NE(a.key_of(all.first(key.size() + 1), all.subspan(key.size() + 1), s.digest), base);
}

TEST(SignatureCache, StaysWithinItsBoundKeepingTheNewestEntries) {
  SignatureCache cache(salt_of(3), 64);
  std::vector<SignatureCacheKey> keys;
  for (int i = 0; i < 200; ++i) {
    SignatureCacheKey key{};
    // The first byte alone makes the 200 keys distinct, since i >> 8 stays 0 below 256.
    key[0] = static_cast<uint8_t>(i);
    key[1] = static_cast<uint8_t>(i >> 8);
    key[15] = 7;
    keys.push_back(key);
  }
  cache.insert(keys);
  EXPECT_LE(cache.size(), 64u);
  // The lower bound leaves room for evicting entries in bulk, but a cache of 64 may not fall below
  // half after 200 insertions.
  EXPECT_GE(cache.size(), 32u);
  EXPECT_TRUE(cache.contains(keys.back()));
  EXPECT_FALSE(cache.contains(keys.front()));
  const std::vector<SignatureCacheKey> kept = cache.entries();
  // entries() lists the newest entry last.
  EXPECT_EQ(kept.back(), keys.back());
  for (const SignatureCacheKey& key : kept) EXPECT_TRUE(cache.contains(key));
  // A repeated entry is no new insertion.
  const uint64_t before = cache.insertions();
  cache.insert(std::vector<SignatureCacheKey>{keys.back()});
  EXPECT_EQ(cache.insertions(), before);
}

// A consulting batch believes the cache for what it holds, and every batch learns only when it
// passed: an entry for a signature that does not verify (which only the salt's holder can
// make) passes it, the same check under another salt or in a batch that only learns fails,
// and a failed batch teaches nothing.
TEST(SignatureCache, BatchesTakeKnownResultsAndLearnOnlyFromPassedBatches) {
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    auto queue = std::make_shared<SignatureCheckQueue>(threads);
    const Signed good = signed_digest(1);
    const Signed other = signed_digest(2);
    const SignatureCheck passing{good.key->public_key, good.signature, good.digest};
    // A well-formed signature by the right key, but over another digest, so only real verification
    // can reject it.
    const SignatureCheck failing{good.key->public_key, good.signature, other.digest};

    auto cache = std::make_shared<SignatureCache>(salt_of(4));
    {
      SignatureCheckBatch batch(queue, 4, cache);
      EXPECT_TRUE(batch.add(passing));
      // Adding the same check twice must still leave a single entry, as the size after this block
      // shows.
      EXPECT_TRUE(batch.add(passing));
      EXPECT_TRUE(batch.settle());
    }
    EXPECT_EQ(cache->size(), 1u);
    EXPECT_TRUE(cache->contains(
        cache->key_of(passing.public_key, passing.signature, passing.message_hash)));

    {
      SignatureCheckBatch batch(queue, 4, cache);
      const SignatureCheck second{other.key->public_key, other.signature, other.digest};
      batch.add(second);
      // The result of add() is not asserted for checks that fail: it depends on whether the
      // failure is already known, which varies with the thread count. settle() gives the definite
      // answer.
      batch.add(failing);
      EXPECT_FALSE(batch.settle());
    }
    // The valid second check was in the failed batch, so it must not have been stored; the one
    // entry is still the passing check.
    EXPECT_EQ(cache->size(), 1u);

    // Plants a result that verification would never produce, so the batches below reveal whether
    // they consulted the cache or ran the check.
    cache->insert(std::vector<SignatureCacheKey>{
        cache->key_of(failing.public_key, failing.signature, failing.message_hash)});
    {
      SignatureCheckBatch batch(queue, 4, cache);
      EXPECT_TRUE(batch.add(failing));
      EXPECT_TRUE(batch.settle());
    }
    {
      // Known results first, then checks that must run: those still decide the answer.
      const SignatureCheck unknown_failing{other.key->public_key, other.signature, good.digest};
      // Still unknown here, because the earlier batch holding this same check failed and taught
      // the cache nothing.
      const SignatureCheck unknown_passing{other.key->public_key, other.signature, other.digest};
      SignatureCheckBatch failed(queue, 4, cache);
      EXPECT_TRUE(failed.add(failing));
      failed.add(unknown_failing);
      EXPECT_FALSE(failed.settle());
      SignatureCheckBatch passed(queue, 4, cache);
      EXPECT_TRUE(passed.add(passing));
      EXPECT_TRUE(passed.add(unknown_passing));
      EXPECT_TRUE(passed.settle());
    }
    {
      // A batch that only learns runs every check.
      SignatureCheckBatch batch(queue, 4, cache, SignatureCheckBatch::CacheUse::kLearn);
      batch.add(failing);
      EXPECT_FALSE(batch.settle());
    }
    {
      // This new cache has no planted entry, so the check is verified and fails.
      SignatureCheckBatch batch(queue, 4, std::make_shared<SignatureCache>(salt_of(5)));
      batch.add(failing);
      EXPECT_FALSE(batch.settle());
    }
    {
      SignatureCheckBatch batch(queue, 4);
      batch.add(failing);
      EXPECT_FALSE(batch.settle());
    }
  }
}

TEST(SignatureCache, EachDataDirectoryHasItsOwnCacheAndSalt) {
  const std::shared_ptr<SignatureCache> a = signature_cache_for("/nonexistent/sigcache-a");
  const std::shared_ptr<SignatureCache> b = signature_cache_for("/nonexistent/sigcache-b");
  // The same path must give the very same object, not an equal one, so that its users share
  // entries and salt.
  EXPECT_EQ(a, signature_cache_for("/nonexistent/sigcache-a"));
  EXPECT_NE(a, b);
  EXPECT_NE(a->salt(), b->salt());
  auto installed = std::make_shared<SignatureCache>(salt_of(6));
  // Installing replaces the cache already registered for the path. It comes last because the
  // comparisons above need the original registration; a still holds the earlier object.
  install_signature_cache("/nonexistent/sigcache-a", installed);
  EXPECT_EQ(signature_cache_for("/nonexistent/sigcache-a"), installed);
}

}  // namespace
}  // namespace orv::chain
