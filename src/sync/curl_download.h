#pragma once
// The one download primitive of the official snapshot files: a child `curl` (found on PATH)
// writes the body into a fresh file in the user's temporary directory, which is read back
// whole and removed on every way out. The call is bounded by its budget and the thread's
// operation context: when either runs out or a cancel token is set, curl is killed and reaped
// before the call returns.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "storage/data_dir.h"
#include "util/result.h"

namespace orv::sync {

// Largest body taken. The biggest official file is the full snapshot, a whole persisted
// chain, which is the same document as the legacy chain file the node reads whole up to
// kMaxChainJsonBytes (16 GiB); a larger body cannot be a chain this node could hold.
inline constexpr uint64_t kMaxDownloadBytes = storage::kMaxChainJsonBytes;
// How often the child is looked at.
inline constexpr auto kCurlPollInterval = std::chrono::milliseconds(20);

// The label as it appears in the temporary file name: ASCII letters, digits and "-" only.
std::string download_file_label(std::string_view label);

// The arguments curl gets: fail on an HTTP error, follow redirects over HTTPS only, the size
// cap, the connect limit min(R, 5000) ms and the total limit R ms written as seconds with
// three decimals ("7.250"), the output file and the URL.
std::vector<std::string> curl_arguments(std::string_view url, uint64_t remaining_ms,
                                        const std::filesystem::path& output);

// The body of `url`, fetched within `budget_ms`. Failures: the context's own error ("operation
// deadline expired", "mining operation cancelled"), "failed to start curl for {url}",
// "snapshot download failed from {url} with status exit code: N" and
// "failed reading downloaded http body from {url}".
Result<std::string> curl_download(std::string_view url, uint64_t budget_ms, std::string_view label);

}  // namespace orv::sync
