#pragma once
// Downloads of the updater through the `curl` program, started with an argument vector: HTTPS
// only (also after redirects), TLS 1.2 or later, at most five redirects, bounded in time and
// size, three attempts, and, when asked, the address after redirects held to one origin.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace orv::desktop::updater {

// curl's arguments for one attempt, in order.
std::vector<std::string> updater_curl_arguments(std::string_view url, const std::filesystem::path& output,
                                                uint64_t max_time_secs, uint64_t max_bytes);

// Fetches `url` into `output`. On failure no output file is left behind; the error is
// "Update download failed after 3 bounded attempts: " and the three attempts' reasons.
Status download_with_curl(std::string_view url, const std::filesystem::path& output, uint64_t max_time_secs,
                          uint64_t max_bytes, const std::optional<std::string>& expected_origin);

}  // namespace orv::desktop::updater
