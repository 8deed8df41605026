/*
 * Holds the process's one counter object and records load and commit durations in it. Last and
 * largest are updated separately, so a reader may briefly see them disagree.
 */
#include "storage/storage_counters.h"

namespace orv::storage {
namespace {

void record_duration(std::atomic<uint64_t>& last, std::atomic<uint64_t>& largest, uint64_t ms) {
  last.store(ms, std::memory_order_relaxed);
  uint64_t seen = largest.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so a larger value from another thread ends the loop.
  while (seen < ms && !largest.compare_exchange_weak(seen, ms, std::memory_order_relaxed)) {
  }
}

}  // namespace

StorageCounters& storage_counters() {
  static StorageCounters counters;
  return counters;
}

void record_load_duration_ms(uint64_t ms) {
  auto& c = storage_counters();
  record_duration(c.last_load_ms, c.max_load_ms, ms);
}

void record_commit_duration_ms(uint64_t ms) {
  auto& c = storage_counters();
  record_duration(c.last_commit_ms, c.max_commit_ms, ms);
}

}  // namespace orv::storage
