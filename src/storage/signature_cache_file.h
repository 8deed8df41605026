#pragma once
// The signature results of a data directory on disk: "signature-cache.bin" beside the chain
// files, its entries salted with the secret of the owner-only "signature-cache.salt". Both
// are only a cache: a file that is missing, cut short, damaged, made under another salt or
// readable by others is passed over, and the replay verifies what it does not find.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/signature_cache.h"
#include "storage/data_dir.h"

namespace orv::storage {

// The whole file for `entries` (oldest first) under `salt`: a magic, a check of the salt (a
// hash, never the salt), the count, the entries and a SHA-256 of all that comes before it.
std::string encode_signature_cache(const chain::SignatureCacheSalt& salt,
                                   const std::vector<chain::SignatureCacheKey>& entries);

// The entries of a whole, undamaged file made under `salt` holding at most `max_entries`;
// nothing for any other bytes.
std::optional<std::vector<chain::SignatureCacheKey>> decode_signature_cache(
    std::string_view bytes, const chain::SignatureCacheSalt& salt, size_t max_entries);

// The salt file's content: 64 lowercase hexadecimal digits and a newline.
std::string encode_signature_cache_salt(const chain::SignatureCacheSalt& salt);
std::optional<chain::SignatureCacheSalt> decode_signature_cache_salt(std::string_view bytes);

// Gives this process the directory's cache from its files, once: the cache the validation of
// `paths.data_dir` consults then holds the directory's salt and entries. Never fails.
// `salted`, when set, is given the cache the entries go into as soon as its salt is known,
// before they are in: it may make entries right away, and look them up once this returns.
void load_signature_cache(
    const DataDirPaths& paths,
    const std::function<void(const std::shared_ptr<chain::SignatureCache>&)>& salted = {});

// Writes the process's cache of the directory (the salt file first when there is none), for
// a commit that holds the writer lock. Skipped when nothing was learnt since the last write;
// a salt another process put in place meanwhile wins, and this cache is then dropped. Best
// effort: a failure only leaves the old files.
void save_signature_cache(const DataDirPaths& paths);

// Forgets what this process loaded or wrote for the directory, and its cache: the next load
// reads the files again, as a new process would.
void forget_signature_cache(const DataDirPaths& paths);

}  // namespace orv::storage
