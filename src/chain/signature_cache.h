#pragma once
// Signatures that verified before, so that a replay of a chain this data directory already
// checked does not run ECDSA for every input again. An entry is a salted hash of the digest,
// the key and the signature bytes: without the directory's salt nobody can make an entry
// that matches a signature of their choosing, and entries of one directory mean nothing in
// another. Only passed checks are kept; a miss simply verifies. No I/O here: the storage
// engine reads and writes the entries beside the chain files.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include <openssl/sha.h>

#include "records/hashing.h"
#include "records/sha256_lanes.h"

namespace orv::chain {

using SignatureCacheKey = std::array<uint8_t, 16>;
using SignatureCacheSalt = std::array<uint8_t, 32>;

// Entries one cache keeps; past it the older half goes.
inline constexpr size_t kMaxSignatureCacheEntries = size_t{1} << 20;

class SignatureCache {
 public:
  explicit SignatureCache(const SignatureCacheSalt& salt,
                          size_t max_entries = kMaxSignatureCacheEntries);
  SignatureCache(const SignatureCache&) = delete;
  SignatureCache& operator=(const SignatureCache&) = delete;

  const SignatureCacheSalt& salt() const { return salt_; }
  size_t max_entries() const { return max_entries_; }

  // The entry of one check. Safe from any thread.
  SignatureCacheKey key_of(std::span<const uint8_t> public_key, std::span<const uint8_t> signature,
                           const Hash32& message_hash) const;
  // key_of() of many checks, hashed side by side where the CPU can (records/sha256_lanes.h).
  struct Check {
    std::span<const uint8_t> public_key;
    std::span<const uint8_t> signature;
    const Hash32* message_hash = nullptr;
  };
  void keys_of(std::span<const Check> checks, std::span<SignatureCacheKey> out) const;

  bool contains(const SignatureCacheKey& key) const;
  // contains() of each of `keys` into `found` (as long), under one lock: a block's inputs
  // are looked up together by threads that decode blocks side by side.
  void contains_each(std::span<const SignatureCacheKey> keys, std::span<bool> found) const;
  // Adds entries of checks that passed, oldest first.
  void insert(std::span<const SignatureCacheKey> keys);

  // The entries, oldest first, and the count of insertions so far (a writer skips a cache
  // that did not change since it last wrote it).
  std::vector<SignatureCacheKey> entries() const;
  uint64_t insertions() const;
  size_t size() const;

 private:
  void insert_locked(const SignatureCacheKey& key);
  // Puts the entry at `at` in order_, known to be absent from the table, into the table,
  // which has room for it.
  void place_locked(uint32_t at);
  void rebuild_table_locked(size_t slots);
  bool find_locked(const SignatureCacheKey& key) const;

  const SignatureCacheSalt salt_;
  const size_t max_entries_;
  SHA256_CTX salted_;  // the salt's block already hashed
  Sha256Midstate salted_midstate_;  // the same for the hashes side by side

  // Shared by lookups, which many threads make at once.
  mutable std::shared_mutex mutex_;
  std::vector<SignatureCacheKey> order_;  // insertion order; guarded by mutex_
  // Open addressing with linear probing over the entries' first bytes, which are already
  // salted and so spread evenly. A slot holds the entry's position in order_ rather than the
  // entry: a quarter of the memory, which a process loading the directory's file touches
  // for the first time before its replay can start. Guarded by mutex_.
  static constexpr uint32_t kEmptySlot = UINT32_MAX;
  static_assert(kMaxSignatureCacheEntries < kEmptySlot);
  std::vector<uint32_t> table_;
  uint64_t insertions_ = 0;  // guarded by mutex_
};

// A salt from the system's random source.
SignatureCacheSalt random_signature_cache_salt();

// The cache of the data directory's processes in this one; made on first use with a random
// salt until the storage engine installs the one of the directory's files.
std::shared_ptr<SignatureCache> signature_cache_for(const std::filesystem::path& data_dir);
// The cache of the data directory's processes when one was made or installed; none else.
std::shared_ptr<SignatureCache> existing_signature_cache(const std::filesystem::path& data_dir);
void install_signature_cache(const std::filesystem::path& data_dir,
                             std::shared_ptr<SignatureCache> cache);

}  // namespace orv::chain
