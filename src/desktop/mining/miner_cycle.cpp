/*
 * Runs one mining cycle: threads on the CPU and GPU search nonces in candidate blocks, while the
 * worker waits for a solved block and submits it. The threads have to be started before hash(),
 * which drops the cycle's own sender, watches the channel, then stops and joins them. CPU threads
 * add to a shared hash counter that becomes rate events; GPU threads keep totals by device label.
 * Two flags end the work, the user's stop and the cycle's own. A solved block is committed,
 * relayed when p2p is enabled, and looked up in the reloaded chain before its outcome is reported.
 */
#include "desktop/mining/miner_cycle.h"

#include <fmt/format.h>

#include <limits>
#include <thread>
#include <utility>

#include "chain/difficulty.h"
#include "desktop/base/formatters.h"
#include "desktop/data/activity.h"
#include "desktop/gpu/gpu_miner.h"
#include "desktop/data/key_relay.h"
#include "desktop/mining/miner_plan.h"
#include "mining/header_hasher.h"
#include "orvd/mine_command.h"
#include "orvd/mine_command_services.h"
#include "p2p/relay/block_relay.h"
#include "platform/thread.h"
#include "protocols/vuk/vuk_amounts.h"
#include "records/amount.h"
#include "records/hashing.h"
#include "storage/load_chain.h"
#include "util/text.h"

namespace orv::desktop::mining_cycle {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Nonces per call of the kernel: the stop flags are read between calls.
constexpr uint64_t kScanStep = 256;
// One past the highest 32-bit nonce. The value itself needs 33 bits, so the scan loops hold their
// position in a uint64_t.
constexpr uint64_t kNonceRange = uint64_t{1} << 32;

// `text` is parsed only at run time: it has to be a valid format string for one argument, the
// error's full text, or fmt throws.
std::string with_error(std::string_view text, const Error& error) {
  return fmt::format(fmt::runtime(text), error.full_text());
}

// Relaxed loads are enough because the flags carry no data with them: a solved block travels
// through the channel, not behind a flag.
bool either_set(const CpuLane& lane) {
  return lane.stop->load(std::memory_order_relaxed) ||
         lane.cycle_stop->load(std::memory_order_relaxed);
}

// kExhausted sends the caller on to the next extra nonce; kEnded means the thread has to finish,
// whether by a stop, an error or a solved block.
enum class LaneEnd { kExhausted, kEnded };

// One extra-nonce's full nonce range on the node's header kernel.
LaneEnd scan_lane(CpuLane& lane, chain::Block& block, const chain::TargetBytes& target,
                  const CpuTexts& texts) {
  const mining::HeaderHasher hasher(block.header);
  auto& counter = *lane.hash_counter;
  uint64_t pending = 0;
  auto slice_start = SteadyClock::now();
  uint64_t nonce = 0;
  while (nonce < kNonceRange) {
    // The uncounted hashes are added before leaving, here and on the other exits, so that the
    // cycle's last rate sample includes them.
    if (either_set(lane)) {
      counter.fetch_add(pending, std::memory_order_relaxed);
      return LaneEnd::kEnded;
    }
    // The range is a multiple of 256, so a step is shortened only after a rejected hit has shifted
    // the position: resuming at 301, the last step is 211 nonces.
    const uint64_t step = std::min(kScanStep, kNonceRange - nonce);
    const std::optional<uint32_t> found =
        hasher.find_nonce(static_cast<uint32_t>(nonce), step, target);
    if (!found) {
      pending += step;
      nonce += step;
    } else {
      // Counts the nonces up to and including the hit: from 256 with a hit at 300, that is 45, and
      // the scan would resume at 301. Widening before the addition lets a hit at 4,294,967,295 end
      // the loop instead of wrapping to 0.
      pending += *found - nonce + 1;
      nonce = uint64_t{*found} + 1;
      block.header.nonce = *found;
      // The consensus rule has the last word on every hit before it leaves the thread.
      Result<bool> pow = chain::check_proof_of_work(block.header);
      // A check that fails with an error ends the whole cycle, while one that merely answers false
      // is reported and the scan goes on behind that nonce.
      if (!pow.ok()) {
        counter.fetch_add(pending, std::memory_order_relaxed);
        lane.events.send(miner_event::Status{with_error(texts.verify_warning, pow.error())});
        lane.cycle_stop->store(true);
        return LaneEnd::kEnded;
      }
      if (*pow) {
        counter.fetch_add(pending, std::memory_order_relaxed);
        // The flag goes up before the block is sent, so a reader of the flag can see the cycle
        // stopped while the block is still on its way. wind_down joins the threads before it turns
        // to the channel again.
        lane.cycle_stop->store(true);
        lane.hits.send(block);
        return LaneEnd::kEnded;
      }
      lane.events.send(miner_event::Status{std::string(texts.rejected_hit)});
    }
    // Between slices the shared counter lags behind the work done; the flush also marks the point
    // where the thread rests for its duty share.
    if (pending >= kCpuSliceNonces) {
      counter.fetch_add(pending, std::memory_order_relaxed);
      pending = 0;
      sleep_for_duty_cycle(lane.duty_percent, SteadyClock::now() - slice_start, *lane.stop,
                           *lane.cycle_stop);
      // Restarted after the sleep, so that resting time is not taken for work when the next pause
      // is worked out.
      slice_start = SteadyClock::now();
    }
  }
  if (pending != 0) counter.fetch_add(pending, std::memory_order_relaxed);
  return LaneEnd::kExhausted;
}

}  // namespace

// Clamps at the maximum instead of wrapping: the maximum minus 1, plus 5, gives the maximum. Extra
// nonces therefore never restart at low values, and sums never turn small.
uint64_t saturating_add(uint64_t x, uint64_t y) {
  return x > std::numeric_limits<uint64_t>::max() - y ? std::numeric_limits<uint64_t>::max() : x + y;
}

void send_status(Sender<MinerEvent>& events, std::string text) {
  events.send(miner_event::Status{std::move(text)});
}

// Walks one thread's own series of extra nonces: starting at 2 with a stride of 4 it takes 2, 6,
// 10 and so on, apart from a thread that starts at 3. A stride of 0 counts as 1, since otherwise
// the same block would be scanned forever. A failed build or target raises the cycle's stop flag
// and so ends the other lanes too.
void run_cpu_lanes(CpuLane lane, const CandidateBuilder& build, const CpuTexts& texts) {
  const uint64_t stride = lane.stride == 0 ? 1 : lane.stride;
  for (uint64_t x = lane.first_extra_nonce;; x = saturating_add(x, stride)) {
    if (either_set(lane)) return;
    Result<chain::Block> block = build(x);
    if (!block.ok()) {
      lane.events.send(miner_event::Status{with_error(texts.rebuild_warning, block.error())});
      lane.cycle_stop->store(true);
      return;
    }
    Result<chain::TargetBytes> target = chain::compact_to_target_bytes(block->header.bits);
    if (!target.ok()) {
      lane.events.send(miner_event::Status{with_error(texts.target_warning, target.error())});
      lane.cycle_stop->store(true);
      return;
    }
    if (scan_lane(lane, *block, *target, texts) == LaneEnd::kEnded) return;
  }
}

// Scans on one device until a stop, a solved block or an error. Unlike the CPU lanes, an error
// here ends only this thread and leaves the cycle's flag alone, so other workers keep hashing.
// Extra nonces advance by 1, so threads given the same builder need starting values far enough
// apart not to meet.
void run_gpu_lanes(GpuLane lane, const CandidateBuilder& build, const GpuTexts& texts) {
  auto status = [&](std::string text) { lane.events.send(miner_event::GpuStatus{std::move(text)}); };
  auto failure = [&](std::string_view text, const Error& error) {
    status(fmt::format(fmt::runtime(text), error.full_text()));
  };
  Result<GpuMiner> miner = init_opencl_miner(lane.selector);
  if (!miner.ok()) {
    const std::string_view selector = trim_white_space(lane.selector);
    status(fmt::format(fmt::runtime(texts.unavailable), selector.empty() ? "All" : selector,
                       miner.error().full_text()));
    // Returns before GpuStarted is sent, so a device that never opened gets no GpuStopped either.
    return;
  }
  const std::string label = miner->device_label();
  // An override of 0 means none was given, and 524,288 work items are taken instead.
  const uint64_t initial =
      normalize_work_items(lane.work_items_override != 0 ? lane.work_items_override : 524'288);
  lane.events.send(miner_event::GpuStarted{label, initial, lane.height, lane.gpu_percent});
  // The totals may already hold hashes for this label, so rates are measured from the count at the
  // start, not from zero.
  uint64_t baseline = gpu_device_total(*lane.gpu_totals, label);
  GpuBatchTuner tuner = make_gpu_batch_tuner(label, lane.work_items_override);
  if (tuner.reused)
    status(fmt::format("GPU reused the session-tuned {} work-item batch on {}.",
                       current_gpu_batch(tuner), label));
  auto sample_clock = SteadyClock::now();
  auto either = [&] { return lane.stop->load() || lane.cycle_stop->load(); };

  // The lanes; ends with the thread's GpuStopped below.
  [&] {
    if (lane.stop->load()) return;
    for (uint64_t x = lane.first_extra_nonce;; x = saturating_add(x, 1)) {
      if (lane.cycle_stop->load()) return;
      Result<chain::Block> block = build(x);
      if (!block.ok()) return failure(texts.build_failed, block.error());
      const chain::BlockHeaderBytes header = write_header80(block->header);
      Result<chain::TargetBytes> target = chain::compact_to_target_bytes(block->header.bits);
      if (!target.ok()) return failure(texts.target_failed, target.error());
      for (uint64_t start = 0; start < kNonceRange;) {
        // Leaves only the nonce loop. The user's stop is then seen right behind it and the cycle's
        // stop at the top of the next lane, and both paths still reach GpuStopped.
        if (either()) break;
        const uint64_t batch = current_gpu_batch(tuner);
        // The end of the range can cut a batch: with 100,000 nonces left and a batch of 524,288,
        // the count is 100,000, and the tuner is told that the sample was short. The lower bound
        // of 1 keeps a batch of 0 from launching nothing.
        const uint64_t count = std::max<uint64_t>(1, std::min(kNonceRange - start, batch));
        const auto batch_start = SteadyClock::now();
        Result<ScanOutcome> scan = dispatch_opencl_scan(*miner, header, *target, start, count);
        if (!scan.ok()) return failure(texts.scan_failed, scan.error());
        const Seconds batch_time = SteadyClock::now() - batch_start;
        const uint64_t scanned = scan->covered;
        if (auto tuned = record_gpu_batch_sample(tuner, count, scanned,
                                                 std::max(batch_time.count(), 0.000001), count < batch))
          status(fmt::format("GPU stable auto-tune selected {} work items on {} from {} measured "
                             "sample(s) per candidate (observed {}).",
                             tuned->selected, label, 3, format_hash_rate(tuned->best_rate)));
        const uint64_t total = add_gpu_device_hashes(*lane.gpu_totals, label, scanned);
        if (scan->nonce) {
          block->header.nonce = *scan->nonce;
          // The device's word is only a hint: the consensus rule decides.
          Result<bool> pow = chain::check_proof_of_work(block->header);
          // Neither an error nor a false answer ends the lane: both are reported and the scan
          // moves on to the next batch. Only a confirmed block stops the cycle.
          if (!pow.ok()) {
            failure(texts.verify_failed, pow.error());
          } else if (*pow) {
            lane.cycle_stop->store(true);
            lane.hits.send(*block);
            return;
          } else {
            status(std::string(texts.rejected_hit));
          }
        }
        sleep_for_gpu_duty_cycle(lane.gpu_percent, batch_time, *lane.stop, *lane.cycle_stop);
        const Seconds since_sample = SteadyClock::now() - sample_clock;
        // With a baseline of 0 a rate goes out without waiting for 250 ms. The time includes duty
        // pauses, so it is the effective rate: a total rising from 1,000,000 to 3,000,000 in 0.5 s
        // gives 4,000,000 per second.
        if (baseline == 0 || since_sample >= std::chrono::milliseconds(250)) {
          const uint64_t gained = total > baseline ? total - baseline : 0;
          lane.events.send(miner_event::GpuRate{
              label, static_cast<double>(gained) / std::max(since_sample.count(), 0.001), total,
              count, lane.height});
          baseline = total;
          sample_clock = SteadyClock::now();
        }
        // A launch that covered nothing still moves on, so that a lane always ends.
        start = saturating_add(start, scanned == 0 ? count : scanned);
      }
      if (lane.stop->load()) return;
    }
  }();
  lane.events.send(miner_event::GpuStopped{label});
}

// Waits `steps` times 100 ms, so 20 steps are about 2 seconds; a stop is noticed after at most one
// step.
void wait_steps(const std::atomic<bool>& stop, int steps) {
  for (int i = 0; i < steps && !stop.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

GuardServices::GuardServices() = default;
GuardServices::~GuardServices() = default;

// Creates the services on first use and hands out the same object afterwards. There is no lock, so
// calls have to come from one thread at a time.
mining::MiningGuardServices& GuardServices::get() {
  if (!services_) services_ = orvd::make_command_guard_services();
  return *services_;
}

MiningCycle::MiningCycle(Sender<MinerEvent> events, StopFlag stop)
    : events_(std::move(events)),
      stop_(std::move(stop)),
      counter_(std::make_shared<std::atomic<uint64_t>>(0)),
      rate_clock_(SteadyClock::now()) {
  auto [sender, receiver] = make_channel<chain::Block>();
  // The cycle keeps a sender of its own so that the channel stays connected while threads are
  // being started. It has to be released before watching, or the end of the threads would never
  // show as a disconnection.
  own_sender_.emplace(std::move(sender));
  receiver_.emplace(std::move(receiver));
}

// Covers paths that leave before wind_down, as destroying a joinable std::thread terminates the
// program. After wind_down it runs on a set that has already been joined.
MiningCycle::~MiningCycle() { stop_and_join_mining_threads(set_); }

// Only a thread that really started joins the set; a failed spawn returns its error and leaves the
// set as it was.
Status MiningCycle::start_thread(std::string name, std::function<void()> body) {
  ORV_ASSIGN_OR_RETURN(std::thread thread,
                       platform::spawn_named_thread(std::move(name), [body = std::move(body)] {
                         // A thread that fails counts as ended; nothing escapes it.
                         try {
                           body();
                         } catch (...) {
                         }
                       }));
  set_.threads.push_back(std::move(thread));
  return {};
}

// A worker that cannot start is reported and skipped, since each GPU thread walks its lanes
// independently of the others.
void MiningCycle::start_gpu_threads(
    std::string_view prefix, const std::vector<std::string>& selectors,
    const std::function<std::function<void()>(uint64_t, const std::string&)>& body) {
  for (uint64_t g = 0; g < selectors.size(); ++g) {
    Status started = start_thread(fmt::format("{}{}", prefix, g), body(g, selectors[g]));
    if (!started.ok())
      send_status(events_, fmt::format("Could not start GPU worker {}: {}. Continuing with the "
                                       "workers that started successfully.",
                                       g, started.error().full_text()));
  }
}

// All or nothing: if one worker fails to start, those already running are stopped and an error is
// returned, so that no cycle runs with some of the planned lanes missing.
Status MiningCycle::start_cpu_threads(std::string_view prefix, uint64_t workers,
                                      const std::function<std::function<void()>(uint64_t)>& body) {
  for (uint64_t k = 0; k < workers; ++k) {
    Status started = start_thread(fmt::format("{}{}", prefix, k), body(k));
    if (started.ok()) continue;
    const std::string text = fmt::format(
        "Could not start requested CPU worker {}: {}. No partial CPU nonce-lane plan will be "
        "used. Reduce the manual worker override or inspect operating-system thread limits.",
        k, started.error().full_text());
    // The set is shared, so GPU threads started earlier are stopped and joined here as well.
    set_.stop->store(true);
    own_sender_.reset();
    stop_and_join_mining_threads(set_);
    send_status(events_, text);
    return permanent_miner_plan_error(text);
  }
  return {};
}

void MiningCycle::sample_rate(uint64_t& hash_total, uint64_t workers, uint32_t height, uint8_t duty,
                              bool only_when_hashed) {
  // Reading and clearing in one atomic step loses nothing: hashes added meanwhile fall into the
  // next sample. 5,000 hashes in 1.25 s are sent as 4,000 per second.
  const uint64_t taken = counter_->exchange(0);
  hash_total = saturating_add(hash_total, taken);
  const double seconds =
      std::max(std::chrono::duration<double>(SteadyClock::now() - rate_clock_).count(), 0.001);
  rate_clock_ = SteadyClock::now();
  if (only_when_hashed && taken == 0) return;
  events_.send(miner_event::CpuRate{static_cast<double>(taken) / seconds, hash_total, workers,
                                    height, duty});
}

// Waits in rounds of up to 250 ms and returns a block only when one arrives. Every other end gives
// no value: a stop, all senders gone, a moved tip or a peer check with a reason to pause. The
// periodic checks run on this same thread, so a slow one delays the receipt of a hit.
std::optional<chain::Block> MiningCycle::watch(const config::Config& config, uint32_t tip_height,
                                               const chain::Hash32& tip_hash,
                                               GuardServices& services, const CycleTexts& texts,
                                               uint64_t& hash_total, uint64_t workers,
                                               uint32_t height, uint8_t duty) {
  auto tip_clock = SteadyClock::now();
  auto watcher_clock = SteadyClock::now();
  rate_clock_ = SteadyClock::now();
  auto whole_seconds = [](SteadyClock::time_point since) {
    return std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - since).count();
  };
  // Compares hashes rather than heights, so a different block at the same height counts as a move
  // too.
  auto tip_moved = [&] {
    Result<chain::ChainState> chain = storage::load_chain(config);
    return chain.ok() && chain::chain_tip_hash(*chain) != tip_hash;
  };
  for (;;) {
    if (stop_->load() || set_.stop->load()) return std::nullopt;
    std::optional<chain::Block> hit;
    const PollState got = receiver_->recv_for(std::chrono::milliseconds(250), hit);
    if (got == PollState::kValue) return hit;
    if (got == PollState::kDisconnected) return std::nullopt;
    if (whole_seconds(tip_clock) >= 4) {
      // A failed load is skipped until the next check.
      const bool moved = tip_moved();
      // Reset after the load, so the time the check itself takes does not count towards the next 4
      // seconds.
      tip_clock = SteadyClock::now();
      if (moved) {
        set_.stop->store(true);
        return std::nullopt;
      }
    }
    if (config.p2p.enabled && whole_seconds(watcher_clock) >= 5) {
      const std::optional<std::string> reason =
          services.get().check_direct_peer_quorum(config, tip_height, tip_hash, 520);
      watcher_clock = SteadyClock::now();
      if (reason) {
        send_status(events_, fmt::format(fmt::runtime(texts.watcher_paused), *reason));
        set_.stop->store(true);
        return std::nullopt;
      }
      // The stored tip is read again after the peer check instead of waiting for the 4-second
      // check to come round.
      if (tip_moved()) {
        set_.stop->store(true);
        return std::nullopt;
      }
    }
    if (whole_seconds(rate_clock_) >= 1) sample_rate(hash_total, workers, height, duty, false);
  }
}

Result<std::optional<chain::Block>> MiningCycle::hash(
    const config::Config& config, uint32_t tip_height, const chain::Hash32& tip_hash,
    GuardServices& services, const CycleTexts& texts, uint64_t& hash_total,
    const CpuWorkerPlan& plan, uint32_t height) {
  if (started() == 0) {
    send_status(events_, "No CPU/GPU mining worker could be started. Reduce manual worker/work-item "
                         "overrides or inspect system, driver, memory, and thread limits.");
    return no_mining_worker_error();
  }
  events_.send(miner_event::HashingStarted{plan.workers, height, plan.duty_percent});
  // From here on only the threads hold senders, which lets watch() see a disconnection when the
  // last of them ends.
  release_own_sender();
  std::optional<chain::Block> hit = watch(config, tip_height, tip_hash, services, texts, hash_total,
                                          plan.workers, height, plan.duty_percent);
  return wind_down(std::move(hit), hash_total, plan.workers, height, plan.duty_percent);
}

Result<SubmitEnd> MiningCycle::hash_and_submit(const config::Config& config, uint32_t tip_height,
                                               const chain::Hash32& tip_hash, GuardServices& services,
                                               const CycleTexts& texts, uint64_t& hash_total,
                                               const CpuWorkerPlan& plan, uint32_t height,
                                               std::string_view mode) {
  ORV_ASSIGN_OR_RETURN(std::optional<chain::Block> hit,
                       hash(config, tip_height, tip_hash, services, texts, hash_total, plan, height));
  // The user's stop outranks a hit: a block found in the same moment is not submitted.
  if (stop_->load()) return SubmitEnd::kStopped;
  if (!hit) {
    send_status(events_, std::string(texts.latest_tip));
    return SubmitEnd::kHandled;
  }
  // The parent lies one below the candidate; the test for 0 keeps the unsigned subtraction from
  // wrapping to 4,294,967,295.
  return submit_found_block(config, std::move(*hit), height == 0 ? 0 : height - 1, mode, events_, services,
                            texts, *stop_);
}

// On failure it reports the error and waits about 2 seconds before returning false, which spaces
// out repeated attempts. Success without any contacted peer passes silently.
bool pass_safety_guard(const config::Config& config, GuardServices& services,
                       Sender<MinerEvent>& events, const std::atomic<bool>& stop,
                       const CycleTexts& texts) {
  Result<mining::GuardReport> safe = mining::guard_mining_safety(config, services.get());
  if (!safe.ok()) {
    send_status(events, with_error(texts.safety_waiting, safe.error()));
    wait_steps(stop, 20);
    return false;
  }
  if (safe->peers_contacted > 0)
    send_status(events, fmt::format(fmt::runtime(texts.safety_ok), safe->peers_contacted,
                                     safe->chains_adopted, safe->blocks_connected, safe->height));
  return true;
}

// Works like pass_safety_guard but for the exact parent the candidate builds on, with a wait of
// about 3 seconds after a failure.
bool pass_parent_guard(const config::Config& config, uint32_t tip_height,
                       const chain::Hash32& tip_hash, GuardServices& services,
                       Sender<MinerEvent>& events, const std::atomic<bool>& stop,
                       const CycleTexts& texts) {
  Result<mining::GuardReport> parent =
      mining::guard_mining_candidate_parent(config, tip_height, tip_hash, services.get());
  if (!parent.ok()) {
    send_status(events, with_error(texts.parent_refreshing, parent.error()));
    wait_steps(stop, 30);
    return false;
  }
  if (parent->peers_contacted > 0)
    send_status(events, fmt::format(fmt::runtime(texts.parent_ok), parent->peers_contacted,
                                     parent->height));
  return true;
}

// The order matters: after the join no thread can send any more, so a block queued while watch()
// was returning empty-handed is already in the channel, and the final sample holds the threads'
// last hashes.
std::optional<chain::Block> MiningCycle::wind_down(std::optional<chain::Block> hit,
                                                   uint64_t& hash_total, uint64_t workers,
                                                   uint32_t height, uint8_t duty) {
  set_.stop->store(true);
  stop_and_join_mining_threads(set_);
  std::optional<chain::Block> taken = take_pending_candidate(hit, *receiver_, stop_->load());
  sample_rate(hash_total, workers, height, duty, true);
  return taken;
}

// Adds up the outputs of the first transaction; a block without transactions counts as 0 ORV. An
// overflowing sum stays at the maximum, so it meets the limit check as a huge amount instead of a
// wrapped small one.
Result<std::string> block_reward_text(std::string_view address_prefix, const chain::Block& block) {
  uint64_t orv = 0;
  if (!block.transactions.empty())
    for (const chain::TxOut& out : block.transactions.front().outputs)
      orv = saturating_add(orv, out.value);
  if (orv > chain::kMaxMoney) return Error("amount exceeds MAX_MONEY");
  const u128 vuk = sum_vuk_amounts(address_prefix, block.transactions);
  return fmt::format("{} ORV + {} VUK", chain::format_orv_amount(orv),
                     protocols::format_vuk_amount(vuk));
}

Result<SubmitEnd> submit_found_block(const config::Config& config, chain::Block block,
                                     uint32_t parent_height, std::string_view mode,
                                     Sender<MinerEvent>& events, GuardServices& services,
                                     const CycleTexts& texts, const std::atomic<bool>& stop) {
  const chain::Hash32 parent_hash = block.header.prev_block_hash;
  if (config.p2p.enabled) {
    if (auto guard = mining::guard_mining_submit(config, parent_height, parent_hash, services.get());
        !guard.ok()) {
      send_status(events, with_error(texts.submit_guard, guard.error()));
      return SubmitEnd::kHandled;
    }
  }
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, storage::load_chain(config));
  // The last look at the stop flag: once the commit has begun, relaying and reporting run on
  // regardless of it.
  if (stop.load()) return SubmitEnd::kStopped;
  // Both height and hash have to match the parent the block was mined on; otherwise the block is
  // dropped with a status and not treated as an error.
  if (chain::chain_tip_height(chain) != parent_height || chain::chain_tip_hash(chain) != parent_hash) {
    send_status(events, std::string(texts.tip_changed));
    return SubmitEnd::kHandled;
  }
  // Checked before the block is stored or relayed: a block that was mined is never reported
  // as an error afterwards.
  ORV_ASSIGN_OR_RETURN(const std::string reward, block_reward_text(config.network.address_prefix, block));
  // The same commit as the node's own mined blocks: under the chain update lock, against the
  // tip as saved last, waiting out another writer's commit.
  ORV_ASSIGN_OR_RETURN(const chain::Hash32 hash,
                       orvd::commit_found_block(config, chain, block, parent_height, {}, ""));
  // Read after the commit, because the lookup below needs the height of the new block and not that
  // of its parent.
  const uint32_t height = chain::chain_tip_height(chain);
  if (config.p2p.enabled) {
    Result<p2p::BlockRelayReport> relay = p2p::relay_mined_block(config, block);
    if (!relay.ok())
      send_status(events, with_error(texts.delivery_warning, relay.error()));
    else
      send_status(events, fmt::format(fmt::runtime(pending_block_relay_acknowledged(*relay)
                                                       ? texts.delivery_acknowledged
                                                       : texts.delivery_pending),
                                      format_pending_block_relay(*relay)));
  }
  ORV_ASSIGN_OR_RETURN(const chain::ChainState after, storage::load_chain(config));
  const std::string hash_hex = chain::hash32_to_hex(hash);
  // Blocks are indexed by height, so height 120 needs at least 121 entries. The reloaded chain
  // decides: another block may have taken this place since the commit, and then the candidate is
  // reported as stale.
  if (height < after.blocks->size() &&
      chain::block_header_hash((*after.blocks)[height].header) == hash) {
    events.send(miner_event::BlockMined{hash_hex, reward, std::string(mode),
                                        block.transactions.size(), height});
  } else {
    // Names the block that now holds this height, or the tip when the reloaded chain is too short
    // to reach it.
    const chain::Hash32 active = height < after.blocks->size()
                                     ? chain::block_header_hash((*after.blocks)[height].header)
                                     : chain::chain_tip_hash(after);
    events.send(miner_event::StaleCandidate{hash_hex, chain::hash32_to_hex(active), height});
  }
  return SubmitEnd::kHandled;
}

}  // namespace orv::desktop::mining_cycle
