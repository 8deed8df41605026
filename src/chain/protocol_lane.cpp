#include "chain/protocol_lane.h"

#include <utility>

#include "platform/thread.h"

namespace orv::chain {

ProtocolLane::ProtocolLane(const ProtocolRules& rules, ProtocolStateBase& state,
                           const config::Config& config, bool threaded, BlockChecks checks_first)
    : rules_(rules), state_(state), config_(config), checks_first_(std::move(checks_first)) {
  if (!threaded) return;
  // Without the thread every block runs inline: the same answers, one core.
  Result<std::thread> started = platform::spawn_named_thread("orv-protocols", [this] { work(); });
  if (started.ok()) thread_ = std::move(started).value();
}

ProtocolLane::~ProtocolLane() { stop(); }

bool ProtocolLane::run(Job& job, const UtxoSet& utxos) {
  const Block& block = *job.block;
  const uint32_t h = static_cast<uint32_t>(job.height);
  std::optional<StepFailure> failed;
  if (checks_first_) failed = checks_first_(block, job.height, *job.checked);
  if (!failed) {
    // A block whose coins failed is the submitter's to report, once the checks before that ran.
    if (!job.checked->coins_passed) return true;
    ProtocolRules::JudgedBlock judged = rules_.judge_and_apply_protocol_block(
        state_, block, job.below, utxos, h, config_, job.checked->checks);
    if (!judged.rules.ok()) {
      failed = StepFailure{job.height, BlockStep::kProtocolRules, std::move(judged.rules).error()};
    } else if (!judged.applied.ok()) {
      failed = StepFailure{job.height, BlockStep::kProtocolState, std::move(judged.applied).error()};
    }
  }
  if (!failed) return true;
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::move(failed);
  ended_.store(true, std::memory_order_release);
  return false;
}

void ProtocolLane::submit(const Block& block, std::span<const Block> below, size_t height,
                          std::shared_ptr<CheckedBlock> checked, const UtxoSet& utxos) {
  Job job{&block, below, height, std::move(checked), signature_capacity(block)};
  if (!threaded()) {
    if (!failed()) run(job, utxos);
    // Read by no one once the caller has connected the block, before its next one.
    reusable_.push_back(std::move(job.checked));
    return;
  }
  std::unique_lock lock(mutex_);
  for (std::shared_ptr<CheckedBlock>& done : done_) reusable_.push_back(std::move(done));
  done_.clear();
  if (!has_room_locked()) {
    ++callers_waiting_;
    changed_.wait(lock, [this] { return has_room_locked() || failure_ || thrown_; });
    --callers_waiting_;
  }
  if (failure_ || thrown_) return;  // nothing after a failure runs
  queued_inputs_ += job.inputs;
  queue_.push_back(std::move(job));
  // A lane that is busy finds the block when it looks next.
  if (lane_waiting_ && queue_.size() >= kWakeAt) {
    lock.unlock();
    work_ready_.notify_one();
  }
}

std::shared_ptr<CheckedBlock> ProtocolLane::reusable() {
  while (!reusable_.empty()) {
    std::shared_ptr<CheckedBlock> taken = std::move(reusable_.back());
    reusable_.pop_back();
    if (taken.use_count() == 1) return taken;
  }
  return nullptr;
}

void ProtocolLane::work() {
  // The rules read coins only through each block's checks; the set given them stays empty.
  static const UtxoSet kNoCoins;
  std::deque<Job> batch;
  std::vector<std::shared_ptr<CheckedBlock>> ran;
  std::unique_lock lock(mutex_);
  while (true) {
    lane_waiting_ = true;
    work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    lane_waiting_ = false;
    if (stopping_) return;
    // Every waiting block at once: the lock is taken once per batch instead of twice per
    // block, and the submitting thread, a replay's critical path, met it on every block.
    batch.swap(queue_);
    queued_inputs_ = 0;
    running_ = true;
    if (callers_waiting_ > 0) changed_.notify_all();
    lock.unlock();
    bool ended = false;
    for (Job& job : batch) {
      if (!ended && !stop_requested_.load(std::memory_order_relaxed)) {
        try {
          ended = !run(job, kNoCoins);
        } catch (...) {
          std::lock_guard thrown_lock(mutex_);
          thrown_ = std::current_exception();
          ended_.store(true, std::memory_order_release);
          ended = true;
        }
      }
      ran.push_back(std::move(job.checked));
      // Handed back along the way too: the submitting thread fills them again rather than
      // making new ones while a long batch runs.
      if (ran.size() == kHandBackAt) {
        std::lock_guard hand_back(mutex_);
        for (std::shared_ptr<CheckedBlock>& checked : ran) done_.push_back(std::move(checked));
        ran.clear();
      }
    }
    batch.clear();
    lock.lock();
    for (std::shared_ptr<CheckedBlock>& checked : ran) done_.push_back(std::move(checked));
    ran.clear();
    running_ = false;
    if (failure_ || thrown_) {
      queue_.clear();
      queued_inputs_ = 0;
    }
    if (callers_waiting_ > 0) changed_.notify_all();
  }
}

bool ProtocolLane::failed() const { return ended_.load(std::memory_order_acquire); }

std::optional<StepFailure> ProtocolLane::drain() {
  std::unique_lock lock(mutex_);
  // The blocks submitted since the last wake-up.
  if (lane_waiting_ && !queue_.empty()) work_ready_.notify_one();
  ++callers_waiting_;
  changed_.wait(lock, [this] { return queue_.empty() && !running_; });
  --callers_waiting_;
  if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  return failure_;
}

void ProtocolLane::stop() {
  stop_requested_.store(true, std::memory_order_relaxed);
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    queued_inputs_ = 0;
  }
  work_ready_.notify_all();
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::vector<std::shared_ptr<CheckedBlock>> ProtocolLane::take_checked() {
  stop();
  std::vector<std::shared_ptr<CheckedBlock>> taken = std::exchange(reusable_, {});
  std::lock_guard lock(mutex_);
  for (std::shared_ptr<CheckedBlock>& checked : done_) taken.push_back(std::move(checked));
  done_.clear();
  return taken;
}

}  // namespace orv::chain
