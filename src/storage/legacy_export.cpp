/*
 * Writes the committed chain state out as one JSON document and runs that export on background
 * threads. An export loads the committed state, opens the journal it names, streams both into an
 * atomically replaced file, then records height and time in a status file that later decides
 * whether another export is due. A lease file in the engine directory keeps exporting processes
 * apart. Within this process, a registry under one mutex allows one worker per engine directory
 * and remembers requests that arrive during a run or a hold. Worker tokens and a stop flag let
 * shutdown wait for the threads.
 */
#include "storage/legacy_export.h"


#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "chain/records_json.h"
#include "platform/file_ops.h"
#include "platform/thread.h"
#include "storage/atomic_file.h"
#include "storage/fast_storage_json.h"
#include "storage/persisted_chain_json.h"
#include "storage/storage_counters.h"
#include "storage/writer_lock.h"
#include "storage/zad_reader.h"
#include "util/clock.h"
#include "util/json_writer.h"
#include "util/mutex.h"
#include "util/operation_context.h"
#include "util/process_mode.h"
#include "util/warning.h"

namespace orv {

// One table serves both the writer and the reader of the status file, so renaming a member also
// changes which existing files can be read; an unreadable one makes the export due again.
template <>
struct JsonRecord<storage::LegacyExportStatus> {
  using R = storage::LegacyExportStatus;
  static constexpr std::string_view kName = "LegacyExportStatus";
  static constexpr bool kExtraElementsTrail = true;
  static constexpr std::array kFields = {
      json_field<&R::schema_version>("schema_version"), json_field<&R::network>("network"),
      json_field<&R::height>("height"), json_field<&R::tip_hash>("tip_hash"),
      json_field<&R::exported_at_unix>("exported_at_unix")};
};

}  // namespace orv

namespace orv::storage {
namespace {

// Also the spill threshold in write_export_body: a spilled text is at least this long, so
// BufferedOut writes it directly instead of copying it again.
constexpr size_t kBufferBytes = 8192;
constexpr int kJournalOpenAttempts = 4;
// Waits before the second and later attempts: five entries give six attempts, with 949 seconds of
// waiting in all if each one fails.
constexpr std::array<int, 5> kRetryWaitSecs = {1, 3, 10, 30, 905};
constexpr std::string_view kBusyLease = "legacy export is already active in another process";

uint64_t now_unix() {
  // A negative time cast to unsigned would become huge (-1 gives 18446744073709551615) and make
  // every export look old, so it counts as 0.
  const int64_t secs = wall_clock()->now_unix_secs();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// Output through an 8 KiB buffer; the first failed write sticks.
class BufferedOut {
 public:
  explicit BufferedOut(platform::FileHandle& file) : file_(file) { buffer_.reserve(kBufferBytes); }
  void append(std::string_view bytes) {
    // After a failed write all further bytes are dropped, so callers need to look only at the
    // status of the final flush.
    if (!status_.ok()) return;
    // Buffered bytes go out first to keep the order. With 8000 bytes held and 300 arriving, the
    // 8000 are written and the 300 start the next fill.
    if (buffer_.size() + bytes.size() > kBufferBytes) (void)flush();
    if (bytes.size() >= kBufferBytes) {
      if (status_.ok()) status_ = file_.write(bytes);
      return;
    }
    buffer_.append(bytes);
  }
  // Must be called after the last append: no destructor writes the remainder, so up to 8192 bytes
  // would be missing from the file.
  Status flush() {
    if (status_.ok() && !buffer_.empty()) status_ = file_.write(buffer_);
    buffer_.clear();
    return status_;
  }

 private:
  platform::FileHandle& file_;
  std::string buffer_;
  Status status_;
};

// Lines of an open file through an 8 KiB buffer.
class LineReader {
 public:
  explicit LineReader(platform::FileHandle& file) : file_(file) {}
  // Gives false at the end of the file; the line keeps its line break.
  Result<bool> next(std::string& line) {
    line.clear();
    while (true) {
      if (pos_ == len_) {
        ORV_ASSIGN_OR_RETURN(size_t n, file_.read(buffer_));
        // A last line without a line break is still handed out; the call after it reads 0 bytes
        // with nothing gathered and reports the end.
        if (n == 0) return !line.empty();
        pos_ = 0;
        len_ = n;
      }
      const char* begin = buffer_.data() + pos_;
      const void* lf = std::memchr(begin, '\n', len_ - pos_);
      // Without a line break in the buffer the whole rest is taken and the loop reads on, so a
      // line may be longer than the buffer.
      const size_t take = lf ? static_cast<const char*>(lf) - begin + 1 : len_ - pos_;
      line.append(begin, take);
      pos_ += take;
      if (lf) return true;
    }
  }

 private:
  platform::FileHandle& file_;
  std::array<char, kBufferBytes> buffer_{};
  size_t pos_ = 0;
  size_t len_ = 0;
};

void strip_line_end(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}


// The chain record's members from its own table: the network from the state, the blocks as
// the journal's committed lines, the coins and the mempool one record at a time, the text
// spilled to the file whenever it holds a buffer's worth.
Status write_export_body(BufferedOut& out, const CommittedZadState& loaded,
                         platform::FileHandle& journal) {
  // Only the network is filled in: the callback below writes the three large lists itself and
  // returns false for other members, which then come from this record.
  PersistedChainState head;
  head.network = loaded.state.network;
  std::string text;
  JsonWriter w(text);
  // Called after each record, so the pending text stays below one buffer plus the record just
  // written.
  auto spill = [&] {
    if (text.size() < kBufferBytes) return;
    out.append(text);
    text.clear();
  };
  auto stream_list = [&](JsonWriter& list, const auto& records) {
    list.begin_array();
    for (const auto& record : records) {
      write_json(list, record);
      spill();
    }
    list.end_array();
  };
  // The callback's result only says whether it wrote the member, so a journal failure is kept here
  // and returned once the record has been closed.
  Status journal_status;
  write_json_record_streaming(w, head, [&](JsonWriter& member, std::string_view name) {
    if (name == "blocks") {
      member.begin_array();
      LineReader reader(journal);
      std::string line;
      const uint64_t last = loaded.pointer.committed_height;
      // Heights start at 0 and the committed one is included, so a committed height of 2 reads
      // three lines; lines after that belong to no commit and are left out. The 64-bit index
      // cannot wrap at the highest 32-bit height.
      for (uint64_t index = 0; index <= last && journal_status.ok(); ++index) {
        Result<bool> more = reader.next(line).context("read block journal");
        if (!more.ok()) {
          journal_status = std::move(more).error();
        } else if (!*more) {
          journal_status =
              Error(fmt::format("Zori Rorev Avuroz journal ended during export at block #{}", index));
        } else {
          strip_line_end(line);
          // The line is inserted without being parsed, so each journal line must already be one
          // complete JSON value.
          member.value_raw(line);
          spill();
        }
      }
      member.end_array();
      return true;
    }
    if (name == "utxos") {
      stream_list(member, loaded.state.utxos);
      return true;
    }
    if (name == "mempool") {
      stream_list(member, loaded.state.mempool);
      return true;
    }
    return false;
  });
  ORV_TRY(journal_status);
  text += '\n';
  out.append(text);
  return out.flush();
}

}  // namespace

// The job owns a clone of the configuration because it can outlive the caller's; the engine
// directory is the key under which the registry tracks it.
StorageJob make_storage_job(const config::Config& config) {
  return StorageJob{config::clone_config(config), data_dir_paths(config.node.data_dir).engine_dir};
}

Result<ChainExportReport> export_legacy_chain_json(const config::Config& config,
                                                   const DataDirPaths& paths,
                                                   const std::filesystem::path& destination) {
  platform::FileOps& ops = platform::file_ops();
  std::optional<CommittedZadState> loaded;
  platform::FileHandle journal;
  for (int attempt = 1;; ++attempt) {
    // Each attempt loads the state anew, so the coins, the mempool and the journal that is finally
    // opened come from the same commit.
    ORV_ASSIGN_OR_RETURN(CommittedZadState state, load_zad_state_with_fallback(paths, config));
    ORV_ASSIGN_OR_RETURN(auto journal_path,
                         zad_file_path(paths.engine_dir, state.pointer.blocks_file));
    auto fd = ops.open_read(journal_path, kMaxJournalFileBytes);
    if (fd.ok()) {
      journal = platform::FileHandle(ops, *fd);
      loaded = std::move(state);
      break;
    }
    // A newer generation may have replaced the journal between the load and the open.
    if (attempt == kJournalOpenAttempts)
      return Error("open " + journal_path.string()).caused_by(fd.error());
  }

  ORV_ASSIGN_OR_RETURN(platform::FileInfo journal_info, journal.stat());
  // A longer journal is fine, since bytes past the committed prefix are not part of the commit; a
  // shorter one cannot hold all committed blocks.
  if (journal_info.size < loaded->pointer.journal_bytes)
    return Error("Zori Rorev Avuroz journal shorter than committed prefix");

  const std::filesystem::path parent = destination.parent_path();
  if (!parent.empty()) {
    ORV_TRY(ops.create_directories(parent).with_context(
        [&] { return "create directory " + parent.string(); }));
  }

  AtomicWriteOptions options;
  options.fallback_name = "chain.json";
  auto written =
      write_file_atomic(destination, options, [&](platform::FileHandle& file) -> Result<uint64_t> {
        BufferedOut out(file);
        ORV_TRY(write_export_body(out, *loaded, journal));
        // The size is taken after write_export_body has flushed, so it covers the whole document.
        ORV_ASSIGN_OR_RETURN(platform::FileInfo info, file.stat());
        return info.size;
      });
  if (!written.ok()) return std::move(written).error();

  storage_counters().process_bytes_written.fetch_add(*written);
  ChainExportReport report;
  report.tip_hash = loaded->pointer.tip_hash;
  report.bytes = *written;
  report.generation = loaded->pointer.generation;
  report.state_revision = loaded->pointer.state_revision;
  report.committed_at_unix = loaded->pointer.committed_at_unix;
  report.height = loaded->pointer.committed_height;
  report.recovered_from_previous = loaded->recovered_from_previous;
  return report;
}

Status write_legacy_export_status(const std::filesystem::path& path,
                                  const LegacyExportStatus& status) {
  std::string out;
  JsonWriter writer(out);
  write_json_record(writer, status);
  auto written = write_storage_file_atomic(path, out);
  if (!written.ok()) return std::move(written).error();
  return {};
}

Result<LegacyExportStatus> read_legacy_export_status(std::string_view bytes) {
  return read_json_document<LegacyExportStatus>(bytes);
}

// Every doubt counts as due: a missing export or status file, a failed read, undecodable contents
// or another network. Otherwise either enough blocks or enough time since the last export
// suffices.
bool legacy_export_due(const config::Config& config, const DataDirPaths& paths,
                       uint32_t committed_height, uint64_t now) {
  platform::FileOps& ops = platform::file_ops();
  if (!ops.stat(paths.chain_json).ok()) return true;
  if (!ops.stat(paths.legacy_export_status_json).ok()) return true;
  auto fd = ops.open_read(paths.legacy_export_status_json, kMaxStatusFileBytes);
  if (!fd.ok()) return true;
  platform::FileHandle file(ops, *fd);
  std::string bytes;
  std::array<char, kBufferBytes> buffer{};
  while (true) {
    auto n = file.read(buffer);
    if (!n.ok()) return true;
    if (*n == 0) break;
    bytes.append(buffer.data(), *n);
  }
  auto status = read_legacy_export_status(bytes);
  if (!status.ok() || status->network != config.network.name) return true;
  // An export ahead of the committed height counts as 0 behind: 90 against 100 would otherwise
  // wrap to a huge difference. The age below is clamped the same way.
  const uint64_t behind = committed_height > status->height ? committed_height - status->height : 0;
  if (behind >= kLegacyExportDueBlocks) return true;
  const uint64_t age = now > status->exported_at_unix ? now - status->exported_at_unix : 0;
  return age >= kLegacyExportDueSecs;
}

// `busy` separates a lease held by another exporter from a real failure; both return an error, but
// the worker reports only the latter.
Result<ChainExportReport> export_legacy_with_lease(const config::Config& config,
                                                   const DataDirPaths& paths, bool& busy) {
  busy = false;
  platform::FileOps& ops = platform::file_ops();
  ORV_TRY(ops.create_directories(paths.engine_dir).with_context(
      [&] { return "create directory " + paths.engine_dir.string(); }));
  const std::filesystem::path lease_path = paths.engine_dir / "LEGACY-EXPORT.lock";
  // Declared outside the block so that the gate is released before the long export while the lease
  // stays held until return.
  std::optional<HeldLockFile> lease;
  {
    // Decided under the gate of the engine directory, held for these few file calls only.
    ORV_ASSIGN_OR_RETURN(LockFileGate gate, enter_lock_file_gate(paths.engine_dir));
    ORV_ASSIGN_OR_RETURN(lease, create_lock_file(lease_path));
    if (!lease) {
      // Same staleness rule as the writer lock; the removal holds the old lease's flock, so a
      // live exporter's fresh lease is never taken away.
      auto stale = remove_if_stale(lease_path, gate);
      if (!stale.ok())
        return std::move(stale).error().context("remove stale legacy export lease " +
                                                lease_path.string());
      if (*stale == StaleLock::kActive) {
        busy = true;
        return Error(std::string(kBusyLease));
      }
      ORV_ASSIGN_OR_RETURN(lease, create_lock_file(lease_path));
      // Losing the lease again after the stale one was removed also counts as busy, not as a
      // failure.
      if (!lease) {
        busy = true;
        return Error(std::string(kBusyLease));
      }
    }
  }

  // The lease file goes when `lease` is dropped, on every path out.
  ORV_ASSIGN_OR_RETURN(ChainExportReport report,
                       export_legacy_chain_json(config, paths, paths.chain_json));
  // Written only after the export succeeded and still under the lease. If this write fails the
  // call fails too, although the chain file has already been replaced.
  LegacyExportStatus status;
  status.network = config.network.name;
  status.height = report.height;
  status.tip_hash = report.tip_hash;
  status.exported_at_unix = now_unix();
  ORV_TRY(write_legacy_export_status(paths.legacy_export_status_json, status));
  return report;
}

// ---- background workers ----

namespace {

// All four containers are keyed by engine directory and guarded by `mutex`.
struct ExportRegistry {
  PoisonMutex mutex{"legacy export registry"};
  std::set<std::filesystem::path> running;
  // Directories requested again while their worker was running; being a set, it folds many
  // requests into one further run.
  std::set<std::filesystem::path> rerun;
  // Catch-ups holding the export of a directory off, and the export each asked for meanwhile.
  std::map<std::filesystem::path, size_t> holds;
  std::map<std::filesystem::path, StorageJob> held;
};

ExportRegistry& export_registry() {
  // Never freed, so a worker still running while static objects are destroyed at exit can go on
  // using it.
  static ExportRegistry* registry = new ExportRegistry();
  return *registry;
}

// `active` counts live tokens. `changed` is signalled both when a token goes and when a stop is
// requested, so waiters must check their own condition again.
struct WorkerState {
  std::mutex mutex;
  std::condition_variable changed;
  size_t active = 0;
  bool stop = false;
};

WorkerState& worker_state() {
  static WorkerState* state = new WorkerState();
  return *state;
}

}  // namespace

StorageWorkerToken::StorageWorkerToken() {
  WorkerState& s = worker_state();
  std::lock_guard lock(s.mutex);
  ++s.active;
}

StorageWorkerToken::~StorageWorkerToken() {
  WorkerState& s = worker_state();
  std::lock_guard lock(s.mutex);
  --s.active;
  s.changed.notify_all();
}

// Wakes sleeping workers at once. The flag stays set until resume_storage_workers, and meanwhile
// neither a rerun nor a released hold starts a new export.
void request_storage_workers_stop() {
  WorkerState& s = worker_state();
  std::lock_guard lock(s.mutex);
  s.stop = true;
  s.changed.notify_all();
}

void resume_storage_workers() {
  WorkerState& s = worker_state();
  std::lock_guard lock(s.mutex);
  s.stop = false;
}

bool storage_workers_stop_requested() {
  if (process_stop_token().is_set()) return true;
  WorkerState& s = worker_state();
  std::lock_guard lock(s.mutex);
  return s.stop;
}

// Gives false if workers remain at the timeout. It does not ask them to stop, so without a prior
// request a worker in a retry wait can outlast it.
bool wait_for_storage_workers(std::chrono::milliseconds timeout) {
  WorkerState& s = worker_state();
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, timeout, [&] { return s.active == 0; });
}

// Gives true once the full duration has passed and false as soon as a stop is seen.
bool storage_worker_sleep(std::chrono::milliseconds duration) {
  // The process stop token notifies nobody: look at it again after every slice, so that a
  // worker in its longest retry wait never holds up the join at exit.
  const auto end = std::chrono::steady_clock::now() + duration;
  WorkerState& s = worker_state();
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (s.stop || process_stop_token().is_set()) return false;
    // Measured against the fixed end, so wake-ups caused by other workers finishing neither
    // shorten nor lengthen the wait.
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return true;
    s.changed.wait_for(lock, std::min<std::chrono::nanoseconds>(left, kStopTokenSlice));
  }
}

// Passes three checks in turn: a hold stores the request for later, an export that is not due is
// dropped, and a worker already running is marked for a rerun. Only then does a thread start.
void start_legacy_export(const StorageJob& job) {
  if (cli_process_mode()) return;
  ExportRegistry& registry = export_registry();
  {
    auto guard = registry.mutex.lock();
    if (!guard.ok()) return;
    if (registry.holds.count(job.engine_dir)) {
      // A later request replaces an earlier one, so releasing the hold starts at most one export,
      // with the newest configuration.
      registry.held.insert_or_assign(job.engine_dir,
                                     StorageJob{config::clone_config(job.config), job.engine_dir});
      return;
    }
  }
  const DataDirPaths paths = data_dir_paths(job.config.node.data_dir);
  // The pointer and status files are read with the registry unlocked, so slow disk access does not
  // block other callers.
  auto pointer = read_zad_pointer_retrying(paths, job.config);
  if (!pointer.ok()) return;
  if (!legacy_export_due(job.config, paths, pointer->pointer.committed_height, now_unix())) return;

  {
    auto guard = registry.mutex.lock();
    if (!guard.ok()) return;
    if (registry.running.count(job.engine_dir)) {
      registry.rerun.insert(job.engine_dir);
      return;
    }
    // Entered before the thread exists, so a second request cannot start another worker; a failed
    // spawn must take the entry back below.
    registry.running.insert(job.engine_dir);
  }

  // Taken before the spawn, so wait_for_storage_workers counts the worker even before its thread
  // first runs.
  auto token = std::make_shared<StorageWorkerToken>();
  auto thread = platform::spawn_background_thread(
      "orv-legacy-export", [job = StorageJob{config::clone_config(job.config), job.engine_dir},
                            token]() mutable { run_legacy_export_worker(std::move(job)); });
  if (thread.ok()) return;
  {
    auto guard = registry.mutex.lock();
    if (guard.ok()) {
      registry.running.erase(job.engine_dir);
      registry.rerun.erase(job.engine_dir);
    }
  }
  storage_counters().process_legacy_export_failures.fetch_add(1);
  warn("HF129 could not start detached legacy export worker; canonical CURRENT remains live: " +
       thread.error().full_text());
}

// The export is held off for as long as the returned handle or a copy of it lives. A null result
// means no hold was taken, and a worker already running is not stopped.
std::shared_ptr<void> hold_legacy_export(const config::Config& config) {
  std::filesystem::path dir = data_dir_paths(config.node.data_dir).engine_dir;
  ExportRegistry& registry = export_registry();
  {
    auto guard = registry.mutex.lock();
    if (!guard.ok()) return nullptr;
    ++registry.holds[dir];
  }
  return std::shared_ptr<void>(new int(0), [dir = std::move(dir)](void* held) {
    delete static_cast<int*>(held);
    ExportRegistry& registry = export_registry();
    std::optional<StorageJob> asked;
    {
      auto guard = registry.mutex.lock();
      if (!guard.ok()) return;
      auto hold = registry.holds.find(dir);
      // Holds are counted: with two of them the first release goes from 2 to 1 and returns, and
      // only the second lets the stored request go.
      if (hold == registry.holds.end() || --hold->second > 0) return;
      registry.holds.erase(hold);
      if (auto job = registry.held.find(dir); job != registry.held.end()) {
        asked = std::move(job->second);
        registry.held.erase(job);
      }
    }
    // Runs after the guard is gone because start_legacy_export locks the same mutex.
    if (asked && !storage_workers_stop_requested()) start_legacy_export(*asked);
  });
}

void run_legacy_export_worker(StorageJob job) {
  const DataDirPaths paths = data_dir_paths(job.config.node.data_dir);
  std::optional<Error> last_error;
  bool last_busy = false;
  for (size_t attempt = 0; attempt <= kRetryWaitSecs.size(); ++attempt) {
    if (attempt > 0 && !storage_worker_sleep(std::chrono::seconds(kRetryWaitSecs[attempt - 1])))
      break;  // stopping: give up quietly like a busy lease
    bool busy = false;
    auto outcome = export_legacy_with_lease(job.config, paths, busy);
    if (outcome.ok()) {
      storage_counters().process_legacy_exports.fetch_add(1);
      // Clears errors of earlier attempts, so an export that succeeds on a retry is not reported
      // as failed.
      last_error.reset();
      break;
    }
    last_error = std::move(outcome).error();
    last_busy = busy;
  }
  // Only the last attempt decides: if it found the lease busy, another exporter is at work and
  // nothing is reported.
  if (last_error && !last_busy && !storage_workers_stop_requested()) {
    storage_counters().process_legacy_export_failures.fetch_add(1);
    warn("HF129 detached legacy chain.json export failed; canonical CURRENT remains live: " +
         last_error->full_text());
  }

  ExportRegistry& registry = export_registry();
  bool again = false;
  {
    auto guard = registry.mutex.lock();
    if (!guard.ok()) return;
    // Both sets change under one lock, so a concurrent request either finds the worker running and
    // is seen here as a rerun, or finds it gone and starts its own.
    registry.running.erase(job.engine_dir);
    again = registry.rerun.erase(job.engine_dir) > 0;
  }
  // The rerun passes the due check again, so after a fresh export it usually ends there. This
  // worker's token is still alive, so the active count does not touch 0 in between.
  if (again && !storage_workers_stop_requested()) start_legacy_export(job);
}

// Knows only this process's background workers, including one waiting between retries; an exporter
// in another process shows only through the lease file.
bool legacy_export_running(const DataDirPaths& paths) {
  ExportRegistry& registry = export_registry();
  auto guard = registry.mutex.lock();
  if (!guard.ok()) return false;
  return registry.running.count(paths.engine_dir) > 0;
}

}  // namespace orv::storage
