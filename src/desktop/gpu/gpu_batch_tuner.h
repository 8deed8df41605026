#pragma once
// Batch sizes of the GPU hashing threads and the per-device hash totals of a mining plan.
// Each GPU thread measures a ladder of batch sizes and keeps the fastest; the size is then
// remembered for the life of the process under the device's label.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orv::desktop {

inline constexpr uint64_t kMaxGpuWorkItems = 2'097'152;

// At least 1, at most kMaxGpuWorkItems, and from 256 up a multiple of 256.
uint64_t normalize_work_items(uint64_t count);
// The default ladder, or with an override (not 0) that one size (cut to a multiple of 256
// from 256 up).
std::vector<uint64_t> gpu_batch_candidates(uint64_t override_items);

struct GpuBatchTuner {
  std::string label;
  std::vector<uint64_t> candidates;
  uint64_t index = 0;
  uint8_t samples = 0;
  uint64_t scanned = 0;
  double seconds = 0;
  double best_rate = 0;
  uint64_t selected = 0;
  bool warm_up = true;
  bool store_in_cache = false;
  bool reused = false;
};

struct GpuTuningResult {
  uint64_t selected = 0;
  double best_rate = 0;
};

GpuBatchTuner make_gpu_batch_tuner(const std::string& label, uint64_t override_items);
// The batch size to dispatch next.
uint64_t current_gpu_batch(const GpuBatchTuner& tuner);
// Takes the batch just dispatched (`requested` items asked for, `covered` nonces done in
// `seconds`; `partial` when the nonce range's end cut it short). Gives the chosen size and
// its rate once, when the last candidate has been measured.
std::optional<GpuTuningResult> record_gpu_batch_sample(GpuBatchTuner& tuner, uint64_t requested,
                                                       uint64_t covered, double seconds,
                                                       bool partial);

// The process-wide sizes that tuning chose, by exact device label.
std::optional<uint64_t> gpu_tuned_batch_size(const std::string& label);

// Cumulative scanned nonces per device label, shared by the GPU threads of one supervisor
// run across its cycles.
struct GpuDeviceTotals {
 public:
  uint64_t total(const std::string& label) const;
  // Adds `nonces` (saturating) and gives the new total.
  uint64_t add(const std::string& label, uint64_t nonces);

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  std::map<std::string, uint64_t> totals_;
};
using SharedGpuDeviceTotals = std::shared_ptr<GpuDeviceTotals>;

uint64_t gpu_device_total(const GpuDeviceTotals& totals, const std::string& label);
uint64_t add_gpu_device_hashes(GpuDeviceTotals& totals, const std::string& label, uint64_t nonces);

}  // namespace orv::desktop
