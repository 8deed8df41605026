#pragma once
// Fetches of the official snapshot files: the tip record as evidence (fresh records only),
// and the tail and full-snapshot downloads bound to the tip record read just before them, so
// that a file of another snapshot generation is never taken for the one the tip describes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "storage/persisted_chain_record.h"
#include "sync/official/official_files.h"
#include "sync/official/official_tip.h"
#include "util/result.h"

namespace orv::sync {

// A tip record counts as evidence only while it is this fresh (seconds on the system clock).
inline constexpr uint64_t kOfficialTipMaxAgeSecs = 180;
inline constexpr uint64_t kOfficialTipMaxFutureSecs = 120;

// The network's official tip within `budget_ms` (an OfficialTipFetcher): nothing when no
// acceptable record came in time; an error only when a downloaded record is not valid JSON of
// the record ("invalid official tip json from {url}").
Result<std::optional<OfficialTip>> fetch_official_tip(std::string_view network, uint64_t budget_ms);

// The full snapshot at `url`, whose SHA-256 (checked before it is parsed), network, height and
// tip hash are those of the tip record fetched in the same attempt. Two attempts at most. The
// body goes to an owner-only file in `download_dir` (the data directory: a system temporary
// directory may live in memory) and is read from there in pieces; the tip record is capped
// at kMaxOfficialTipBytes.
Result<storage::PersistedChainState> fetch_bound_snapshot(std::string_view network,
                                                          std::string_view url, uint64_t budget_ms,
                                                          const std::filesystem::path& download_dir);

// The tail at `url`, whose network, tip height and tip hash are the tip record's of the same
// attempt. Two attempts at most; downloaded as the full snapshot is.
Result<OfficialTailSnapshot> fetch_bound_tail(std::string_view network, std::string_view url,
                                              uint64_t budget_ms,
                                              const std::filesystem::path& download_dir);

// Gives a failed rebuild of the snapshot from `url` the context
// "snapshot failed consensus repair from {url}".
template <typename T>
Result<T> wrap_snapshot_repair_error(Result<T> rebuilt, std::string_view url) {
  return std::move(rebuilt).with_context(
      [&] { return fmt::format("snapshot failed consensus repair from {}", url); });
}

// Whole milliseconds left under the thread's operation context; 0 when its deadline passed or
// a cancel token is set.
uint64_t context_remaining_ms();

}  // namespace orv::sync
