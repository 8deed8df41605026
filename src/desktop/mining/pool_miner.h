#pragma once
// Pool mining: the worker that holds one share per parent, builds the pool template and
// mines pool blocks over it, and the CPU and GPU hashing threads it starts for each template.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/base/channel.h"
#include "desktop/gpu/gpu_batch_tuner.h"
#include "desktop/mining/miner_cycle.h"
#include "desktop/mining/miner_events.h"
#include "desktop/mining/mining_header.h"
#include "mining/template_protocols.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::desktop {

// One pool run of the "orv-pool-controller" thread; the same contract as the solo run.
Status run_pool_miner_worker(const std::string& config_path, const std::string& pool_id_text,
                             const std::string& payout, uint8_t cpu_percent, uint8_t gpu_percent,
                             uint64_t cpu_worker_override, uint64_t gpu_work_items_override,
                             const std::string& gpu_selector, Sender<MinerEvent> events,
                             uint64_t& hash_total, std::shared_ptr<GpuDeviceTotals> gpu_totals,
                             std::optional<std::string>& payout_pin, StopFlag stop);

// "Invalid pool ID: {}" and "Pool payout needs its local wallet key: {}. …", both permanent.
Error invalid_pool_id_error(const Error& cause);
Error pool_key_missing_error(const Error& cause);

// The template's label in the pool template message, and the mode name of a mined block.
std::string_view pool_template_mode_label(uint8_t mode);
std::string_view pool_template_mode_name(uint8_t mode);

// What a pool hashing thread builds its candidates from.
struct PoolCandidates {
  std::shared_ptr<const mining::PoolTemplate> pool_template;
  std::shared_ptr<const std::vector<chain::TxOut>> payout_outputs;
  chain::Hash32 pool_id{};
  uint8_t mode = 0;
};

// The same contract as the solo thread bodies; the GPU lane of entry g starts at
// pool_gpu_first_extra_nonce(g).
void run_pool_cpu_worker(mining_cycle::CpuLane lane, PoolCandidates candidates);
void run_pool_gpu_worker(mining_cycle::GpuLane lane, PoolCandidates candidates);

// GPU entry g of a pool plan starts 3,000,000,000 above the solo lane of the same entry.
uint64_t pool_gpu_first_extra_nonce(uint64_t gpu_number);

}  // namespace orv::desktop
