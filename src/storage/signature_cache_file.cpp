#include "storage/signature_cache_file.h"

#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <string>

#include "platform/file_ops.h"
#include "platform/thread.h"
#include "records/hashing.h"
#include "storage/atomic_file.h"
#include "util/text.h"

namespace orv::storage {
namespace {

constexpr std::string_view kMagic = "ORVSIGC1";
constexpr size_t kCheckBytes = 32;
constexpr size_t kCountBytes = 8;
constexpr size_t kTrailerBytes = 32;
constexpr size_t kHeaderBytes = kMagic.size() + kCheckBytes + kCountBytes;
constexpr size_t kSaltFileBytes = 2 * sizeof(chain::SignatureCacheSalt) + 1;
constexpr uint64_t kMaxSaltFileBytes = 4096;

chain::Hash32 sha256_of(std::string_view bytes) {
  return chain::sha256_once({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

// Tells a file of another salt without revealing this one.
chain::Hash32 salt_check(const chain::SignatureCacheSalt& salt) {
  std::string bytes = "orv signature cache salt check";
  bytes.append(reinterpret_cast<const char*>(salt.data()), salt.size());
  return sha256_of(bytes);
}

uint64_t max_file_bytes(size_t max_entries) {
  return kHeaderBytes + uint64_t{max_entries} * sizeof(chain::SignatureCacheKey) + kTrailerBytes;
}

// The salt of an owner-only regular file of this user; nothing for anything else, so that a
// salt others could read (and so plant entries with) is never taken.
std::optional<chain::SignatureCacheSalt> read_salt(const DataDirPaths& paths) {
  platform::FileOps& ops = platform::file_ops();
  Result<int> fd = ops.open_read_no_follow(paths.signature_cache_salt);
  if (!fd.ok()) return std::nullopt;
  platform::FileHandle file(ops, *fd);
  Result<platform::FileInfo> info = file.stat();
  if (!info.ok() || info->kind != platform::FileKind::kRegular ||
      info->owner_uid != platform::current_user_id() || (info->permissions & 077) != 0 ||
      info->size > kMaxSaltFileBytes) {
    return std::nullopt;
  }
  std::string content(kSaltFileBytes + 1, '\0');
  size_t filled = 0;
  while (filled < content.size()) {
    Result<size_t> got = file.read({content.data() + filled, content.size() - filled});
    if (!got.ok()) return std::nullopt;
    if (*got == 0) break;
    filled += *got;
  }
  content.resize(filled);
  return decode_signature_cache_salt(content);
}

// The entries a file of this form under `salt` frames, in place in `bytes`: its digest is
// digest_matches()'s to check.
std::optional<std::span<const chain::SignatureCacheKey>> framed_entries(
    std::string_view bytes, const chain::SignatureCacheSalt& salt, size_t max_entries) {
  if (bytes.size() < kHeaderBytes + kTrailerBytes || !bytes.starts_with(kMagic)) return std::nullopt;
  const chain::Hash32 check = salt_check(salt);
  if (std::memcmp(bytes.data() + kMagic.size(), check.data(), check.size()) != 0)
    return std::nullopt;
  uint64_t count = 0;
  for (size_t i = 0; i < kCountBytes; ++i)
    count |= uint64_t{static_cast<uint8_t>(bytes[kMagic.size() + kCheckBytes + i])} << (8 * i);
  if (count > max_entries) return std::nullopt;
  const size_t body = static_cast<size_t>(count) * sizeof(chain::SignatureCacheKey);
  if (bytes.size() != kHeaderBytes + body + kTrailerBytes) return std::nullopt;
  // A key is 16 bytes without alignment of its own: the file's bytes are the keys.
  static_assert(sizeof(chain::SignatureCacheKey) == 16 && alignof(chain::SignatureCacheKey) == 1);
  return std::span<const chain::SignatureCacheKey>(
      reinterpret_cast<const chain::SignatureCacheKey*>(bytes.data() + kHeaderBytes),
      static_cast<size_t>(count));
}

// Whether the trailer of a file that framed_entries() took is the digest of all before it.
bool digest_matches(std::string_view bytes) {
  const size_t summed = bytes.size() - kTrailerBytes;
  const chain::Hash32 digest = sha256_of(bytes.substr(0, summed));
  return std::memcmp(bytes.data() + summed, digest.data(), digest.size()) == 0;
}

// The entries of a whole, undamaged file, in place in `bytes`.
std::optional<std::span<const chain::SignatureCacheKey>> checked_entries(
    std::string_view bytes, const chain::SignatureCacheSalt& salt, size_t max_entries) {
  auto entries = framed_entries(bytes, salt, max_entries);
  if (!entries || !digest_matches(bytes)) return std::nullopt;
  return entries;
}

Result<std::string> read_cache_file(const DataDirPaths& paths, size_t max_entries) {
  return platform::file_ops().read_file(paths.signature_cache, max_file_bytes(max_entries));
}

// Adds the directory's entries made under the cache's salt, taken from the file in place.
void insert_entries_from_file(const DataDirPaths& paths, chain::SignatureCache& cache) {
  Result<std::string> bytes = read_cache_file(paths, cache.max_entries());
  if (!bytes.ok()) return;
  if (auto entries = checked_entries(*bytes, cache.salt(), cache.max_entries()))
    cache.insert(*entries);
}

// A cache under `salt` holding the directory's entries made under it. No one looks anything
// up in the cache before it is returned (`salted`, given it first, only makes entries with
// it), so it takes the entries while the file's digest is checked beside them, and a damaged
// file's entries go with it: a replay holds its blocks' checks until the cache is there, and
// the digest was a third of the wait.
std::shared_ptr<chain::SignatureCache> cache_from_files(
    const DataDirPaths& paths, const chain::SignatureCacheSalt& salt,
    const std::function<void(const std::shared_ptr<chain::SignatureCache>&)>& salted = {}) {
  auto cache = std::make_shared<chain::SignatureCache>(salt);
  if (salted) salted(cache);
  Result<std::string> bytes = read_cache_file(paths, cache->max_entries());
  if (!bytes.ok()) return cache;
  const auto entries = framed_entries(*bytes, salt, cache->max_entries());
  if (!entries) return cache;
  bool matches = false;
  platform::run_spread(2, 1, "orv-sigcache-sum", [&](size_t job) {
    if (job == 0) {
      matches = digest_matches(*bytes);
    } else {
      cache->insert(*entries);
    }
  });
  if (!matches) return std::make_shared<chain::SignatureCache>(salt);
  return cache;
}

struct DirectoryState {
  bool loaded = false;
  // What the last write of this process put on disk: that cache, at that many insertions.
  std::weak_ptr<chain::SignatureCache> written;
  uint64_t written_insertions = 0;
};

struct ProcessFiles {
  std::mutex mutex;
  std::map<std::string, DirectoryState> by_data_dir;
};

ProcessFiles& process_files() {
  static ProcessFiles* const files = new ProcessFiles;
  return *files;
}

}  // namespace

std::string encode_signature_cache(const chain::SignatureCacheSalt& salt,
                                   const std::vector<chain::SignatureCacheKey>& entries) {
  std::string out;
  out.reserve(kHeaderBytes + entries.size() * sizeof(chain::SignatureCacheKey) + kTrailerBytes);
  out.append(kMagic);
  const chain::Hash32 check = salt_check(salt);
  out.append(reinterpret_cast<const char*>(check.data()), check.size());
  uint64_t count = entries.size();
  for (size_t i = 0; i < kCountBytes; ++i) out.push_back(static_cast<char>(count >> (8 * i)));
  for (const chain::SignatureCacheKey& key : entries)
    out.append(reinterpret_cast<const char*>(key.data()), key.size());
  const chain::Hash32 digest = sha256_of(out);
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return out;
}

std::optional<std::vector<chain::SignatureCacheKey>> decode_signature_cache(
    std::string_view bytes, const chain::SignatureCacheSalt& salt, size_t max_entries) {
  const auto entries = checked_entries(bytes, salt, max_entries);
  if (!entries) return std::nullopt;
  return std::vector<chain::SignatureCacheKey>(entries->begin(), entries->end());
}

std::string encode_signature_cache_salt(const chain::SignatureCacheSalt& salt) {
  return hex_encode(salt.data(), salt.size()) + "\n";
}

std::optional<chain::SignatureCacheSalt> decode_signature_cache_salt(std::string_view bytes) {
  if (bytes.size() != kSaltFileBytes || bytes.back() != '\n') return std::nullopt;
  chain::SignatureCacheSalt salt{};
  for (size_t i = 0; i < salt.size(); ++i) {
    const int high = hex_digit_value(static_cast<unsigned char>(bytes[2 * i]));
    const int low = hex_digit_value(static_cast<unsigned char>(bytes[2 * i + 1]));
    // The writer's form only: one salt has one text.
    if (high < 0 || low < 0 || (bytes[2 * i] >= 'A' && bytes[2 * i] <= 'F') ||
        (bytes[2 * i + 1] >= 'A' && bytes[2 * i + 1] <= 'F'))
      return std::nullopt;
    salt[i] = static_cast<uint8_t>(high * 16 + low);
  }
  return salt;
}

void load_signature_cache(
    const DataDirPaths& paths,
    const std::function<void(const std::shared_ptr<chain::SignatureCache>&)>& salted) {
  ProcessFiles& files = process_files();
  std::lock_guard lock(files.mutex);
  DirectoryState& state = files.by_data_dir[paths.data_dir.string()];
  if (state.loaded) return;
  state.loaded = true;
  const std::optional<chain::SignatureCacheSalt> salt = read_salt(paths);
  if (!salt) return;
  // Without a cache of this directory yet, none is made under a random salt only to be
  // replaced: the random source's first use costs more than the whole file's entries.
  std::shared_ptr<chain::SignatureCache> current = chain::existing_signature_cache(paths.data_dir);
  if (current != nullptr && current->salt() == *salt) {
    if (salted) salted(current);
    insert_entries_from_file(paths, *current);
    return;
  }
  // What this process learnt under its own salt so far is dropped: no file could hold it.
  chain::install_signature_cache(paths.data_dir, cache_from_files(paths, *salt, salted));
}

void save_signature_cache(const DataDirPaths& paths) {
  ProcessFiles& files = process_files();
  std::lock_guard lock(files.mutex);
  DirectoryState& state = files.by_data_dir[paths.data_dir.string()];
  // Nothing learnt and nothing written before: no salt and no empty file yet. A new node's
  // first commit, its genesis, otherwise made a salt from the random source and flushed two
  // files and the directory twice before the node could start, for a file of no entries.
  if (const std::shared_ptr<chain::SignatureCache> existing =
          chain::existing_signature_cache(paths.data_dir);
      existing == nullptr || existing->size() == 0) {
    Result<bool> there = platform::path_exists(platform::file_ops(), paths.signature_cache);
    if (there.ok() && !*there) return;
  }
  std::shared_ptr<chain::SignatureCache> cache = chain::signature_cache_for(paths.data_dir);
  if (state.written.lock() == cache && state.written_insertions == cache->insertions()) return;

  const std::optional<chain::SignatureCacheSalt> salt = read_salt(paths);
  if (salt && *salt != cache->salt()) {
    // Another process gave the directory its salt first: take it, with its entries.
    chain::install_signature_cache(paths.data_dir, cache_from_files(paths, *salt));
    state.loaded = true;
    state.written.reset();
    return;
  }
  if (!salt) {
    AtomicWriteOptions options;
    options.mode = platform::kOwnerOnlyFileMode;
    options.always_flush = true;
    options.fallback_name = "orv-sigcache-salt";
    if (!write_file_atomic(paths.signature_cache_salt, options,
                           encode_signature_cache_salt(cache->salt()))
             .ok())
      return;
  }
  const uint64_t insertions = cache->insertions();
  const std::string bytes = encode_signature_cache(cache->salt(), cache->entries());
  AtomicWriteOptions options;
  options.mode = platform::kOwnerOnlyFileMode;
  // Not flushed: a file lost or torn in a crash only costs the next replay its time.
  options.flush_limit = 0;
  options.fallback_name = "orv-sigcache";
  if (!write_file_atomic(paths.signature_cache, options, bytes).ok()) return;
  state.loaded = true;
  state.written = cache;
  state.written_insertions = insertions;
}

void forget_signature_cache(const DataDirPaths& paths) {
  ProcessFiles& files = process_files();
  std::lock_guard lock(files.mutex);
  files.by_data_dir.erase(paths.data_dir.string());
  chain::install_signature_cache(paths.data_dir, nullptr);
}

}  // namespace orv::storage
