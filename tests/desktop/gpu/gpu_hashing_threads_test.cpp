// The solo and pool GPU hashing threads on the scripted OpenCL runtime: a device that cannot
// start, a hit the consensus rule refuses, a hit it takes, and the lanes each thread mines.
#include <gtest/gtest.h>

#include <thread>

#include "desktop/gpu/gpu_miner.h"
#include "desktop/mining/pool_miner.h"
#include "desktop/mining/solo_miner.h"
#include "fake_opencl.h"
#include "support/chain_builder.h"

namespace orv::desktop {
namespace {

using testing::FakePlatform;
using testing::fake_device;

constexpr uint64_t kGiB = uint64_t{1} << 30;

std::shared_ptr<const mining::BlockTemplate> template_with_bits(uint32_t bits) {
  mining::BlockTemplate t;
  t.height = 7;
  t.coinbase_value = 5'000'000'000;
  t.bits = bits;
  t.version = 1;
  t.time = 1'700'000'000;
  return std::make_shared<const mining::BlockTemplate>(t);
}

struct GpuRun {
  std::vector<MinerEvent> events;
  std::optional<chain::Block> hit;
};

// One solo GPU thread until it ends by itself, or until the kernel has been launched
// `launches` times and the plan is stopped.
GpuRun run_solo_gpu(uint32_t bits, std::string selector, size_t launches) {
  auto [hits, hit_rx] = make_channel<chain::Block>();
  auto [events, event_rx] = make_channel<MinerEvent>();
  StopFlag stop = make_stop_flag(), cycle = make_stop_flag();
  auto totals = std::make_shared<GpuDeviceTotals>();
  std::atomic<size_t> launched{0};
  auto& fake = testing::fake_opencl();
  auto kernel = fake.kernel;
  fake.kernel = [&, kernel](uint32_t start, size_t count) {
    if (++launched >= launches) stop->store(true);
    return kernel ? kernel(start, count) : std::nullopt;
  };
  std::thread thread([&, tx = hits, ev = events] {
    run_solo_gpu_worker({tx, ev, selector, totals, stop, cycle, 0, solo_gpu_first_extra_nonce(2), 7, 100},
                        {chain::Address{"rorv", test::fixed_key(3).key_hash}, template_with_bits(bits)});
  });
  thread.join();
  GpuRun run;
  std::optional<MinerEvent> event;
  while (event_rx.try_recv(event) == PollState::kValue) run.events.push_back(*event);
  hit_rx.try_recv(run.hit);
  return run;
}

template <typename T>
std::vector<T> of_kind(const std::vector<MinerEvent>& events) {
  std::vector<T> out;
  for (const MinerEvent& e : events)
    if (const T* v = std::get_if<T>(&e)) out.push_back(*v);
  return out;
}

class GpuHashingThreads : public ::testing::Test {
 protected:
  GpuHashingThreads()
      : fake_(testing::reset_fake_opencl()),
        loader_([] { return Result<OpenClApi>(testing::fake_opencl_api()); }) {}
  testing::FakeOpenCl& fake_;
  ScopedOpenClLoader loader_;
};

TEST_F(GpuHashingThreads, ADeviceThatCannotStartSendsOneStatusAndNothingElse) {
  // No platform at all.
  GpuRun run = run_solo_gpu(0x207fffff, "  ", 1);
  ASSERT_EQ(run.events.size(), 1u);
  auto status = of_kind<miner_event::GpuStatus>(run.events);
  ASSERT_EQ(status.size(), 1u);
  EXPECT_TRUE(status[0].text.starts_with("OpenCL GPU unavailable for selector All. CPU mining continues. "))
      << status[0].text;
  EXPECT_FALSE(run.hit);
}

TEST_F(GpuHashingThreads, AHitTheConsensusRuleRefusesIsReportedAndScanningGoesOn) {
  fake_.platforms = {FakePlatform{{fake_device("Card", "Vendor", 8, 2 * kGiB)}}};
  // Every launch claims its first nonce; under a target of 1 none is real.
  fake_.kernel = [](uint32_t start, size_t) { return std::optional(std::array<uint32_t, 2>{1, start}); };
  GpuRun run = run_solo_gpu(0x03000001, "all", 3);
  EXPECT_FALSE(run.hit);
  const auto started = of_kind<miner_event::GpuStarted>(run.events);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].height, 7u);
  size_t refused = 0;
  for (const auto& s : of_kind<miner_event::GpuStatus>(run.events))
    refused += s.text == "GPU candidate failed CPU PoW verification and was ignored." ? 1 : 0;
  EXPECT_EQ(refused, 3u);
  const auto rates = of_kind<miner_event::GpuRate>(run.events);
  ASSERT_FALSE(rates.empty());  // the first after the first batch
  EXPECT_EQ(rates[0].device, started[0].device);
  EXPECT_GT(rates[0].device_total, 0u);
  ASSERT_TRUE(std::holds_alternative<miner_event::GpuStopped>(run.events.back()));
}

TEST_F(GpuHashingThreads, AHitThatMeetsTheTargetEndsTheCycleWithTheBlock) {
  fake_.platforms = {FakePlatform{{fake_device("Card", "Vendor", 8, 2 * kGiB)}}};
  // Under the easiest target about every other nonce is real: report them all until one is.
  fake_.kernel = [](uint32_t start, size_t) { return std::optional(std::array<uint32_t, 2>{1, start}); };
  GpuRun run = run_solo_gpu(0x207fffff, "all", 64);
  ASSERT_TRUE(run.hit);
  EXPECT_TRUE(*chain::check_proof_of_work(run.hit->header));
  // The coinbase carries the lane's first extra-nonce, GPU entry 2's.
  const auto& script = run.hit->transactions.front().inputs.front().signature_script;
  uint64_t extra = 0;
  for (int i = 7; i >= 0; --i) extra = extra << 8 | script.at(4 + i);
  EXPECT_EQ(extra, solo_gpu_first_extra_nonce(2));
  ASSERT_TRUE(std::holds_alternative<miner_event::GpuStopped>(run.events.back()));
}

TEST(GpuLanes, SoloAndPoolEntriesStartApartAndHoldAtTheTop) {
  const struct {
    uint64_t g, solo, pool;
  } cases[] = {
      {0, 9'000'000'000, 12'000'000'000},
      {1, 9'100'000'000, 12'100'000'000},
      {5, 9'500'000'000, 12'500'000'000},
      {UINT64_MAX / 100'000'000 + 1, UINT64_MAX, UINT64_MAX},
      {UINT64_MAX, UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(solo_gpu_first_extra_nonce(c.g), c.solo) << c.g;
    EXPECT_EQ(pool_gpu_first_extra_nonce(c.g), c.pool) << c.g;
  }
}

}  // namespace
}  // namespace orv::desktop
