// The Linux counterpart of per-user data protection: a key that only its owner can read.
// Written once, never replaced: replacing it would strand every secret sealed under it.

#include "wallet/seal_key_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/file_ops.h"
#include "storage/atomic_file.h"
#include "util/text.h"

namespace orv::wallet {
namespace {

// Larger files are not key files.
constexpr size_t kMaxKeyFileSize = 4096;

Error os_error(std::string what, int code) {
  return Error(std::move(what)).caused_by(platform::system_error(code));
}

Error damaged(const std::filesystem::path& path) {
  return Error(fmt::format("wallet seal key {} is damaged", path.string()));
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::system_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The key directory is made owner-only when this creates it; an existing one is left alone.
Status ensure_key_directory(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return os_error("create " + parent.string(), ec.value());
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return os_error("create " + dir.string(), errno);
  return {};
}

// Installs `temporary` as `target` unless `target` exists. True when ours went in.
Result<bool> install_if_absent(const std::filesystem::path& temporary,
                               const std::filesystem::path& target) {
  if (::link(temporary.c_str(), target.c_str()) == 0) return true;
  int code = errno;
  if (code == EEXIST) return false;
  // File systems without hard links may still rename without replacing.
  if (code == EPERM || code == EOPNOTSUPP || code == EXDEV) {
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    code = errno;
    if (code == EEXIST) return false;
  }
  return os_error("install " + target.string(), code);
}

// True when ours went in, false when another creator's was there first.
Result<bool> create_key_file(const std::filesystem::path& path) {
  ORV_TRY(ensure_key_directory(path.parent_path()));
  SealKey key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1)
    return Error("system random source failed");
  std::string text = hex_encode(key.bytes.data(), key.bytes.size()) + "\n";

  const auto temporary = storage::temporary_path_for(path, storage::replacement_name_part(path),
                                                     storage::replacement_stamp());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    OPENSSL_cleanse(text.data(), text.size());
    return os_error("create " + temporary.string(), errno);
  }
  Status written = [&]() -> Status {
    // Exactly owner read and write, whatever the umask.
    if (::fchmod(fd, 0600) != 0) return platform::system_error(errno);
    ORV_TRY(write_all(fd, text));
    if (::fsync(fd) != 0) return platform::system_error(errno);
    return {};
  }();
  OPENSSL_cleanse(text.data(), text.size());
  ::close(fd);
  if (!written.ok()) {
    ::unlink(temporary.c_str());
    return Error("write " + temporary.string()).caused_by(written.error());
  }
  auto installed = install_if_absent(temporary, path);
  ::unlink(temporary.c_str());
  if (!installed.ok()) return std::move(installed).error();
  (void)platform::file_ops().sync_dir(path.parent_path().empty() ? "." : path.parent_path());
  return *installed;
}

}  // namespace

SealKey::~SealKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }

Result<std::optional<SealKey>> read_seal_key(const std::filesystem::path& path) {
  // Not through a link at the last component, and checked on the opened file itself so that
  // it cannot be swapped between the checks and the read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<SealKey>();
    if (errno == ELOOP)
      return Error(fmt::format("wallet seal key {} is a symbolic link; refusing it", path.string()));
    return os_error("read wallet seal key " + path.string(), errno);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int code = errno;
    ::close(fd);
    return os_error("read wallet seal key " + path.string(), code);
  }
  std::string refusal;
  if (!S_ISREG(info.st_mode))
    refusal = "is not a regular file";
  else if (info.st_uid != ::geteuid())
    refusal = "is not owned by the current user";
  else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    refusal = "must be accessible by its owner only (chmod 600)";
  if (!refusal.empty()) {
    ::close(fd);
    return Error(fmt::format("wallet seal key {} {}; refusing it", path.string(), refusal));
  }
  std::string text(kMaxKeyFileSize + 1, '\0');
  size_t size = 0;
  int failure = 0;
  while (size < text.size()) {
    ssize_t n = ::read(fd, text.data() + size, text.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failure = errno;
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  ::close(fd);
  auto wipe = [&] { OPENSSL_cleanse(text.data(), text.size()); };
  if (failure != 0) {
    wipe();
    return os_error("read wallet seal key " + path.string(), failure);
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
