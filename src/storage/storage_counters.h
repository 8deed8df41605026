#pragma once
// Process-wide counters of the storage engine: never reset, only reported.

#include <atomic>
#include <cstdint>

namespace orv::storage {

struct StorageCounters {
  std::atomic<uint64_t> process_loads{0};
  // Opens that replayed the chain from genesis, and opens that took a chain this process had
  // replayed from the same commit instead.
  std::atomic<uint64_t> process_replays{0};
  std::atomic<uint64_t> process_replay_hits{0};
  std::atomic<uint64_t> process_commits{0};
  // Commits that found the journal lines of their blocks written ahead (write_journal_ahead()).
  std::atomic<uint64_t> journal_appends_written_ahead{0};
  std::atomic<uint64_t> process_bytes_read{0};
  std::atomic<uint64_t> process_bytes_written{0};
  std::atomic<uint64_t> process_legacy_exports{0};
  std::atomic<uint64_t> process_legacy_export_failures{0};
  std::atomic<uint64_t> last_load_ms{0};
  std::atomic<uint64_t> max_load_ms{0};
  std::atomic<uint64_t> last_commit_ms{0};
  std::atomic<uint64_t> max_commit_ms{0};
};

// The one instance of the process.
StorageCounters& storage_counters();

// Sets the last duration and raises the largest one when exceeded.
void record_load_duration_ms(uint64_t ms);
void record_commit_duration_ms(uint64_t ms);

}  // namespace orv::storage
