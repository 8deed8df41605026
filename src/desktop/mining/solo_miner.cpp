/*
 * Runs solo mining as a loop of cycles, each building one block template on the current tip and
 * hashing it on CPU and GPU threads until a block, a moved tip or a stop ends it. Configuration
 * and chain are loaded again in each cycle, while the CPU plan, guard services, hash total and
 * payout pin carry over. The guards must pass before a template is built when peer networking is
 * enabled. Hashing threads share one read-only template and differ by extra-nonce, and their hits
 * go back over a channel to the cycle, which submits them.
 */
#include "desktop/mining/solo_miner.h"

#include <fmt/format.h>

#include <limits>
#include <thread>

#include "desktop/base/formatters.h"
#include "desktop/data/node_config.h"
#include "desktop/gpu/gpu_selection.h"
#include "desktop/mining/miner_cycle.h"
#include "desktop/mining/miner_plan.h"
#include "mining/block_template.h"
#include "mining/mining_guards.h"
#include "records/hashing.h"
#include "storage/load_chain.h"

namespace orv::desktop {
namespace {

using mining_cycle::send_status;

// Entries are matched by position, so their order must follow the fields of the struct. Each {} is
// filled when the message is sent, so a changed text needs the same number of placeholders.
constexpr mining_cycle::CpuTexts kSoloCpuTexts{
    "Candidate rebuild warning: {}",
    "PoW target decode warning: {}",
    "PoW verification warning: {}",
    "Fast PoW hit failed consensus recheck and was ignored.",
};

// The first entry is not a message but the name prefix of the CPU threads, which the worker passes
// to start_cpu_threads.
constexpr mining_cycle::CycleTexts kSoloCycleTexts{
    "orv-solo-cpu-",
    "Mining is waiting for canonical tip coordination before hashing: {}. Retrying...",
    "Mining safety OK: peers={} adopted={} connected={} height=#{}",
    "Miner is refreshing the latest validated candidate: {}. Retrying...",
    "Template guard OK: peers={} height=#{}",
    "Mining latest chain tip...",
    "Mining candidate paused immediately by HF117 canonical watcher: {}. Rebuilding after catch-up.",
    "Block discarded before submit by the HF117 fast canonical submit guard: {}",
    "Tip changed while mining; candidate discarded before submit.",
    "Block delivery warning: {}; automatic retry remains active",
    "Block delivery acknowledged: {}",
    "Block is valid and durable but awaits peer acknowledgement; automatic retry active: {}",
};

// The first text takes two values, the selector and then the detail, while the last takes none.
constexpr mining_cycle::GpuTexts kSoloGpuTexts{
    "OpenCL GPU unavailable for selector {}. CPU mining continues. {}",
    "GPU candidate build failed; CPU mining continues. {}",
    "GPU target decode failed; CPU mining continues. {}",
    "OpenCL scan failed; CPU mining continues. {}",
    "GPU candidate CPU verification failed: {}",
    "GPU candidate failed CPU PoW verification and was ignored.",
};

// The solo coinbase of one extra-nonce under the shared template.
mining_cycle::CandidateBuilder solo_candidates(SoloCandidates in) {
  // The builder owns its payout and a reference to the template, so it stays valid after the
  // cycle's own locals are gone. Each call makes a new coinbase from the extra-nonce and leaves
  // the shared template untouched.
  return [in = std::move(in)](uint64_t extra_nonce) -> Result<chain::Block> {
    ORV_ASSIGN_OR_RETURN(chain::Transaction coinbase,
                         mining::build_coinbase_transaction(in.block_template->height,
                                                            in.block_template->coinbase_value, in.payout,
                                                            extra_nonce));
    return mining::build_candidate_block(*in.block_template, std::move(coinbase));
  };
}

// The standard allows this to return 0 when the count is unknown, so the planner can be handed a
// zero.
uint32_t logical_processors() { return std::thread::hardware_concurrency(); }

// kNext covers a guard that did not pass as well as a finished candidate: in both cases the loop
// starts over from a fresh load.
enum class CycleEnd { kNext, kStopped };

}  // namespace

// Entry 0 starts at 9,000,000,000 and entry 3 at 9,300,000,000, so neighbouring GPU lanes are
// 100,000,000 apart. The division tests for overflow before multiplying, and both steps stop at
// the 64-bit maximum instead of wrapping into a low lane.
uint64_t solo_gpu_first_extra_nonce(uint64_t gpu_number) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t offset = gpu_number > kMax / 100'000'000 ? kMax : gpu_number * 100'000'000;
  return mining_cycle::saturating_add(9'000'000'000, offset);
}

void run_solo_cpu_worker(SoloCpuWorkerInputs inputs) {
  mining_cycle::run_cpu_lanes(
      mining_cycle::CpuLane{std::move(inputs.hits), std::move(inputs.events),
                            std::move(inputs.hash_counter), std::move(inputs.stop),
                            std::move(inputs.cycle_stop), inputs.first_extra_nonce, inputs.stride,
                            inputs.duty_percent},
      solo_candidates({std::move(inputs.payout), std::move(inputs.block_template)}), kSoloCpuTexts);
}

void run_solo_gpu_worker(mining_cycle::GpuLane lane, SoloCandidates candidates) {
  mining_cycle::run_gpu_lanes(std::move(lane), solo_candidates(std::move(candidates)), kSoloGpuTexts);
}

Status run_solo_miner_worker(const std::string& config_path, const std::string& payout,
                             uint8_t cpu_percent, uint8_t gpu_percent,
                             uint64_t cpu_worker_override, uint64_t gpu_work_items_override,
                             const std::string& gpu_selector, Sender<MinerEvent> events,
                             uint64_t& hash_total, std::shared_ptr<GpuDeviceTotals> gpu_totals,
                             std::optional<std::string>& payout_pin, StopFlag stop) {
  if (stop->load()) return {};
  if (!gpu_totals) gpu_totals = std::make_shared<GpuDeviceTotals>();
  // Planned once per run, so the worker count, and with it the stride of the CPU lanes, is the
  // same in each cycle.
  const CpuWorkerPlan plan = plan_cpu_workers(cpu_percent, logical_processors(), cpu_worker_override);
  mining_cycle::GuardServices services;

  // One cycle: a candidate at the current tip, hashed until a block, a moved tip or a stop.
  auto cycle = [&]() -> Result<CycleEnd> {
    ORV_ASSIGN_OR_RETURN(config::Config config, load_gui_node_config(config_path));
    // Once a payout is pinned, the pin is validated in place of the requested text, so a later
    // cycle checks the address already settled on.
    ORV_TRY(validate_mining_payout(config, payout_pin ? *payout_pin : payout));
    config.mining.enabled = true;
    config.mining.miner_address = payout;
    // With peer networking off there is nobody to compare with, and both guards are skipped. A
    // guard that gives up because of a stop also returns kNext, and the outer loop then sees the
    // flag.
    if (config.p2p.enabled && !mining_cycle::pass_safety_guard(config, services, events, *stop, kSoloCycleTexts))
      return CycleEnd::kNext;
    ORV_ASSIGN_OR_RETURN(const chain::ChainState chain, storage::load_chain(config));
    // Height and hash are kept from the same load that feeds the template. The parent guard and
    // the submit step both receive them, so they judge the very tip this candidate builds on.
    const uint32_t tip_height = chain::chain_tip_height(chain);
    const chain::Hash32 tip_hash = chain::chain_tip_hash(chain);
    if (config.p2p.enabled &&
        !mining_cycle::pass_parent_guard(config, tip_height, tip_hash, services, events, *stop, kSoloCycleTexts))
      return CycleEnd::kNext;
    ORV_ASSIGN_OR_RETURN(const chain::Address address,
                         resolve_mining_payout(config, chain, payout, payout_pin, events));
    // Replaces the requested text set above with the resolved address, which the template is then
    // assembled for.
    config.mining.miner_address = chain::address_to_string(address);
    ORV_ASSIGN_OR_RETURN(mining::BlockTemplate assembled,
                         mining::assemble_block_template(chain, config, config.mining.miner_address,
                                                         false, std::nullopt));
    // Held as shared and const because many threads read it at once and the last holder frees it.
    const auto block_template = std::make_shared<const mining::BlockTemplate>(std::move(assembled));
    const uint32_t height = block_template->height;
    send_status(events,
                fmt::format("HF124 stable solo template: {} candidate transaction(s) from {} mempool "
                            "transaction(s), parent #{} {}.",
                            block_template->transactions.size(), chain.mempool->size(),
                            height == 0 ? 0 : height - 1,
                            shorten_middle(chain::hash32_to_hex(block_template->prev_block_hash))));

    mining_cycle::MiningCycle run(events, stop);
    // Loading and assembling can take a while, so stop is read again before any thread is started.
    if (stop->load()) return CycleEnd::kStopped;
    // Thread k starts at extra-nonce k and steps by the worker count: with 4 workers, thread 1
    // takes 1, 5, 9 and so on, so no two CPU threads build the same candidate.
    ORV_TRY(run.start_cpu_threads(kSoloCycleTexts.cpu_thread_prefix, plan.workers, [&](uint64_t k) {
      SoloCpuWorkerInputs in{run.hit_sender(), events, address, block_template, run.hash_counter(),
                             stop, run.cycle_stop(), k, plan.workers, plan.duty_percent};
      // The lambda is mutable so that it can move its inputs into the worker. That empties them,
      // so each closure is good for one call.
      return std::function<void()>([in = std::move(in)]() mutable { run_solo_cpu_worker(std::move(in)); });
    }));
    if (gpu_percent != 0) {
      run.start_gpu_threads("orv-solo-gpu-", expand_gpu_selector(gpu_selector),
                            [&](uint64_t g, const std::string& selector) {
                              mining_cycle::GpuLane lane{run.hit_sender(), events, selector, gpu_totals,
                                                         stop, run.cycle_stop(), gpu_work_items_override,
                                                         solo_gpu_first_extra_nonce(g), height, gpu_percent};
                              return std::function<void()>(
                                  [lane = std::move(lane), in = SoloCandidates{address, block_template}]() mutable {
                                    run_solo_gpu_worker(std::move(lane), std::move(in));
                                  });
                            });
    }
    // An error here leaves the cycle and ends the whole run, unlike a guard that did not pass,
    // which only leads to another cycle.
    ORV_ASSIGN_OR_RETURN(const mining_cycle::SubmitEnd end,
                         run.hash_and_submit(config, tip_height, tip_hash, services, kSoloCycleTexts, hash_total,
                                             plan, height, "solo"));
    return end == mining_cycle::SubmitEnd::kStopped ? CycleEnd::kStopped : CycleEnd::kNext;
  };

  while (!stop->load()) {
    ORV_ASSIGN_OR_RETURN(const CycleEnd end, cycle());
    if (end == CycleEnd::kStopped) break;
  }
  return {};
}

}  // namespace orv::desktop
