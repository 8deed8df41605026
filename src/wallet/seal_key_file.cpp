// The Linux counterpart of per-user data protection: a key that only its owner can read.
// Written once, never replaced: replacing it would strand every secret sealed under it.

#include "wallet/seal_key_file.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cerrno>
#include <string>

#include "platform/file_ops.h"
#include "storage/atomic_file.h"
#include "util/text.h"

namespace orv::wallet {
namespace {

// Larger files are not key files.
constexpr size_t kMaxKeyFileSize = 4096;

Error damaged(const std::filesystem::path& path) {
  return Error(fmt::format("wallet seal key {} is damaged", path.string()));
}

// The key directory is made owner-only when this creates it; an existing one is left alone.
Status ensure_key_directory(platform::FileOps& ops, const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto made = ops.create_directories(parent); !made.ok())
      return Error("create " + parent.string()).caused_by(std::move(made).error());
  }
  if (auto made = ops.create_directory(dir, 0700); !made.ok())
    return Error("create " + dir.string()).caused_by(std::move(made).error());
  return {};
}

// True when ours went in, false when another creator's was there first.
Result<bool> create_key_file(const std::filesystem::path& path) {
  platform::FileOps& ops = platform::file_ops();
  ORV_TRY(ensure_key_directory(ops, path.parent_path()));
  SealKey key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1)
    return Error("system random source failed");
  std::string text = hex_encode(key.bytes.data(), key.bytes.size()) + "\n";

  const std::string name = storage::replacement_name_part(path);
  storage::remove_stale_temporaries(path, name);
  const auto temporary = storage::temporary_path_for(path, name, storage::replacement_stamp());
  // Exactly owner read and write from the first byte, whatever the umask.
  auto created = ops.create_exclusive(temporary, platform::kOwnerOnlyFileMode);
  if (!created.ok() || !created->has_value()) {
    OPENSSL_cleanse(text.data(), text.size());
    Error cause = created.ok() ? platform::system_error(EEXIST) : std::move(created).error();
    return Error("create " + temporary.string()).caused_by(std::move(cause));
  }
  platform::FileHandle file(ops, **created);
  Status written = [&]() -> Status {
    ORV_TRY(file.write(text));
    ORV_TRY(file.sync());
    return {};
  }();
  OPENSSL_cleanse(text.data(), text.size());
  file.close();
  if (!written.ok()) {
    (void)ops.remove(temporary);
    return Error("write " + temporary.string()).caused_by(written.error());
  }
  // Never replaces: a key another process installed meanwhile wins.
  auto installed = ops.link_no_replace(temporary, path);
  (void)ops.remove(temporary);
  if (!installed.ok()) return Error("install " + path.string()).caused_by(installed.error());
  (void)ops.sync_dir(path.parent_path().empty() ? "." : path.parent_path());
  return *installed;
}

}  // namespace

SealKey::~SealKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

Result<std::optional<SealKey>> read_seal_key(const std::filesystem::path& path) {
  platform::FileOps& ops = platform::file_ops();
  // Not through a link at the last component, and checked on the opened file itself so that
  // it cannot be swapped between the checks and the read.
  auto fd = ops.open_read_no_follow(path);
  if (!fd.ok()) {
    const std::string& why = fd.error().message();
    if (why == platform::system_error(ENOENT).message()) return std::optional<SealKey>();
    if (why == platform::system_error(ELOOP).message())
      return Error(fmt::format("wallet seal key {} is a symbolic link; refusing it", path.string()));
    return Error("read wallet seal key " + path.string()).caused_by(std::move(fd).error());
  }
  platform::FileHandle file(ops, *fd);
  auto info = ops.stat(*fd);
  if (!info.ok())
    return Error("read wallet seal key " + path.string()).caused_by(std::move(info).error());
  std::string refusal;
  if (info->kind != platform::FileKind::kRegular)
    refusal = "is not a regular file";
  else if (info->owner_uid != platform::current_user_id())
    refusal = "is not owned by the current user";
  else if ((info->permissions & 077) != 0)
    refusal = "must be accessible by its owner only (chmod 600)";
  if (!refusal.empty())
    return Error(fmt::format("wallet seal key {} {}; refusing it", path.string(), refusal));
  std::string text(kMaxKeyFileSize + 1, '\0');
  size_t size = 0;
  std::optional<Error> failure;
  while (size < text.size()) {
    auto n = file.read({text.data() + size, text.size() - size});
    if (!n.ok()) {
      failure = std::move(n).error();
      break;
    }
    if (*n == 0) break;
    size += *n;
  }
  file.close();
  auto wipe = [&] { OPENSSL_cleanse(text.data(), text.size()); };
  if (failure) {
    wipe();
    return Error("read wallet seal key " + path.string()).caused_by(std::move(*failure));
  }
  std::string_view digits(text.data(), size);
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r'))
    digits.remove_suffix(1);
  if (digits.size() != 64) {
    wipe();
    return damaged(path);
  }
  auto decoded = hex_decode(digits);
  wipe();
  if (!decoded.ok()) return damaged(path);
  std::optional<SealKey> key(std::in_place);
  std::copy(decoded->begin(), decoded->end(), key->bytes.begin());
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return key;
}

Result<SealKey> load_or_create_seal_key(const std::filesystem::path& path, bool* created) {
  if (created) *created = false;
  ORV_ASSIGN_OR_RETURN(std::optional<SealKey> existing, read_seal_key(path));
  if (existing) return *existing;
  ORV_ASSIGN_OR_RETURN(bool ours, create_key_file(path));
  if (created) *created = ours;
  // Read back whichever file won, ours or a concurrent creator's.
  ORV_ASSIGN_OR_RETURN(std::optional<SealKey> installed, read_seal_key(path));
  if (!installed)
    return Error(fmt::format("wallet seal key {} vanished after creation", path.string()));
  return *installed;
}

}  // namespace orv::wallet
