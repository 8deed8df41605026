#include "desktop/mining/solo_miner.h"

#include <limits>

namespace orv::desktop {

uint64_t solo_gpu_first_extra_nonce(uint64_t gpu_number) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t offset = gpu_number > kMax / 100'000'000 ? kMax : gpu_number * 100'000'000;
  return offset > kMax - 9'000'000'000 ? kMax : 9'000'000'000 + offset;
}

Status run_solo_miner_worker(const std::string&, const std::string&, uint8_t, uint8_t, uint64_t,
                             uint64_t, const std::string&, Sender<MinerEvent>, uint64_t&,
                             std::shared_ptr<GpuDeviceTotals>, std::optional<std::string>&,
                             StopFlag stop) {
  if (stop->load()) return {};
  return Error("solo miner worker is not available in this build");
}

void run_solo_cpu_worker(SoloCpuWorkerInputs) {}
void run_solo_gpu_worker(SoloGpuWorkerInputs) {}

}  // namespace orv::desktop
