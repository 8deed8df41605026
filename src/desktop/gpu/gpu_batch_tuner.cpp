/*
 * Finds the fastest GPU batch size for a device label by timing real work. A tuner starts with a
 * forced size, a size remembered by the process, or the whole ladder; the caller then alternates
 * `current_gpu_batch` and `record_gpu_batch_sample` until the latter returns a result. A ladder's
 * winner goes into a mutex-guarded cache for later tuners. `GpuDeviceTotals` separately keeps
 * saturating nonce counts under its own mutex.
 */
#include "desktop/gpu/gpu_batch_tuner.h"

#include <algorithm>
#include <limits>

namespace orv::desktop {
namespace {

// With the unmeasured warm-up this makes four full batches per size, 24 for the ladder of six.
constexpr uint8_t kSamplesPerCandidate = 3;
// Keeps the divisor above zero when a batch is timed at 0 seconds.
constexpr double kMinSampleSeconds = 0.000001;

// The order has to stay ascending, since a tie in rate goes to the earlier entry. Each size is a
// multiple of 256 and the last equals `kMaxGpuWorkItems`, so normalizing changes none of them.
const std::vector<uint64_t>& default_ladder() {
  static const std::vector<uint64_t> ladder = {524'288,   786'432,   1'048'576,
                                               1'310'720, 1'572'864, 2'097'152};
  return ladder;
}

// 1000 becomes 768. Counts below 256 stay as they are, because the cut would turn them into 0.
uint64_t cut_to_multiple_of_256(uint64_t c) { return c >= 256 ? c - c % 256 : c; }

// The tuned sizes of the process. A failed update leaves the cache poisoned: it is then seen
// as empty and stores nothing, so tuning starts over rather than trusting a torn entry.
struct TunedBatchCache {
  std::mutex mutex;
  bool poisoned = false;
  std::map<std::string, uint64_t> sizes;
};

TunedBatchCache& tuned_cache() {
  static TunedBatchCache cache;
  return cache;
}

void store_tuned_size(const std::string& label, uint64_t size) {
  TunedBatchCache& cache = tuned_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.poisoned) return;
  // Inserting a new label allocates and can throw; the exception stops here, so tuning still
  // returns its result.
  try {
    cache.sizes[label] = size;
  } catch (...) {
    cache.poisoned = true;
  }
}

}  // namespace

uint64_t normalize_work_items(uint64_t count) {
  // 0 becomes 1 and 3,000,000 becomes 2,097,152. The cap is itself a multiple of 256, so the cut
  // leaves it whole.
  return cut_to_multiple_of_256(std::min(std::max<uint64_t>(count, 1), kMaxGpuWorkItems));
}

std::vector<uint64_t> gpu_batch_candidates(uint64_t override_items) {
  if (override_items == 0) return default_ladder();
  // Not capped here; `current_gpu_batch` applies the cap when the size is used.
  return {cut_to_multiple_of_256(override_items)};
}

std::optional<uint64_t> gpu_tuned_batch_size(const std::string& label) {
  TunedBatchCache& cache = tuned_cache();
  std::lock_guard lock(cache.mutex);
  if (cache.poisoned) return std::nullopt;
  auto it = cache.sizes.find(label);
  if (it == cache.sizes.end()) return std::nullopt;
  return it->second;
}

GpuBatchTuner make_gpu_batch_tuner(const std::string& label, uint64_t override_items) {
  GpuBatchTuner tuner;
  tuner.label = label;
  // A forced size bypasses the cache in both directions: it is not looked up, and `store_in_cache`
  // stays false so that it does not reach later tuners. It is still measured, as a ladder of one.
  if (override_items != 0) {
    tuner.candidates = gpu_batch_candidates(override_items);
    tuner.selected = normalize_work_items(override_items);
    return tuner;
  }
  if (std::optional<uint64_t> cached = gpu_tuned_batch_size(label)) {
    // The candidates stay empty, so recording returns at once and `selected` is used for all
    // batches.
    tuner.selected = *cached;
    tuner.reused = true;
    return tuner;
  }
  tuner.candidates = default_ladder();
  tuner.selected = normalize_work_items(tuner.candidates.front());
  tuner.store_in_cache = true;
  return tuner;
}

uint64_t current_gpu_batch(const GpuBatchTuner& tuner) {
  if (tuner.index < tuner.candidates.size()) return normalize_work_items(tuner.candidates[tuner.index]);
  return tuner.selected;
}

std::optional<GpuTuningResult> record_gpu_batch_sample(GpuBatchTuner& tuner, uint64_t requested,
                                                       uint64_t covered, double seconds,
                                                       bool partial) {
  // Such batches change nothing, not even the warm-up flag: a size cut short on its first batch
  // still gets its warm-up later.
  if (covered == 0 || tuner.index >= tuner.candidates.size() || partial) return std::nullopt;
  // The first full batch of every size pays for its start-up and is not measured.
  if (tuner.warm_up) {
    tuner.warm_up = false;
    return std::nullopt;
  }
  if (tuner.samples < std::numeric_limits<uint8_t>::max()) ++tuner.samples;
  tuner.scanned = covered > std::numeric_limits<uint64_t>::max() - tuner.scanned
                      ? std::numeric_limits<uint64_t>::max()
                      : tuner.scanned + covered;
  tuner.seconds += std::max(seconds, kMinSampleSeconds);
  if (tuner.samples < kSamplesPerCandidate) return std::nullopt;

  // Total nonces over total time, not a mean of three rates: three batches of 1,048,576 in 0.03 s
  // together give 104,857,600 per second.
  double rate = static_cast<double>(tuner.scanned) / std::max(tuner.seconds, kMinSampleSeconds);
  // A tie keeps the earlier, smaller size.
  if (rate > tuner.best_rate) {
    tuner.best_rate = rate;
    tuner.selected = requested;
  }
  if (tuner.index < std::numeric_limits<uint64_t>::max()) ++tuner.index;
  tuner.warm_up = true;
  tuner.samples = 0;
  tuner.scanned = 0;
  tuner.seconds = 0;
  if (tuner.index < tuner.candidates.size()) return std::nullopt;

  // With the list empty `index` lies past its end, so later calls return nothing and
  // `current_gpu_batch` falls back to `selected`.
  tuner.candidates.clear();
  if (tuner.store_in_cache) store_tuned_size(tuner.label, tuner.selected);
  return GpuTuningResult{tuner.selected, tuner.best_rate};
}

uint64_t GpuDeviceTotals::total(const std::string& label) const {
  std::lock_guard lock(mutex_);
  if (poisoned_) return 0;
  auto it = totals_.find(label);
  return it == totals_.end() ? 0 : it->second;
}

uint64_t GpuDeviceTotals::add(const std::string& label, uint64_t nonces) {
  std::lock_guard lock(mutex_);
  // After a failed insert the totals are given up: `total` reads 0 and this returns just the
  // caller's own nonces.
  if (poisoned_) return nonces;
  try {
    uint64_t& total = totals_[label];
    total = nonces > std::numeric_limits<uint64_t>::max() - total
                ? std::numeric_limits<uint64_t>::max()
                : total + nonces;
    return total;
  } catch (...) {
    poisoned_ = true;
    return nonces;
  }
}

uint64_t gpu_device_total(const GpuDeviceTotals& totals, const std::string& label) {
  return totals.total(label);
}

uint64_t add_gpu_device_hashes(GpuDeviceTotals& totals, const std::string& label,
                               uint64_t nonces) {
  return totals.add(label, nonces);
}

}  // namespace orv::desktop
