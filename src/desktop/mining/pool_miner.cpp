#include "desktop/mining/pool_miner.h"

#include <fmt/format.h>

#include <limits>

#include "desktop/mining/miner_plan.h"
#include "protocols/pools/pool_share.h"

namespace orv::desktop {

uint64_t pool_gpu_first_extra_nonce(uint64_t gpu_number) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t offset = gpu_number > kMax / 100'000'000 ? kMax : gpu_number * 100'000'000;
  return offset > kMax - 12'000'000'000 ? kMax : 12'000'000'000 + offset;
}

Error invalid_pool_id_error(const Error& cause) {
  return permanent_miner_plan_error(fmt::format("Invalid pool ID: {}", cause.full_text()));
}

Error pool_key_missing_error(const Error& cause) {
  return permanent_miner_plan_error(fmt::format(
      "Pool payout needs its local wallet key: {}. Select an owned address and press Start again.",
      cause.full_text()));
}

std::string_view pool_template_mode_label(uint8_t mode) {
  switch (mode) {
    case 1: return "HF128 markerless Melt compatibility";
    case 2: return "HF128 markerless share bootstrap";
    default: return "HF128 consensus PPLNS";
  }
}

std::string_view pool_template_mode_name(uint8_t mode) {
  switch (mode) {
    case 1: return "pool_compat_melt";
    case 2: return "pool_compat_bootstrap";
    default: return "pool";
  }
}

bool is_pool_share_transaction(const chain::Transaction& tx) {
  return tx.version == protocols::kPoolShareVersion && tx.inputs.size() == 1 &&
         tx.outputs.empty() && tx.inputs[0].previous_output.is_null();
}

Status run_pool_miner_worker(const std::string&, const std::string&, const std::string&, uint8_t,
                             uint8_t, uint64_t, uint64_t, const std::string&, Sender<MinerEvent>,
                             uint64_t&, std::shared_ptr<GpuDeviceTotals>,
                             std::optional<std::string>&, StopFlag stop) {
  if (stop->load()) return {};
  return Error("pool miner worker is not available in this build");
}

void run_pool_cpu_worker(PoolHashingInputs) {}
void run_pool_gpu_worker(PoolHashingInputs) {}

}  // namespace orv::desktop
