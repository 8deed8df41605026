#pragma once
// Staging of downloads in the updater folder: unique ".part" temporaries, size and digest
// checks, and the move of a verified file onto its final name, so that a final file is only
// ever a complete, verified one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orv::desktop::updater {

// A name in `dir` unique within and across processes (process id, time, counter).
std::filesystem::path updater_temp_path(const std::filesystem::path& dir, std::string_view stem,
                                        std::string_view extension);

// The file's size, refused when 0, above `maximum`, or other than a non-zero `expected`.
Result<uint64_t> check_staged_size(const std::filesystem::path& path, std::optional<uint64_t> expected,
                                   uint64_t maximum);
// SHA-256 of the whole file, 64 lower-case hex digits, read in 1 MiB blocks.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);
// The size and digest still match; any error counts as no.
bool staged_file_matches(const std::filesystem::path& path, uint64_t size, std::string_view digest);
// Moves the verified temporary onto `final_path` (or keeps an identical final file).
Status commit_staged_file(const std::filesystem::path& temp, const std::filesystem::path& final_path,
                          uint64_t size, std::string_view digest);

struct StageRequest {
  std::string url;
  std::filesystem::path temp;
  bool official = false;
  std::string installer_origin;
  std::optional<uint64_t> expected_size;
  std::string expected_digest;
  std::filesystem::path final_path;
};
// Downloads, checks size and digest and commits; the staged size. The caller removes the
// temporary when this fails.
Result<uint64_t> download_and_stage_installer(const StageRequest& request);

}  // namespace orv::desktop::updater
