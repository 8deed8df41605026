#pragma once
// The one download primitive of the official snapshot files: a child `curl` (found on PATH)
// writes the body into a fresh file that only this user may read, which the caller reads from
// there; the file is removed on every way out. The call is bounded by its budget and the
// thread's operation context: when either runs out or a cancel token is set, curl is killed
// and reaped before the call returns.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_ops.h"
#include "storage/data_dir.h"
#include "util/result.h"

namespace orv::sync {

// Largest body taken. The biggest official file is the full snapshot, a whole persisted
// chain, which is the same document as the legacy chain file the node reads up to
// kMaxChainJsonBytes (16 GiB); a larger body cannot be a chain this node could hold.
inline constexpr uint64_t kMaxDownloadBytes = storage::kMaxChainJsonBytes;
// Largest tip record taken. Its five members take a few hundred bytes; the rest leaves room
// for white space and members a later publisher adds.
inline constexpr uint64_t kMaxOfficialTipBytes = 16 * 1024;
// How often the child is looked at.
inline constexpr auto kCurlPollInterval = std::chrono::milliseconds(20);

// The label as it appears in the temporary file name: ASCII letters, digits and "-" only.
std::string download_file_label(std::string_view label);

// The arguments curl gets: fail on an HTTP error, follow redirects over HTTPS only, the size
// cap `max_bytes`, the connect limit min(R, 5000) ms and the total limit R ms written as
// seconds with three decimals ("7.250"), the output file and the URL.
std::vector<std::string> curl_arguments(std::string_view url, uint64_t remaining_ms,
                                        uint64_t max_bytes, const std::filesystem::path& output);

// A downloaded body in its file "orv-{label}-{pid}-{random}.json" (mode 0600), removed when
// the object goes.
class DownloadedFile {
 public:
  DownloadedFile(std::filesystem::path path, std::string url, uint64_t max_bytes);
  DownloadedFile(DownloadedFile&& other) noexcept;
  DownloadedFile& operator=(DownloadedFile&&) = delete;
  DownloadedFile(const DownloadedFile&) = delete;
  ~DownloadedFile();

  const std::filesystem::path& path() const { return path_; }
  const std::string& url() const { return url_; }
  // The body from its first byte, for reading in pieces.
  Result<platform::FileHandle> open() const;
  // The body whole: for small files only.
  Result<std::string> read_all() const;
  // Lowercase hexadecimal SHA-256 of the body, read in pieces.
  Result<std::string> sha256_hex() const;

 private:
  std::filesystem::path path_;
  std::string url_;
  uint64_t max_bytes_;
};

// The body of `url`, fetched within `budget_ms` into a new file in `directory`, of at most
// `max_bytes`. Failures: the context's own error ("operation deadline expired", "mining
// operation cancelled"), "failed to start curl for {url}", "snapshot download failed from
// {url} with status exit code: N" and "download from {url} is larger than {max} bytes".
// Files of this label that a killed process of this user left in `directory` are removed
// first.
Result<DownloadedFile> curl_download_file(std::string_view url, uint64_t budget_ms,
                                          std::string_view label,
                                          const std::filesystem::path& directory,
                                          uint64_t max_bytes);

// A small body read whole, by way of a file in the user's temporary directory. Failures as
// above, and "failed reading downloaded http body from {url}".
Result<std::string> curl_download(std::string_view url, uint64_t budget_ms, std::string_view label,
                                  uint64_t max_bytes);

// "failed reading downloaded http body from {url}" around a failed read of its file.
Error downloaded_read_error(Error cause, std::string_view url);

}  // namespace orv::sync
