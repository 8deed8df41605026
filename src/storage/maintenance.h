#pragma once
// Post-commit maintenance of one data directory: refresh "chain-status.json", remove state
// files and journals that neither pointer names, and start the legacy export. In a node it
// runs on one background "orv-post-commit" worker per engine directory, joined at exit.
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "storage/legacy_export.h"
#include "util/result.h"

namespace orv::storage {

using MaintenanceJob = StorageJob;

// The newest files of each kind are never candidates; a pass examines a bounded number.
inline constexpr size_t kKeptStateFiles = 4;
inline constexpr size_t kKeptBlockJournals = 3;
inline constexpr size_t kMaxRemovalCandidates = 8;

// One worker per engine directory: `running` holds the directories with a worker, `rerun`
// those committed to again while it was busy. Guard both with `mutex`; a holder that fails
// half-way sets `poisoned`.
struct MaintenanceRegistry {
  std::mutex mutex;
  bool poisoned = false;
  std::set<std::filesystem::path> running;
  std::set<std::filesystem::path> rerun;
};
MaintenanceRegistry& maintenance_registry();

// Paths of the entries of `dir` whose names start with `prefix` and end with `suffix`, newest
// modification first, without the `keep` newest. The error is that of opening `dir`.
Result<std::vector<std::filesystem::path>> list_stale_storage_files(
    const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix,
    size_t keep);

// One pass: status refresh (failures only warned about), then the clean-up under the storage
// mutex (tried once) and the writer lock. Never changes a pointer or a file one names.
Status run_storage_maintenance_pass(const MaintenanceJob& job);

// Body of "orv-post-commit": passes until no re-run is pending, each followed by the export
// decision.
void run_post_commit_worker(MaintenanceJob job);

}  // namespace orv::storage
