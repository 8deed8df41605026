#include "storage/commit.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "chain/difficulty.h"
#include "chain/records_json.h"
#include "chain/validation.h"
#include "platform/file_ops.h"
#include "records/hashing.h"
#include "storage/atomic_file.h"
#include "storage/commit_memory.h"
#include "storage/fast_storage_json.h"
#include "storage/legacy_export.h"
#include "storage/live_registry.h"
#include "storage/maintenance_schedule.h"
#include "storage/replayed_chains.h"
#include "storage/signature_cache_file.h"
#include "storage/storage_counters.h"
#include "storage/storage_mutex.h"
#include "storage/unnamed_engine_files.h"
#include "storage/writer_lock.h"
#include "storage/zad_files.h"
#include "storage/zad_reader.h"
#include "util/clock.h"
#include "util/operation_context.h"
#include "util/text.h"
#include "util/warning.h"

namespace orv::storage {
namespace {

using SteadyClock = std::chrono::steady_clock;

uint64_t elapsed_ms(SteadyClock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

uint64_t saturating_increment(uint64_t n) { return n == UINT64_MAX ? n : n + 1; }

// Contexts that name the file a failed step was about: "No space left on device" alone does
// not tell an operator which disk filled up.
auto writing(const std::filesystem::path& path) {
  return [&path] { return fmt::format("write {}", path.string()); };
}
auto flushing(const std::filesystem::path& path) {
  return [&path] { return fmt::format("flush {}", path.string()); };
}

// The number of a data directory's first generation: the clock in nanoseconds, never 0.
uint64_t first_generation_number() {
  int64_t nanos = wall_clock()->now_unix_nanos();
  return nanos > 0 ? static_cast<uint64_t>(nanos) : 1;
}

bool is_regular_path(const std::filesystem::path& path) {
  return platform::is_regular_file(platform::file_ops(), path);
}

uint64_t now_unix_secs() {
  return static_cast<uint64_t>(std::max<int64_t>(0, wall_clock()->now_unix_secs()));
}

std::string hash_text(const chain::Hash32& hash) {
  return chain::hash32_to_hex(hash);
}

// Total work as a number: computed from blocks, or read back from a pointer's text.
Result<chain::BigUint> parse_work_text(const std::string& hex, const char* what);

Result<chain::BigUint> candidate_total_work(const chain::ChainState& candidate) {
  Result<chain::BigUint> work = remembered_chain_work(candidate);
  if (!work.ok()) return Error("parse candidate total work").caused_by(work.error());
  return work;
}

// The work text is base 16 of any length; an odd digit count is padded, not refused.
Result<chain::BigUint> parse_work_text(const std::string& hex, const char* what) {
  std::string even = hex.size() % 2 ? "0" + hex : hex;
  Result<std::vector<uint8_t>> bytes = hex_decode(even);
  if (hex.empty() || !bytes.ok()) {
    Error error(what);
    return hex.empty() ? error : std::move(error).caused_by(bytes.error());
  }
  return chain::BigUint::from_be_bytes(*bytes);
}

std::string format_total_work_hex(const chain::BigUint& work) { return work.to_hex(); }

// Records that "chain.json" already holds the migrated chain, so that no export repeats it.
Status record_migrated_legacy_export(const DataDirPaths& paths, const chain::ChainState& chain,
                                     const std::string& network) {
  LegacyExportStatus status;
  status.network = network;
  status.height = chain_tip_height(chain);
  status.tip_hash = chain_tip_hash(chain);
  status.exported_at_unix = now_unix_secs();
  return write_legacy_export_status(paths.legacy_export_status_json, status);
}

// Gives PREVIOUS.json the file CURRENT.json is, when that is the one this process wrote and
// flushed and it holds `bytes`: its content is on disk already, so only the new name remains
// to be made durable. False, with nothing changed, in every other case.
bool link_current_as_previous(const DataDirPaths& paths, std::string_view bytes) {
  const std::optional<KnownPointerFile> known = known_current_pointer(paths.engine_dir);
  if (!known || known->bytes != bytes) return false;
  platform::FileOps& ops = platform::file_ops();
  const std::string name = replacement_name_part(paths.previous_json);
  // What a killed writer left, as the atomic writer sweeps it.
  remove_stale_temporaries(paths.previous_json, name);
  const auto link = temporary_path_for(paths.previous_json, name, replacement_stamp());
  Result<bool> linked = ops.hard_link(paths.current_json, link);
  if (!linked.ok() || !*linked) return false;
  // The link names whatever CURRENT.json was by then: it must still be the flushed file.
  Result<platform::FileInfo> info = ops.stat(link);
  if (info.ok() && state_file_identity(*info) == known->identity &&
      ops.rename(link, paths.previous_json).ok())
    return true;
  (void)ops.remove(link);
  return false;
}

// The state file (and a new journal) are in place but their directory is not yet flushed.
// PREVIOUS first: a crash before CURRENT leaves both naming the old commit. One directory
// flush then makes those names durable before CURRENT.json can name the new state.
Status install_previous(const DataDirPaths& paths,
                        const std::optional<FastStoragePointer>& previous) {
  if (previous) {
    const std::string bytes = serialize_fast_storage_pointer(*previous);
    if (!link_current_as_previous(paths, bytes))
      ORV_TRY(write_zad_pointer_file(paths.previous_json, bytes, true)
                  .with_context(writing(paths.previous_json)));
  }
  // Best effort, as for every engine file: without it the names may not survive a power loss,
  // but each file is whole.
  (void)platform::file_ops().sync_dir(paths.engine_dir);
  return {};
}

Result<FastStoragePointer> install_pointers(const DataDirPaths& paths,
                                            const std::optional<FastStoragePointer>& previous,
                                            FastStoragePointer pointer) {
  ORV_TRY(install_previous(paths, previous));
  std::string bytes = serialize_fast_storage_pointer(pointer);
  ORV_ASSIGN_OR_RETURN(StateFileIdentity identity,
                       write_zad_pointer_file(paths.current_json, bytes, false));
  remember_current_pointer(paths.engine_dir, KnownPointerFile{identity, std::move(bytes)});
  return pointer;
}

// CURRENT.json's replacement, written but not yet flushed, with the identity it has.
struct PendingPointerFile {
  PendingReplacement file;
  StateFileIdentity identity;
};

Result<PendingPointerFile> prepare_pointer_file(const std::filesystem::path& path,
                                                std::string_view bytes) {
  StateFileIdentity identity;
  ORV_ASSIGN_OR_RETURN(PendingReplacement file,
                       prepare_replacement(path, AtomicWriteOptions{},
                                           [&](platform::FileHandle& out) -> Result<uint64_t> {
    ORV_TRY(out.write(bytes));
    ORV_ASSIGN_OR_RETURN(platform::FileInfo info, out.stat());
    identity = state_file_identity(info);
    return static_cast<uint64_t>(bytes.size());
  }));
  return PendingPointerFile{std::move(file), identity};
}

// The journal with the new blocks written after its committed prefix, open and not yet
// flushed: its flush joins the state file's.
struct PendingJournalAppend {
  platform::FileHandle file;
  std::filesystem::path path;
  uint64_t committed_bytes = 0;
  uint64_t size = 0;
};

// The lines of a run written to a journal ahead of the commit that names them
// (write_journal_ahead()): past the committed prefix, where no pointer names them, as an
// interrupted append leaves its lines. One at a time in the process.
struct JournalWrittenAhead {
  std::filesystem::path path;
  uint64_t committed_bytes = 0;
  // The journal once they were written: any later write or cut changes its size or its
  // change time, and a file put in its place has another identity.
  FileStamp written;
  // The blocks they are the lines of. The copies share their transactions with the chain
  // committed later, so that comparing the two (a shared list equals itself at once) mostly
  // compares the lists' addresses.
  std::vector<chain::Block> blocks;
};

struct WrittenAheadSlot {
  std::mutex mutex;
  std::optional<JournalWrittenAhead> ahead;  // guarded by mutex
};

WrittenAheadSlot& written_ahead_slot() {
  static auto* slot = new WrittenAheadSlot;
  return *slot;
}

std::optional<JournalWrittenAhead> take_written_ahead() {
  WrittenAheadSlot& slot = written_ahead_slot();
  std::lock_guard lock(slot.mutex);
  return std::exchange(slot.ahead, std::nullopt);
}

// An append to `path` cuts off whatever was written past its committed prefix.
void forget_written_ahead(const std::filesystem::path& path) {
  WrittenAheadSlot& slot = written_ahead_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.ahead && slot.ahead->path == path) slot.ahead.reset();
}

Result<PendingJournalAppend> write_journal_append(const std::filesystem::path& path,
                                                  uint64_t committed_bytes,
                                                  std::span<const chain::Block> blocks) {
  forget_written_ahead(path);
  platform::FileOps& ops = platform::file_ops();
  ORV_ASSIGN_OR_RETURN(int fd, ops.open_append(path).with_context([&] {
    return fmt::format("open {}", path.string());
  }));
  PendingJournalAppend pending{platform::FileHandle(ops, fd), path, committed_bytes, 0};
  ORV_ASSIGN_OR_RETURN(platform::FileInfo info, pending.file.stat().with_context(writing(path)));
  if (info.size < committed_bytes) {
    return Error(fmt::format(
        "Zori Rorev Avuroz journal shortened below committed prefix: {} < {}", info.size,
        committed_bytes));
  }
  // A longer file holds the tail of an interrupted append, which no commit names; appends
  // land at the end, so after the cut the new lines follow the committed prefix.
  if (info.size > committed_bytes)
    ORV_TRY(pending.file.truncate(committed_bytes).with_context(writing(path)));
  ORV_TRY(write_journal_lines(pending.file, blocks).with_context(writing(path)));
  ORV_ASSIGN_OR_RETURN(platform::FileInfo written, pending.file.stat().with_context(writing(path)));
  pending.size = written.size;
  return pending;
}

// The journal `committed` names, with the candidate's blocks above the committed tip written
// after its committed prefix (the candidate extends that tip).
Result<PendingJournalAppend> append_above_committed(const DataDirPaths& paths,
                                                    const FastStoragePointer& committed,
                                                    const chain::ChainState& chain) {
  ORV_ASSIGN_OR_RETURN(std::filesystem::path journal,
                       zad_file_path(paths.engine_dir, committed.blocks_file));
  const auto& blocks = *chain.blocks;
  std::span<const chain::Block> added(blocks.data() + committed.committed_height + 1,
                                      blocks.size() - committed.committed_height - 1);
  // Taken whether it fits or not: the append below cuts it off otherwise.
  std::optional<JournalWrittenAhead> ahead = take_written_ahead();
  if (ahead && !added.empty() && ahead->path == journal &&
      ahead->committed_bytes == committed.journal_bytes &&
      std::ranges::equal(ahead->blocks, added)) {
    platform::FileOps& ops = platform::file_ops();
    Result<int> fd = ops.open_append(journal);
    if (fd.ok()) {
      PendingJournalAppend pending{platform::FileHandle(ops, *fd), journal,
                                   committed.journal_bytes, 0};
      Result<platform::FileInfo> info = pending.file.stat();
      if (info.ok() && file_stamp(*info) == ahead->written) {
        pending.size = info->size;
        storage_counters().journal_appends_written_ahead.fetch_add(1);
        return pending;
      }
    }
  }
  return write_journal_append(journal, committed.journal_bytes, added);
}

void count_journal_append(const PendingJournalAppend& append) {
  storage_counters().process_bytes_written.fetch_add(append.size - append.committed_bytes);
}

// Whether the committed state a commit builds on is proved; asked before the commit replaces
// any file, so that the proof can run while the new state is written.
using PreviousProof = std::function<bool()>;

// The text of a commit stopped because its committed state was not proved: the caller that
// gave the proof starts the commit again on the path that reads the state whole.
constexpr const char* kPreviousNotProved = "committed Zori Rorev Avuroz state not proved";

// State files that neither pointer names, removed as soon as CURRENT.json names the new one:
// every commit writes a whole state, and between blocks a commit may follow a commit within a
// second, so waiting for maintenance lets them pile up by the hundred. The writer lock is
// held, so no commit can be about to name one of them; a reader that opened one keeps it
// (an open file outlives its name), and one that read an older pointer but has not opened
// its state yet reads the pointers again, as it does after maintenance removed a file.
void remove_superseded_state_files(const DataDirPaths& paths, const std::string& current,
                                   const std::optional<FastStoragePointer>& previous) {
  platform::FileOps& ops = platform::file_ops();
  Result<std::vector<platform::DirectoryEntry>> listed = ops.list_directory(paths.engine_dir);
  if (!listed.ok()) return;
  for (const platform::DirectoryEntry& entry : *listed) {
    const std::string& name = entry.name;
    if (!name.starts_with("state-") || !name.ends_with(".json") || name == current) continue;
    if (previous && name == previous->state_file) continue;
    // Best effort: maintenance removes what stays.
    (void)ops.remove(paths.engine_dir / name);
  }
}

// Writes the state file of `chain` and installs the pointers naming it. Each flush the order
// needs stays, but flushes that need not wait for each other run together: the journal's
// unflushed append (when given) while the state is produced, CURRENT.json's replacement
// while the directory makes the state file's and PREVIOUS.json's names durable.
Result<FastStoragePointer> write_commit_of_chain(
    const DataDirPaths& paths, const std::optional<FastStoragePointer>& previous,
    const std::string& blocks_file, const chain::ChainState& chain, uint64_t generation,
    uint64_t revision, uint64_t journal_bytes, PendingJournalAppend* journal,
    const PreviousProof& previous_proved = {}) {
  std::optional<BackgroundSync> journal_sync;
  if (journal) journal_sync.emplace([file = &journal->file] { return file->sync(); });
  // The signatures the chain was checked with, for the next process that replays it: all of
  // them were checked before the commit began, and a result holds whatever the commit comes
  // to, so the file is written beside the state instead of after the pointer. On a thread
  // of its own, what the save throws (memory for the file's bytes) would end the process:
  // the file is dropped instead, which only costs the next replay its time.
  BackgroundSync results_saved(
      [&paths] {
        try {
          save_signature_cache(paths);
        } catch (...) {
        }
        return Status{};
      },
      "orv-results-save");
  ORV_ASSIGN_OR_RETURN(chain::BigUint work, remembered_chain_work(chain));
  ORV_ASSIGN_OR_RETURN(FastStorageState head,
                       build_fast_storage_state_head(chain, generation, revision, journal_bytes,
                                                     work.to_hex()));
  const std::string state_name = zad_state_file_name(generation, revision);
  ORV_ASSIGN_OR_RETURN(std::filesystem::path state_path, zad_file_path(paths.engine_dir, state_name));
  Result<PendingStateFile> state = [&] {
    StateCoinsLease coins(chain);
    static const chain::UtxoSet kNoCoins;
    Result<PendingStateFile> prepared =
        coins.coins() ? prepare_state_file_streaming(state_path, head, *coins.coins())
                      : prepare_state_file_streaming(state_path, head,
                                                     chain.utxos ? *chain.utxos : kNoCoins);
    return std::move(prepared).with_context(writing(state_path));
  }();
  if (!state.ok()) return std::move(state).error();
  FastStoragePointer pointer = build_fast_storage_pointer_with_hash(
      head, state->written.sha256_hex, blocks_file, now_unix_secs());
  std::string current_bytes = serialize_fast_storage_pointer(pointer);
  ORV_ASSIGN_OR_RETURN(PendingPointerFile current,
                       prepare_pointer_file(paths.current_json, current_bytes)
                           .with_context(writing(paths.current_json)));

  Status state_synced = state->file.file().sync();
  Status journal_synced = journal_sync ? journal_sync->wait() : Status{};
  ORV_TRY(std::move(state_synced).with_context(flushing(state_path)));
  ORV_TRY(std::move(journal_synced).with_context(flushing(journal ? journal->path : state_path)));
  // Nothing is in place yet: without the proof the temporaries go and the journal's append
  // stays past its committed prefix, where no pointer names it.
  if (previous_proved && !previous_proved()) return Error(kPreviousNotProved);
  if (journal) count_journal_append(*journal);
  ORV_TRY(state->file.install().with_context(writing(state_path)));
  // Counted twice, as the whole-string writer always did: once as written, once here.
  storage_counters().process_bytes_written.fetch_add(2 * state->written.bytes);
  auto known = std::make_shared<const KnownStateFile>(KnownStateFile{
      state_name, state->written.identity, state->written.sha256_hex, std::move(head)});
  remember_state_file(paths.engine_dir, known);
  {
    BackgroundSync current_sync([file = &current.file.file()] { return file->sync(); });
    Status previous_installed = install_previous(paths, previous);
    Status current_synced = current_sync.wait();
    ORV_TRY(std::move(previous_installed));
    ORV_TRY(std::move(current_synced).with_context(flushing(paths.current_json)));
  }
  ORV_TRY(current.file.install().with_context(writing(paths.current_json)));
  storage_counters().process_bytes_written.fetch_add(current_bytes.size());
  // Best effort, as write_zad_pointer_file does: CURRENT.json is whole either way.
  (void)platform::file_ops().sync_dir(paths.engine_dir);
  follow_commit(paths.engine_dir, chain, pointer, current_bytes, std::move(known));
  remember_current_pointer(paths.engine_dir,
                           KnownPointerFile{current.identity, std::move(current_bytes)});
  remove_superseded_state_files(paths, state_name, previous);
  (void)results_saved.wait();
  return pointer;
}

void count_commit(SteadyClock::time_point start) {
  storage_counters().process_commits.fetch_add(1);
  record_commit_duration_ms(elapsed_ms(start));
}

// Set on this thread when the commit under way refused its candidate: a refusal is the
// engine's answer, not a failure of the disk.
thread_local bool candidate_refused = false;

// Whether the candidate may replace the committed chain; the stale and re-anchor texts.
Status check_candidate_acceptance_texts(const config::Config& config,
                                        const chain::ChainState& candidate,
                                        const FastStoragePointer& committed,
                                        bool verified_equal_work_reanchor) {
  ORV_ASSIGN_OR_RETURN(chain::BigUint candidate_work, candidate_total_work(candidate));
  ORV_ASSIGN_OR_RETURN(chain::BigUint committed_work,
                       parse_work_text(committed.total_work_hex, "parse committed total work"));
  const uint32_t candidate_height = chain_tip_height(candidate);
  const chain::Hash32 candidate_tip = chain_tip_hash(candidate);
  const bool reanchor_case = config.network.name == "mainnet" &&
                             candidate_work == committed_work &&
                             committed.committed_height == candidate_height &&
                             committed.tip_hash != candidate_tip;
  const bool stale = candidate_work < committed_work ||
                     (candidate_work == committed_work &&
                      committed.committed_height > candidate_height) ||
                     (reanchor_case && !verified_equal_work_reanchor);
  if (stale) {
    return Error(fmt::format(
        "stale Zori Rorev Avuroz persistence rejected: candidate #{} {} work={} cannot replace "
        "committed #{} {} work={}",
        candidate_height, hash_text(candidate_tip), format_total_work_hex(candidate_work),
        committed.committed_height, hash_text(committed.tip_hash),
        format_total_work_hex(committed_work)));
  }
  if (verified_equal_work_reanchor && !reanchor_case) {
    return Error(fmt::format(
        "verified equal-work re-anchor rejected: candidate #{} {} must be a different "
        "same-height/same-work mainnet tip from committed #{} {}",
        candidate_height, hash_text(candidate_tip), committed.committed_height,
        hash_text(committed.tip_hash)));
  }
  return ok_status();
}

Status check_candidate_acceptance(const config::Config& config, const chain::ChainState& candidate,
                                  const FastStoragePointer& committed,
                                  bool verified_equal_work_reanchor) {
  Status accepted =
      check_candidate_acceptance_texts(config, candidate, committed, verified_equal_work_reanchor);
  if (!accepted.ok()) candidate_refused = true;
  return accepted;
}

// Whether the candidate holds the committed tip at the committed height, so that only the
// blocks above it need to reach the journal.
bool extends_committed_tip(const chain::ChainState& candidate, const FastStoragePointer& committed) {
  const auto& blocks = *candidate.blocks;
  return committed.committed_height < blocks.size() &&
         chain::block_header_hash(blocks[committed.committed_height].header) == committed.tip_hash;
}

// A commit on top of the state file this process last wrote, while the writer lock is held:
// that file's hash is checked on a thread of its own while the journal's append and the new
// state are written, and only a proved file lets the new one replace anything. Nullopt when
// the commit must take the path that proves the committed state first: nothing is known, or
// the proof failed (that path then gives the errors, retries and recovery it always gave).
std::optional<Result<ZadCommitSummary>> commit_over_known_state(
    const config::Config& config, const DataDirPaths& paths, const chain::ChainState& chain,
    bool verified_equal_work_reanchor) {
  const std::shared_ptr<const KnownStateFile> known = known_state_file(paths.engine_dir);
  if (!known) return std::nullopt;
  Result<FastStoragePointer> read = read_zad_pointer(paths.engine_dir, config, paths.current_json);
  if (!read.ok() || read->state_file != known->state_file) return std::nullopt;
  const FastStoragePointer& committed = *read;
  BackgroundSync proof(
      [&]() -> Status {
        Result<uint64_t> verified =
            verify_zad_state(paths.engine_dir, config.network.name, committed, known.get());
        if (!verified.ok()) return std::move(verified).error();
        return {};
      },
      "orv-verify");
  std::optional<bool> proved;
  const PreviousProof previous_proved = [&] {
    if (!proved) proved = proof.wait().ok();
    return *proved;
  };

  Status accepted =
      check_candidate_acceptance(config, chain, committed, verified_equal_work_reanchor);
  if (!accepted.ok()) {
    if (!previous_proved()) return std::nullopt;
    return Result<ZadCommitSummary>(std::move(accepted).error());
  }
  // A new generation writes a whole journal under a new name: only after the proof.
  if (!extends_committed_tip(chain, committed)) return std::nullopt;
  const std::optional<FastStoragePointer> previous = committed;
  Result<FastStoragePointer> written = [&]() -> Result<FastStoragePointer> {
    ORV_ASSIGN_OR_RETURN(PendingJournalAppend appended,
                         append_above_committed(paths, committed, chain));
    return write_commit_of_chain(paths, previous, committed.blocks_file, chain,
                                 committed.generation,
                                 saturating_increment(committed.state_revision), appended.size,
                                 &appended, previous_proved);
  }();
  if (!previous_proved()) return std::nullopt;
  if (!written.ok()) return Result<ZadCommitSummary>(std::move(written).error());
  return Result<ZadCommitSummary>(zad_commit_summary(*written));
}

struct CommitFailures {
  std::mutex mutex;
  std::map<std::string, std::string> by_data_dir;
};
CommitFailures& commit_failures() {
  static CommitFailures* failures = new CommitFailures;
  return *failures;
}

// Every commit that failed on the disk is said on standard error and kept for the node's
// status until a commit into the same directory succeeds; refusals of a candidate are neither.
template <typename T>
Result<T> note_commit_outcome(const DataDirPaths& paths, Result<T> outcome) {
  const bool refused = candidate_refused;
  candidate_refused = false;
  // Another writer at work is waited for by the caller, not a failure of the disk.
  if (!outcome.ok() && (refused || is_writer_lock_busy(outcome.error()))) return outcome;
  CommitFailures& failures = commit_failures();
  std::lock_guard lock(failures.mutex);
  if (outcome.ok()) {
    failures.by_data_dir.erase(paths.data_dir.string());
    return outcome;
  }
  const std::string text = outcome.error().full_text();
  warn("chain commit failed, nothing new is stored: " + text);
  failures.by_data_dir[paths.data_dir.string()] = text;
  return outcome;
}

// A busy lock names its file and its remedy already, and its holders wait on its exact text.
Result<ZadWriterLock> take_writer_lock(const DataDirPaths& paths) {
  Result<ZadWriterLock> lock = acquire_zad_writer_lock(paths);
  if (lock.ok() || is_writer_lock_busy(lock.error())) return lock;
  return std::move(lock).error().context(
      fmt::format("take the writer lock {}", paths.write_lock.string()));
}

// The writing steps of a commit while the writer lock is held.
Result<ZadCommitSummary> commit_locked(const config::Config& config, const DataDirPaths& paths,
                                       const chain::ChainState& chain, bool verified_equal_work_reanchor) {
  if (auto done = commit_over_known_state(config, paths, chain, verified_equal_work_reanchor))
    return *std::move(done);
  std::optional<FastStoragePointer> previous;
  uint64_t generation = 0;
  uint64_t revision = 1;
  std::string journal_name;
  uint64_t journal_bytes = 0;
  bool append = false;

  if (!zad_pointer_exists(paths)) {
    ORV_TRY(refuse_unnamed_engine_files(paths, config.network.name, chain));
    generation = first_generation_number();
  } else {
    // A state file this process wrote is proved by its hash alone; any other is read whole.
    const std::shared_ptr<const KnownStateFile> known = known_state_file(paths.engine_dir);
    ORV_ASSIGN_OR_RETURN(CommittedZadPointer loaded,
                         verify_zad_state_with_fallback(paths, config, known.get())
                             .with_context([&] {
                               return fmt::format("read the committed chain in {}",
                                                  paths.engine_dir.string());
                             }));
    if (loaded.recovered_from_previous) {
      warn(fmt::format(
          "Zori Rorev Avuroz writer recovered the last valid PREVIOUS commit at #{} ({})",
          loaded.pointer.committed_height, hash_text(loaded.pointer.tip_hash)));
    }
    ORV_TRY(check_candidate_acceptance(config, chain, loaded.pointer, verified_equal_work_reanchor));
    previous = std::move(loaded.pointer);
    if (extends_committed_tip(chain, *previous)) {
      append = true;
      generation = previous->generation;
      revision = saturating_increment(previous->state_revision);
      journal_name = previous->blocks_file;
    } else {
      generation = saturating_increment(previous->generation);
    }
  }

  std::optional<PendingJournalAppend> appended;
  if (append) {
    ORV_ASSIGN_OR_RETURN(appended, append_above_committed(paths, *previous, chain));
    journal_bytes = appended->size;
  } else {
    journal_name = zad_blocks_file_name(generation);
    ORV_ASSIGN_OR_RETURN(std::filesystem::path journal, zad_file_path(paths.engine_dir, journal_name));
    // Its name becomes durable with the state file's, before CURRENT.json names it.
    ORV_ASSIGN_OR_RETURN(journal_bytes,
                         write_blocks_journal_file(journal, *chain.blocks, true)
                             .with_context(writing(journal)));
  }

  ORV_ASSIGN_OR_RETURN(FastStoragePointer pointer,
                       write_commit_of_chain(paths, previous, journal_name, chain, generation,
                                             revision, journal_bytes,
                                             appended ? &*appended : nullptr));
  return zad_commit_summary(pointer);
}

}  // namespace

void write_journal_ahead(const config::Config& config, const chain::ChainState& base,
                         std::span<const chain::Block> run) {
  if (run.empty()) {
    (void)take_written_ahead();
    return;
  }
  if (!base.blocks || base.blocks->empty()) return;
  try {
    Result<StorageGuard> guard = lock_storage_mutex();
    if (!guard.ok()) return;
    const DataDirPaths paths = data_dir_paths(config.node.data_dir);
    if (!zad_pointer_exists(paths)) return;
    Result<ZadWriterLock> lock = take_writer_lock(paths);
    if (!lock.ok()) return;
    Result<FastStoragePointer> read =
        read_zad_pointer(paths.engine_dir, config, paths.current_json);
    if (!read.ok()) return;
    const FastStoragePointer& committed = *read;
    // Only a run on the committed tip: then its lines are what the commit of the chain it
    // makes appends, and they follow the committed prefix.
    if (base.blocks->size() != uint64_t{committed.committed_height} + 1 ||
        chain::block_header_hash(base.blocks->back().header) != committed.tip_hash ||
        run.front().header.prev_block_hash != committed.tip_hash) {
      return;
    }
    Result<std::filesystem::path> path = zad_file_path(paths.engine_dir, committed.blocks_file);
    if (!path.ok()) return;
    Result<PendingJournalAppend> pending =
        write_journal_append(*path, committed.journal_bytes, run);
    if (!pending.ok()) return;
    // The disk takes them while the run is checked; the commit's flush makes them durable.
    (void)pending->file.start_writeback();
    Result<platform::FileInfo> written = pending->file.stat();
    if (!written.ok()) return;
    JournalWrittenAhead ahead{*path, committed.journal_bytes, file_stamp(*written),
                              std::vector<chain::Block>(run.begin(), run.end())};
    WrittenAheadSlot& slot = written_ahead_slot();
    std::lock_guard slot_lock(slot.mutex);
    slot.ahead = std::move(ahead);
  } catch (...) {
    // Memory for the lines or the copies: the commit writes them as it always did.
  }
}

Result<uint64_t> append_blocks_to_journal(const std::filesystem::path& path,
                                          uint64_t committed_bytes,
                                          std::span<const chain::Block> blocks) {
  ORV_ASSIGN_OR_RETURN(PendingJournalAppend appended,
                       write_journal_append(path, committed_bytes, blocks));
  ORV_TRY(appended.file.sync());
  count_journal_append(appended);
  return appended.size;
}

Result<FastStoragePointer> write_zad_commit(const DataDirPaths& paths,
                                            const std::optional<FastStoragePointer>& previous,
                                            const std::string& blocks_file,
                                            const FastStorageState& state) {
  const std::string state_name = zad_state_file_name(state.generation, state.state_revision);
  ORV_ASSIGN_OR_RETURN(std::filesystem::path state_path, zad_file_path(paths.engine_dir, state_name));
  const std::string state_bytes = serialize_fast_storage_state(state);
  AtomicWriteOptions options;
  options.defer_directory_flush = true;
  ORV_ASSIGN_OR_RETURN(uint64_t written, write_file_atomic(state_path, options, state_bytes));
  // Counted twice, as the writer of engine files and here, like the streamed state.
  storage_counters().process_bytes_written.fetch_add(2 * written);
  FastStoragePointer pointer =
      build_fast_storage_pointer(state, state_bytes, blocks_file, now_unix_secs());
  ORV_ASSIGN_OR_RETURN(FastStoragePointer installed,
                       install_pointers(paths, previous, std::move(pointer)));
  remove_superseded_state_files(paths, state_name, previous);
  return installed;
}

Result<FastStoragePointer> write_zad_commit_of_chain(
    const DataDirPaths& paths, const std::optional<FastStoragePointer>& previous,
    const std::string& blocks_file, const chain::ChainState& chain, uint64_t generation,
    uint64_t revision, uint64_t journal_bytes) {
  return write_commit_of_chain(paths, previous, blocks_file, chain, generation, revision,
                               journal_bytes, nullptr);
}

std::optional<std::string> last_commit_failure(const DataDirPaths& paths) {
  CommitFailures& failures = commit_failures();
  std::lock_guard lock(failures.mutex);
  auto it = failures.by_data_dir.find(paths.data_dir.string());
  if (it == failures.by_data_dir.end()) return std::nullopt;
  return it->second;
}

bool zad_pointer_exists(const DataDirPaths& paths) {
  return is_regular_path(paths.current_json) || is_regular_path(paths.previous_json);
}

Result<ZadCommitSummary> commit_chain_to_zad(const config::Config& config, const DataDirPaths& paths,
                                             const chain::ChainState& chain,
                                             bool verified_equal_work_reanchor) {
  candidate_refused = false;
  return note_commit_outcome(paths, [&]() -> Result<ZadCommitSummary> {
    const auto start = SteadyClock::now();
    ORV_ASSIGN_OR_RETURN(ZadWriterLock lock, take_writer_lock(paths));
    ORV_ASSIGN_OR_RETURN(ZadCommitSummary summary,
                         commit_locked(config, paths, chain, verified_equal_work_reanchor));
    count_commit(start);
    return summary;
  }());
}

Result<std::optional<ZadCommitSummary>> commit_chain_over_identity(
    const config::Config& config, const DataDirPaths& paths, const chain::ChainState& chain,
    const ZadCommitSummary& expected) {
  candidate_refused = false;
  return note_commit_outcome(paths, [&]() -> Result<std::optional<ZadCommitSummary>> {
    const auto start = SteadyClock::now();
    ORV_ASSIGN_OR_RETURN(ZadWriterLock lock, take_writer_lock(paths));
    // Under the lock no writer can replace the pointer between this read and the commit.
    if (!zad_pointer_exists(paths)) return std::optional<ZadCommitSummary>();
    ORV_ASSIGN_OR_RETURN(CommittedZadPointer committed, read_zad_pointer_retrying(paths, config));
    if (zad_commit_summary(committed.pointer) != expected) return std::optional<ZadCommitSummary>();
    ORV_ASSIGN_OR_RETURN(ZadCommitSummary summary, commit_locked(config, paths, chain, false));
    count_commit(start);
    return std::optional<ZadCommitSummary>(std::move(summary));
  }());
}

Result<ZadCommitSummary> write_zad_full_generation(const std::string& network,
                                                   const DataDirPaths& paths,
                                                   const chain::ChainState& chain,
                                                   bool migrated_from_legacy) {
  candidate_refused = false;
  return note_commit_outcome(paths, [&]() -> Result<ZadCommitSummary> {
    const auto start = SteadyClock::now();
    ORV_ASSIGN_OR_RETURN(ZadWriterLock lock, take_writer_lock(paths));
    // With a pointer in place, unnamed files are what a killed generation left behind, not a
    // chain someone may still need.
    if (!zad_pointer_exists(paths)) ORV_TRY(refuse_unnamed_engine_files(paths, network, chain));
    const uint64_t generation = first_generation_number();
    const std::string journal_name = zad_blocks_file_name(generation);
    ORV_ASSIGN_OR_RETURN(std::filesystem::path journal, zad_file_path(paths.engine_dir, journal_name));
    ORV_ASSIGN_OR_RETURN(uint64_t journal_bytes,
                         write_blocks_journal_file(journal, *chain.blocks, true)
                             .with_context(writing(journal)));
    if (!chain.blocks || chain.blocks->empty()) return Error("chain has no blocks");
    if (migrated_from_legacy) {
      // A missing status only costs one more export of a chain "chain.json" already holds.
      (void)record_migrated_legacy_export(paths, chain, network);
    }
    ORV_ASSIGN_OR_RETURN(FastStoragePointer pointer,
                         write_zad_commit_of_chain(paths, std::nullopt, journal_name, chain,
                                                   generation, 1, journal_bytes));
    count_commit(start);
    return zad_commit_summary(pointer);
  }());
}

Result<ZadCommitSummary> remigrate_legacy_chain(const config::Config& config,
                                                const DataDirPaths& paths, const chain::ChainState& chain) {
  if (!zad_pointer_exists(paths)) {
    return write_zad_full_generation(config.network.name, paths, chain, true);
  }
  Result<OpenedChain> opened = open_fast_chain_engine(config, paths, true);
  if (!opened.ok()) {
    return Error("existing Zori Rorev Avuroz is unusable; automatic legacy re-migration is disabled")
        .caused_by(opened.error());
  }
  return opened.value().summary;
}

Status save_chain(const config::Config& config, const chain::ChainState& chain) {
  {
    ORV_ASSIGN_OR_RETURN(StorageGuard guard, lock_storage_mutex());
    const DataDirPaths paths = data_dir_paths(config.node.data_dir);
    Status created = platform::file_ops().create_directories(paths.data_dir).with_context(
        [&] { return fmt::format("create {}", paths.data_dir.string()); });
    if (!created.ok()) return note_commit_outcome(paths, std::move(created));
    ORV_TRY(check_operation_cancelled());
    if (zad_pointer_exists(paths)) {
      ORV_TRY(commit_chain_to_zad(config, paths, chain, false));
    } else {
      ORV_TRY(chain::validate_chain_from_genesis(*chain.blocks, *chain.utxos, config,
                                                 unix_time_now()));
      ORV_TRY(check_operation_cancelled());
      if (!is_regular_path(paths.chain_json)) {
        ORV_TRY(write_zad_full_generation(config.network.name, paths, chain, false));
      } else {
        ORV_TRY(remigrate_legacy_chain(config, paths, chain));
      }
    }
  }
  // Outside the storage mutex: neither may wait for another save.
  publish_live_chain(config, chain);
  schedule_storage_maintenance(config);
  return ok_status();
}

}  // namespace orv::storage
