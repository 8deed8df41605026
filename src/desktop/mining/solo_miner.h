#pragma once
// Solo mining: the worker that mines one candidate after another at the current tip, and the
// CPU and GPU hashing threads it starts for each candidate.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "desktop/base/channel.h"
#include "desktop/gpu/gpu_batch_tuner.h"
#include "desktop/mining/hit_channel.h"
#include "desktop/mining/miner_cycle.h"
#include "desktop/mining/miner_events.h"
#include "desktop/mining/mining_header.h"
#include "mining/template_record.h"
#include "records/address.h"
#include "util/result.h"

namespace orv::desktop {

// One solo run of the "orv-solo-controller" thread: cycles until `stop` is set (success) or
// an error ends it (permanent ones made by permanent_miner_plan_error end the plan). The hash
// total, the device totals and the payout pin are the supervisor's and outlive the run.
Status run_solo_miner_worker(const std::string& config_path, const std::string& payout,
                             uint8_t cpu_percent, uint8_t gpu_percent,
                             uint64_t cpu_worker_override, uint64_t gpu_work_items_override,
                             const std::string& gpu_selector, Sender<MinerEvent> events,
                             uint64_t& hash_total, std::shared_ptr<GpuDeviceTotals> gpu_totals,
                             std::optional<std::string>& payout_pin, StopFlag stop);

// What a solo CPU hashing thread takes with it.
struct SoloCpuWorkerInputs {
  HitSender hits;
  Sender<MinerEvent> events;
  chain::Address payout;
  std::shared_ptr<const mining::BlockTemplate> block_template;
  std::shared_ptr<std::atomic<uint64_t>> hash_counter;
  StopFlag stop;
  StopFlag cycle_stop;
  uint64_t first_extra_nonce = 0;  // the thread's number k
  uint64_t stride = 1;             // the planned worker count n
  uint8_t duty_percent = 100;
};

// What a solo hashing thread builds its candidates from.
struct SoloCandidates {
  chain::Address payout;
  std::shared_ptr<const mining::BlockTemplate> block_template;
};

// Thread bodies: each ends on a found block (having set the cycle flag first), on its own
// failure, or when it sees either stop flag. Every hit passes check_proof_of_work first. The
// GPU lane of entry g starts at solo_gpu_first_extra_nonce(g).
void run_solo_cpu_worker(SoloCpuWorkerInputs inputs);
void run_solo_gpu_worker(mining_cycle::GpuLane lane, SoloCandidates candidates);

// Extra-nonce lanes: CPU thread k of n takes k, k + n, ...; GPU thread g starts here and
// counts up by one per exhausted nonce range.
uint64_t solo_gpu_first_extra_nonce(uint64_t gpu_number);

}  // namespace orv::desktop
