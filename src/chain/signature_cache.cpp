#include "chain/signature_cache.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include <openssl/rand.h>

namespace orv::chain {
namespace {

// Fills the salt's SHA-256 block, so that every key starts from the same midstate.
constexpr std::string_view kKeyDomain = "orv signature result cache, v1";

// The key as two words, compared without a library call: a replay looks up every input.
struct Words {
  uint64_t low = 0;
  uint64_t high = 0;
};

Words words_of(const SignatureCacheKey& key) {
  Words w;
  std::memcpy(&w.low, key.data(), sizeof w.low);
  std::memcpy(&w.high, key.data() + sizeof w.low, sizeof w.high);
  return w;
}

uint64_t slot_hash(const SignatureCacheKey& key) { return words_of(key).low; }

bool same(const SignatureCacheKey& a, const SignatureCacheKey& b) {
  const Words x = words_of(a);
  const Words y = words_of(b);
  return ((x.low ^ y.low) | (x.high ^ y.high)) == 0;
}

bool is_empty(const SignatureCacheKey& key) {
  const Words w = words_of(key);
  return (w.low | w.high) == 0;
}

// Slots for `entries` at most half full.
size_t slots_for(size_t entries) {
  size_t slots = 64;
  while (slots < 2 * entries) slots *= 2;
  return slots;
}

// The low-level context calls are deprecated in OpenSSL 3 but the fastest here, as for the
// record hashes; the salt's midstate needs them anyway.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

void append_u16_le(SHA256_CTX& ctx, size_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  SHA256_Update(&ctx, bytes, sizeof bytes);
}

void append_u16_le(std::vector<uint8_t>& out, size_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

SignatureCacheKey key_of_digest(const uint8_t* digest) {
  SignatureCacheKey key;
  std::memcpy(key.data(), digest, key.size());
  // The zero key marks an empty slot; the one salted hash that gives it is moved next door.
  if (is_empty(key)) key[0] = 1;
  return key;
}

}  // namespace

SignatureCache::SignatureCache(const SignatureCacheSalt& salt, size_t max_entries)
    : salt_(salt), max_entries_(std::clamp<size_t>(max_entries, 2, kEmptySlot - 1)) {
  uint8_t block[64] = {};
  std::memcpy(block, salt_.data(), salt_.size());
  std::memcpy(block + salt_.size(), kKeyDomain.data(),
              std::min(kKeyDomain.size(), sizeof block - salt_.size()));
  SHA256_Init(&salted_);
  SHA256_Update(&salted_, block, sizeof block);
  salted_midstate_ = sha256_midstate(block);
  rebuild_table_locked(64);
}

SignatureCacheKey SignatureCache::key_of(std::span<const uint8_t> public_key,
                                         std::span<const uint8_t> signature,
                                         const Hash32& message_hash) const {
  SHA256_CTX ctx = salted_;
  SHA256_Update(&ctx, message_hash.data(), message_hash.size());
  // Lengths first, so that no split of the same bytes between key and signature collides.
  append_u16_le(ctx, public_key.size());
  SHA256_Update(&ctx, public_key.data(), public_key.size());
  append_u16_le(ctx, signature.size());
  SHA256_Update(&ctx, signature.data(), signature.size());
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &ctx);
  return key_of_digest(digest);
}

void SignatureCache::keys_of(std::span<const Check> checks,
                             std::span<SignatureCacheKey> out) const {
  if (!sha256_lanes_available()) {
    for (size_t i = 0; i < checks.size(); ++i) {
      out[i] = key_of(checks[i].public_key, checks[i].signature, *checks[i].message_hash);
    }
    return;
  }
  // The bytes key_of hashes after the salt's block, every check's after the one before;
  // kept by the thread for the next call, as a decoding thread makes one per piece.
  thread_local std::vector<uint8_t> bytes;
  thread_local std::vector<size_t> ends;
  thread_local std::vector<Hash32> digests;
  if (bytes.capacity() > (size_t{8} << 20)) bytes = {};
  bytes.clear();
  ends.clear();
  for (const Check& c : checks) {
    bytes.insert(bytes.end(), c.message_hash->begin(), c.message_hash->end());
    append_u16_le(bytes, c.public_key.size());
    bytes.insert(bytes.end(), c.public_key.begin(), c.public_key.end());
    append_u16_le(bytes, c.signature.size());
    bytes.insert(bytes.end(), c.signature.begin(), c.signature.end());
    ends.push_back(bytes.size());
  }
  digests.resize(checks.size());
  sha256_each_in(bytes, ends, digests, Sha256Rounds::kOnce, &salted_midstate_);
  for (size_t i = 0; i < checks.size(); ++i) out[i] = key_of_digest(digests[i].data());
}

#pragma GCC diagnostic pop

bool SignatureCache::find_locked(const SignatureCacheKey& key) const {
  const size_t mask = table_.size() - 1;
  for (size_t i = slot_hash(key) & mask;; i = (i + 1) & mask) {
    const uint32_t at = table_[i];
    if (at == kEmptySlot) return false;
    if (same(order_[at], key)) return true;
  }
}

bool SignatureCache::contains(const SignatureCacheKey& key) const {
  std::shared_lock lock(mutex_);
  return find_locked(key);
}

void SignatureCache::contains_each(std::span<const SignatureCacheKey> keys,
                                   std::span<bool> found) const {
  std::shared_lock lock(mutex_);
  constexpr size_t kAhead = 4;
  const size_t mask = table_.size() - 1;
  for (size_t j = 0; j < keys.size() && j < found.size(); ++j) {
    if (j + kAhead < keys.size()) __builtin_prefetch(&table_[slot_hash(keys[j + kAhead]) & mask]);
    found[j] = find_locked(keys[j]);
  }
}

void SignatureCache::rebuild_table_locked(size_t slots) {
  table_.assign(slots, kEmptySlot);
  for (size_t at = 0; at < order_.size(); ++at) place_locked(static_cast<uint32_t>(at));
}

void SignatureCache::place_locked(uint32_t at) {
  const size_t mask = table_.size() - 1;
  size_t i = slot_hash(order_[at]) & mask;
  while (table_[i] != kEmptySlot) i = (i + 1) & mask;
  table_[i] = at;
}

void SignatureCache::insert_locked(const SignatureCacheKey& key) {
  if (is_empty(key)) return;
  // One probe finds the key, or else the free slot where it goes.
  const size_t mask = table_.size() - 1;
  size_t i = slot_hash(key) & mask;
  for (; table_[i] != kEmptySlot; i = (i + 1) & mask) {
    if (same(order_[table_[i]], key)) return;
  }
  ++insertions_;
  if (order_.size() >= max_entries_) {
    // Dropping the older half at once keeps eviction amortised without deletions from the
    // probing table; the positions the table holds all move, so it is built again.
    order_.erase(order_.begin(), order_.begin() + static_cast<std::ptrdiff_t>(order_.size() / 2));
    order_.push_back(key);
    rebuild_table_locked(table_.size());
    return;
  }
  order_.push_back(key);
  // At most half full, so that probes stay short.
  if (order_.size() * 2 > table_.size()) {
    rebuild_table_locked(table_.size() * 2);
    return;
  }
  table_[i] = static_cast<uint32_t>(order_.size() - 1);
}

void SignatureCache::insert(std::span<const SignatureCacheKey> keys) {
  if (keys.empty()) return;
  std::lock_guard lock(mutex_);
  // Sized once for a whole file's entries rather than doubled along the way.
  const size_t wanted = slots_for(std::min(order_.size() + keys.size(), max_entries_ + 1));
  if (wanted > table_.size()) rebuild_table_locked(wanted);
  // Grown geometrically: a replay inserts each block's checks in turn, and a reservation of
  // exactly the new size would move every entry so far on each of them.
  const size_t needed = std::min(order_.size() + keys.size(), max_entries_);
  if (needed > order_.capacity()) {
    order_.reserve(std::min(std::max(needed, 2 * order_.capacity()), max_entries_));
  }
  // A whole file's entries land all over a table far larger than the caches: each slot is
  // fetched a few entries ahead of its probe.
  constexpr size_t kAhead = 8;
  for (size_t j = 0; j < keys.size(); ++j) {
    if (j + kAhead < keys.size()) {
      __builtin_prefetch(&table_[slot_hash(keys[j + kAhead]) & (table_.size() - 1)]);
    }
    insert_locked(keys[j]);
  }
}

std::vector<SignatureCacheKey> SignatureCache::entries() const {
  std::shared_lock lock(mutex_);
  return order_;
}

uint64_t SignatureCache::insertions() const {
  std::shared_lock lock(mutex_);
  return insertions_;
}

size_t SignatureCache::size() const {
  std::shared_lock lock(mutex_);
  return order_.size();
}

SignatureCacheSalt random_signature_cache_salt() {
  SignatureCacheSalt salt{};
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    // The random source failed: the standard one rather than a fixed salt.
    std::random_device device;
    for (uint8_t& b : salt) b = static_cast<uint8_t>(device());
  }
  return salt;
}

namespace {

struct CacheRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<SignatureCache>> by_data_dir;
};

CacheRegistry& registry() {
  static CacheRegistry* const held = new CacheRegistry;
  return *held;
}

}  // namespace

std::shared_ptr<SignatureCache> signature_cache_for(const std::filesystem::path& data_dir) {
  CacheRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  std::shared_ptr<SignatureCache>& cache = r.by_data_dir[data_dir.string()];
  if (!cache) cache = std::make_shared<SignatureCache>(random_signature_cache_salt());
  return cache;
}

std::shared_ptr<SignatureCache> existing_signature_cache(const std::filesystem::path& data_dir) {
  CacheRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto found = r.by_data_dir.find(data_dir.string());
  return found == r.by_data_dir.end() ? nullptr : found->second;
}

void install_signature_cache(const std::filesystem::path& data_dir,
                             std::shared_ptr<SignatureCache> cache) {
  CacheRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  r.by_data_dir[data_dir.string()] = std::move(cache);
}

}  // namespace orv::chain
