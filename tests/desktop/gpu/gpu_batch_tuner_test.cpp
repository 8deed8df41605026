/*
 * Checks how batch sizes are rounded, how a tuner walks through its sizes and which one it keeps,
 * and how hash totals per device add up. The tuner is fed times worked out from a rate function,
 * so neither a device nor a clock is involved. A size found by tuning is kept under its label
 * beyond the life of the tuner, so each test uses labels of its own.
 */
#include "desktop/gpu/gpu_batch_tuner.h"

#include <gtest/gtest.h>

#include <limits>

namespace orv::desktop {
namespace {

TEST(GpuWorkItems, NormalizeAndCandidates) {
  struct Case {
    uint64_t in;
    uint64_t normalized;
    uint64_t override_candidate;
  };
  // From 256 up, sizes are rounded down to a multiple of 256: 1,000 becomes 3 * 256 = 768. Smaller
  // ones stay, except that 0 becomes 1. Normalizing also caps at 2,097,152, while the candidate of
  // an override is only rounded: 3,000,000 becomes 11,718 * 256 = 2,999,808.
  for (const Case& c : {Case{0, 1, 0}, Case{1, 1, 1}, Case{100, 100, 100}, Case{255, 255, 255},
                        Case{256, 256, 256}, Case{1'000, 768, 768}, Case{2'097'152, 2'097'152, 2'097'152},
                        Case{3'000'000, 2'097'152, 2'999'808}}) {
    EXPECT_EQ(normalize_work_items(c.in), c.normalized) << c.in;
    // Zero means no override and gives the whole ladder, which is checked after the loop.
    if (c.in != 0) {
      EXPECT_EQ(gpu_batch_candidates(c.in), std::vector<uint64_t>{c.override_candidate}) << c.in;
    }
  }
  EXPECT_EQ(gpu_batch_candidates(0),
            (std::vector<uint64_t>{524'288, 786'432, 1'048'576, 1'310'720, 1'572'864, 2'097'152}));
}

// Drives a tuner as a GPU thread does, with a device whose rate per batch size `rate` gives,
// until tuning completes; returns the sizes dispatched.
std::vector<uint64_t> tune(GpuBatchTuner& tuner, double (*rate)(uint64_t),
                           std::optional<GpuTuningResult>& done) {
  std::vector<uint64_t> sizes;
  // The limit ends the loop for a tuner that never completes; the full ladder needs 6 * 4 = 24
  // batches.
  for (int i = 0; i < 100 && !done; ++i) {
    uint64_t batch = current_gpu_batch(tuner);
    sizes.push_back(batch);
    // Passing batch / rate as the seconds makes the tuner measure just the rate the function gave.
    done = record_gpu_batch_sample(tuner, batch, batch, batch / rate(batch), false);
  }
  return sizes;
}

// The peak is the third of six sizes, so neither keeping the first nor keeping the last would
// pass.
double peak_at_one_mebi(uint64_t size) { return size == 1'048'576 ? 9e6 : 5e6; }
// A power of two, so that every measured rate comes out exactly equal.
double flat(uint64_t) { return 4'194'304.0; }

TEST(GpuBatchTuner, DefaultLadderMeasuresEachSizeAfterAWarmUpThenKeepsTheFastest) {
  const std::string label = "GPU #1 (fastest): ladder card (Vendor, 10 CU, 4.0 GB)";
  GpuBatchTuner tuner = make_gpu_batch_tuner(label, 0);
  EXPECT_FALSE(tuner.reused);
  std::optional<GpuTuningResult> done;
  std::vector<uint64_t> sizes = tune(tuner, peak_at_one_mebi, done);

  std::vector<uint64_t> expected;
  // Four batches for each size: one warm-up, then three that are measured.
  for (uint64_t size : gpu_batch_candidates(0)) expected.insert(expected.end(), 4, size);
  EXPECT_EQ(sizes, expected);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->selected, 1'048'576u);
  EXPECT_NEAR(done->best_rate, 9e6, 1.0);
  EXPECT_EQ(current_gpu_batch(tuner), 1'048'576u);
  // The result is handed out once; a sample recorded after that gives nothing.
  EXPECT_FALSE(record_gpu_batch_sample(tuner, 1'048'576, 1'048'576, 0.1, false));

  // A later thread on the same label starts with the size; the card under another number
  // does not find it.
  GpuBatchTuner again = make_gpu_batch_tuner(label, 0);
  EXPECT_TRUE(again.reused);
  EXPECT_TRUE(again.candidates.empty());
  EXPECT_EQ(current_gpu_batch(again), 1'048'576u);
  GpuBatchTuner renumbered = make_gpu_batch_tuner("GPU #2: ladder card (Vendor, 10 CU, 4.0 GB)", 0);
  EXPECT_FALSE(renumbered.reused);
  EXPECT_EQ(current_gpu_batch(renumbered), 524'288u);
}

// A later size has to be strictly faster to win, so the first of the ladder stays.
TEST(GpuBatchTuner, EqualRatesKeepTheEarlierSize) {
  GpuBatchTuner tuner = make_gpu_batch_tuner("flat card", 0);
  std::optional<GpuTuningResult> done;
  tune(tuner, flat, done);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->selected, 524'288u);
}

TEST(GpuBatchTuner, PartialAndEmptyBatchesNeitherCountNorUseTheWarmUp) {
  GpuBatchTuner tuner = make_gpu_batch_tuner("partial card", 0);
  // The last argument marks a batch that was cut short. The next call shows that a batch without
  // hashes is refused even when it is not marked.
  EXPECT_FALSE(record_gpu_batch_sample(tuner, 524'288, 1'000, 0.001, true));
  EXPECT_FALSE(record_gpu_batch_sample(tuner, 524'288, 0, 0.001, false));
  EXPECT_TRUE(tuner.warm_up);
  EXPECT_EQ(tuner.samples, 0);
  record_gpu_batch_sample(tuner, 524'288, 524'288, 0.1, false);  // the warm-up
  record_gpu_batch_sample(tuner, 524'288, 524'288, 0.1, false);
  record_gpu_batch_sample(tuner, 524'288, 100, 0.1, true);
  EXPECT_EQ(tuner.samples, 1);
  // Only the one measured batch is in the sum; the warm-up and the 100 hashes of the cut batch are
  // not.
  EXPECT_EQ(tuner.scanned, 524'288u);
}

TEST(GpuBatchTuner, AnOverrideIsMeasuredOnceAndNeverCached) {
  struct Case {
    uint64_t override_items;
    uint64_t batch;
  };
  // The candidate of an override may exceed the cap, but the batch handed out does not: 5,000,000
  // runs as 2,097,152.
  for (const Case& c : {Case{100, 100}, Case{1'000, 768}, Case{5'000'000, 2'097'152}}) {
    const std::string label = "override card " + std::to_string(c.override_items);
    GpuBatchTuner tuner = make_gpu_batch_tuner(label, c.override_items);
    std::optional<GpuTuningResult> done;
    std::vector<uint64_t> sizes = tune(tuner, flat, done);
    EXPECT_EQ(sizes, std::vector<uint64_t>(4, c.batch)) << c.override_items;
    ASSERT_TRUE(done);
    EXPECT_EQ(done->selected, c.batch);
    // An override is no finding about the card, so a later tuner without one must start on the
    // ladder.
    EXPECT_FALSE(gpu_tuned_batch_size(label)) << c.override_items;
    EXPECT_FALSE(make_gpu_batch_tuner(label, 0).reused);
  }
}

TEST(GpuDeviceTotals, CountPerLabelAndSaturate) {
  GpuDeviceTotals totals;
  EXPECT_EQ(gpu_device_total(totals, "a"), 0u);
  EXPECT_EQ(add_gpu_device_hashes(totals, "a", 1'000), 1'000u);
  EXPECT_EQ(add_gpu_device_hashes(totals, "a", 24), 1'024u);
  EXPECT_EQ(gpu_device_total(totals, "b"), 0u);
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Adding 1,000 to max - 615 would pass the top by 385 and wrap round to a small number, so the
  // total stops at the maximum.
  EXPECT_EQ(add_gpu_device_hashes(totals, "b", max - 615), max - 615);
  EXPECT_EQ(add_gpu_device_hashes(totals, "b", 1'000), max);
  EXPECT_EQ(gpu_device_total(totals, "a"), 1'024u);
}

}  // namespace
}  // namespace orv::desktop
