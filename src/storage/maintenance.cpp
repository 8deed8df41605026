/*
 * Does the housekeeping that follows a commit: rewrites the chain status from the committed
 * pointer, then removes old state files and block journals that neither pointer names. A worker
 * repeats this pass, offering a legacy export after each one, while re-runs are asked for. The
 * process-wide registry holds the running and re-run keys, and the worker decides under its mutex
 * whether to go on or leave. A failed pass is only warned about, so it stops neither the export
 * nor that decision.
 */
#include "storage/maintenance.h"

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <climits>
#include <utility>

#include <fmt/format.h>

#include "platform/file_ops.h"
#include "records/markers.h"
#include "storage/chain_status.h"
#include "storage/commit_memory.h"
#include "storage/data_dir.h"
#include "storage/fast_storage_json.h"
#include "storage/storage_mutex.h"
#include "storage/writer_lock.h"
#include "storage/zad_reader.h"
#include "util/warning.h"

namespace orv::storage {
namespace {

// The commit that wrote the state file left its members behind; only a file this process did
// not write is read and parsed.
std::shared_ptr<const KnownStateFile> known_committed_state(const std::filesystem::path& state_path,
                                                            const DataDirPaths& paths,
                                                            const FastStoragePointer& pointer) {
  std::shared_ptr<const KnownStateFile> known = known_state_file(paths.engine_dir);
  // The remembered members stand in for the file only if name, hash and network all agree with the
  // pointer. The hash is compared with the remembered one, not computed from the file.
  if (!known || known->state_file != pointer.state_file ||
      known->sha256_hex != pointer.state_sha256 || known->head.network != pointer.network)
    return nullptr;
  // The identity check notices a file that was replaced since the commit without reading it. A
  // failed stat also gives null, so the caller tries to read the file and reports the error.
  Result<platform::FileInfo> info = platform::file_ops().stat(state_path);
  if (!info.ok() || state_file_identity(*info) != known->identity) return nullptr;
  return known;
}

Status refresh_status(const DataDirPaths& paths, const FastStoragePointer& pointer) {
  ORV_ASSIGN_OR_RETURN(auto state_path, zad_file_path(paths.engine_dir, pointer.state_file));
  if (auto known = known_committed_state(state_path, paths, pointer)) {
    return write_chain_status(paths.chain_status_json,
                              build_chain_status(paths.chain_json, pointer.journal_bytes,
                                                 known->head, known->identity.size));
  }
  auto bytes = platform::file_ops().read_file(state_path, kMaxStateFileBytes);
  if (!bytes.ok()) return Error("read " + state_path.string()).caused_by(bytes.error());
  ORV_ASSIGN_OR_RETURN(FastStorageState state, read_fast_storage_state(*bytes));
  // The shortcut above needs no such check, because known_committed_state has already compared the
  // network.
  if (state.network != pointer.network) return Error("status state network mismatch");
  const FastChainStatus status =
      build_chain_status(paths.chain_json, pointer.journal_bytes, state, bytes->size());
  return write_chain_status(paths.chain_status_json, status);
}

bool valid_utf8(const std::string& name) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  return protocols::is_valid_utf8(bytes);
}

// Both pointers read under the writer lock name the files that must stay.
Result<std::set<std::string>> referenced_files(const MaintenanceJob& job,
                                               const DataDirPaths& paths) {
  // A set, because both pointers may name the same file: a shared journal with two state files
  // gives three names.
  std::set<std::string> names;
  ORV_ASSIGN_OR_RETURN(FastStoragePointer current,
                       read_zad_pointer(paths.engine_dir, job.config, paths.current_json));
  names.insert(current.blocks_file);
  names.insert(current.state_file);
  if (platform::file_ops().stat(paths.previous_json).ok()) {
    // A previous pointer that exists but cannot be read fails the call, so clean_up removes
    // nothing while that pointer's files are unknown.
    ORV_ASSIGN_OR_RETURN(FastStoragePointer previous,
                         read_zad_pointer(paths.engine_dir, job.config, paths.previous_json));
    names.insert(previous.blocks_file);
    names.insert(previous.state_file);
  }
  return names;
}

Status clean_up(const MaintenanceJob& job, const DataDirPaths& paths) {
  // Listing takes no lock, so a pass with nothing stale never touches the mutex. The list may be
  // out of date once the locks are held, which is why the names to keep are read after them.
  ORV_ASSIGN_OR_RETURN(auto candidates,
                       list_stale_storage_files(paths.engine_dir, "state-", ".json",
                                                kKeptStateFiles));
  // Each kind is listed with its own number to keep, so many new state files cannot push out a
  // journal.
  ORV_ASSIGN_OR_RETURN(auto journals, list_stale_storage_files(paths.engine_dir, "blocks-",
                                                               ".jsonl", kKeptBlockJournals));
  candidates.insert(candidates.end(), journals.begin(), journals.end());
  if (candidates.empty()) return {};

  // Never wait behind a committing thread: its own maintenance comes next anyway.
  std::optional<StorageGuard> storage = storage_mutex().try_lock();
  // Skipping counts as success, and the stale files stay for a later pass.
  if (!storage) return {};
  // Taken after the storage mutex and held with it to the end of the function, so the pointers are
  // read and the files removed under the same locks.
  ORV_ASSIGN_OR_RETURN(ZadWriterLock writer, acquire_zad_writer_lock(paths));
  ORV_ASSIGN_OR_RETURN(std::set<std::string> keep, referenced_files(job, paths));

  platform::FileOps& ops = platform::file_ops();
  // The cap counts candidates looked at, not files removed. State files stand before journals, so
  // a long list can leave its journals for another pass.
  const size_t examined = std::min(candidates.size(), kMaxRemovalCandidates);
  for (size_t i = 0; i < examined; ++i) {
    const std::string name = candidates[i].filename().native();
    // Names still in use are passed over, as are names that are not valid UTF-8. A removal that
    // fails is ignored and the loop goes on.
    if (name.empty() || !valid_utf8(name) || keep.count(name)) continue;
    (void)ops.remove(candidates[i]);
  }
  return {};
}

// Ends the worker's registration; true when a re-run was asked for meanwhile.
bool finish_pass(const MaintenanceJob& job) {
  MaintenanceRegistry& registry = maintenance_registry();
  std::lock_guard lock(registry.mutex);
  if (registry.poisoned) {
    // Leaving the key would make every later commit think a worker still runs.
    registry.running.erase(job.engine_dir);
    // The request goes with the key; left behind, it would give a later worker a pass nobody asked
    // for.
    registry.rerun.erase(job.engine_dir);
    warn("HF130 storage maintenance registry mutex poisoned; cleared " +
         job.engine_dir.string());
    return false;
  }
  // Taking the request and giving up the key happen under one lock, so a request made under the
  // same mutex cannot fall between them. The running key stays while this worker goes on.
  if (registry.rerun.erase(job.engine_dir)) return true;
  registry.running.erase(job.engine_dir);
  return false;
}

}  // namespace

MaintenanceRegistry& maintenance_registry() {
  // Never destroyed, so a detached worker that is still running at process exit can lock it.
  static MaintenanceRegistry* registry = new MaintenanceRegistry();
  return *registry;
}

// Sorts the matching files newest first and returns those after the first `keep`. With keep 2 and
// times 50, 40, 30 and 20, the files of 30 and 20 come back, in that order.
Result<std::vector<std::filesystem::path>> list_stale_storage_files(
    const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix,
    size_t keep) {
  struct Entry {
    std::filesystem::path path;
    int64_t modified;
  };
  auto listed = platform::file_ops().list_directory(dir);
  if (!listed.ok()) return Error("read directory " + dir.string() + ": " + listed.error().full_text());
  std::vector<Entry> kept;
  for (const platform::DirectoryEntry& entry : *listed) {
    if (!entry.name.starts_with(prefix) || !entry.name.ends_with(suffix)) continue;
    // A file that cannot be examined counts as the oldest.
    kept.push_back({dir / entry.name, entry.info ? entry.info->modified_unix_nanos : INT64_MIN});
  }
  // Files with equal times stay in the order the directory listed them, which then decides which
  // of them is kept.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
  std::vector<std::filesystem::path> stale;
  // When `keep` is not below the number of matches, the loop does not run and nothing is stale.
  for (size_t i = keep; i < kept.size(); ++i) stale.push_back(std::move(kept[i].path));
  return stale;
}

Status run_storage_maintenance_pass(const MaintenanceJob& job) {
  const DataDirPaths paths = data_dir_paths(job.config.node.data_dir);
  ORV_ASSIGN_OR_RETURN(CommittedZadPointer committed,
                       read_zad_pointer_retrying(paths, job.config));
  // A status that cannot be written is only warned about, so the clean-up still runs. An
  // unreadable pointer has already ended the pass above.
  if (auto refreshed = refresh_status(paths, committed.pointer); !refreshed.ok())
    warn("HF130 detached status refresh failed: " +
         std::move(refreshed).error().context("write " + paths.chain_status_json.string()).full_text());
  return clean_up(job, paths);
}

// The job is taken by value, so the worker does not depend on the caller's copy staying alive.
void run_post_commit_worker(MaintenanceJob job) {
  do {
    if (auto pass = run_storage_maintenance_pass(job); !pass.ok())
      warn("HF130 detached storage maintenance failed; CURRENT remains committed: " +
           pass.error().full_text());
    // Offered after a failed pass too; start_legacy_export decides for itself whether one is due.
    start_legacy_export(job);
  } while (finish_pass(job));
}

}  // namespace orv::storage
