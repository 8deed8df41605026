#include "desktop/updater/staging.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "desktop/updater/curl_fetch.h"
#include "desktop/updater/update_rules.h"
#include "platform/file_ops.h"
#include "util/text.h"

namespace orv::desktop::updater {
namespace {

constexpr size_t kHashBlockBytes = size_t{1} << 20;
constexpr uint64_t kInstallerMaxTimeSecs = 240;

uint64_t unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

}  // namespace

std::filesystem::path updater_temp_path(const std::filesystem::path& dir, std::string_view stem,
                                        std::string_view extension) {
  static std::atomic<uint64_t> counter{0};
  return dir / temp_file_name(stem, extension, platform::current_process_id(), unix_ms_now(),
                              counter.fetch_add(1));
}

Result<uint64_t> check_staged_size(const std::filesystem::path& path, std::optional<uint64_t> expected,
                                   uint64_t maximum) {
  Result<platform::FileInfo> info = platform::file_ops().stat(path);
  if (!info.ok()) return std::move(info).error().context(fmt::format("stat staged update {}", path.string()));
  const uint64_t size = info->size;
  if (size == 0 || size > maximum) return Error(fmt::format("Staged update has invalid size: {} bytes", size));
  if (expected && *expected != 0 && *expected != size) {
    return Error(fmt::format("Staged update size mismatch: got {}, expected {} bytes", size, *expected));
  }
  return size;
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  platform::FileOps& ops = platform::file_ops();
  Result<int> fd = ops.open_read(path, UINT64_MAX);
  if (!fd.ok()) return std::move(fd).error().context(fmt::format("open staged update {}", path.string()));
  platform::FileHandle file(ops, *fd);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Error("SHA-256 unavailable");
  std::vector<char> block(kHashBlockBytes);
  for (;;) {
    ORV_ASSIGN_OR_RETURN(size_t got, file.read(block));
    if (got == 0) break;
    if (EVP_DigestUpdate(ctx.get(), block.data(), got) != 1) return Error("SHA-256 failed");
  }
  unsigned char digest[32];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length != 32) return Error("SHA-256 failed");
  return hex_encode(digest, sizeof digest);
}

bool staged_file_matches(const std::filesystem::path& path, uint64_t size, std::string_view digest) {
  if (!check_staged_size(path, size, kMaxInstallerBytes).ok()) return false;
  Result<std::string> found = sha256_file_hex(path);
  return found.ok() && *found == digest;
}

Status commit_staged_file(const std::filesystem::path& temp, const std::filesystem::path& final_path,
                          uint64_t size, std::string_view digest) {
  platform::FileOps& ops = platform::file_ops();
  Result<bool> exists = platform::path_exists(ops, final_path);
  if (exists.ok() && *exists) {
    if (staged_file_matches(final_path, size, digest)) {
      (void)ops.remove(temp);
      return {};
    }
    if (Status removed = ops.remove(final_path); !removed.ok()) {
      Result<bool> still = platform::path_exists(ops, final_path);
      if (!still.ok() || *still) {
        return std::move(removed).error().context(fmt::format("remove invalid staged update {}", final_path.string()));
      }
    }
  }
  Status renamed = ops.rename(temp, final_path);
  if (renamed.ok()) {
    (void)ops.sync_dir(final_path.parent_path());
    return {};
  }
  // Another copy of the program may have committed the same file meanwhile.
  if (staged_file_matches(final_path, size, digest)) {
    (void)ops.remove(temp);
    return {};
  }
  return std::move(renamed).error().context(fmt::format("commit verified staged update {}", final_path.string()));
}

Result<uint64_t> download_and_stage_installer(const StageRequest& r) {
  std::optional<std::string> expected_origin;
  if (r.official) expected_origin = r.installer_origin;
  ORV_TRY(download_with_curl(r.url, r.temp, kInstallerMaxTimeSecs, kMaxInstallerBytes, expected_origin));
  ORV_ASSIGN_OR_RETURN(uint64_t size, check_staged_size(r.temp, r.expected_size, kMaxInstallerBytes));
  ORV_ASSIGN_OR_RETURN(std::string digest, sha256_file_hex(r.temp));
  if (digest != r.expected_digest) {
    return Error(fmt::format("Downloaded installer SHA256 mismatch: got {}, expected {}", digest, r.expected_digest));
  }
  ORV_TRY(commit_staged_file(r.temp, r.final_path, size, digest));
  return size;
}

}  // namespace orv::desktop::updater
