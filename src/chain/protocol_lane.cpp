#include "chain/protocol_lane.h"

#include <algorithm>
#include <iterator>
#include <span>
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

namespace {

// What a block's checks and rules read (its record, the coins it points at and their
// scripts, the block's transactions and their scripts) was written on other threads: the
// coins moments before, on the thread that checked them. Each first read of one here waits
// for the line to come over from another cache; in a replay, two such reads (a spent coin's
// record and its script) were over a third of the lane's time. Asked for some blocks ahead,
// one level at a time so that each level's addresses are read from lines asked for at the
// level before, they arrive while the lane runs the blocks before. Only blocks submitted are
// read, as run() reads them.
void prefetch_range(const void* begin, size_t bytes) {
  const char* at = static_cast<const char*>(begin);
  for (size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(at + offset);
}
template <typename T>
void prefetch_items(const std::vector<T>& items) {
  prefetch_range(items.data(), items.size() * sizeof(T));
}

// The levels, deepest last.
void prefetch_level(const Block& block, const CheckedBlock& checked, int level) {
  const std::span<const CoinRecord* const> spent = checked.checks.spent();
  switch (level) {
    case 0:
      __builtin_prefetch(&block);
      __builtin_prefetch(&checked);
      __builtin_prefetch(&checked.checks);
      break;
    case 1:
      __builtin_prefetch(&block.transactions.items());
      prefetch_range(spent.data(), spent.size() * sizeof(spent[0]));
      break;
    case 2:
      prefetch_items(block.transactions.items());
      for (const CoinRecord* coin : spent) {
        if (coin == nullptr) continue;
        __builtin_prefetch(coin);
        __builtin_prefetch(&coin->is_coinbase);
      }
      break;
    case 3:
      for (const Transaction& tx : block.transactions) {
        prefetch_items(tx.inputs);
        prefetch_items(tx.outputs);
      }
      for (const CoinRecord* coin : spent) {
        if (coin != nullptr) __builtin_prefetch(coin->tx_out.script_pubkey.data());
      }
      break;
    case 4:
      for (const Transaction& tx : block.transactions) {
        for (const TxIn& input : tx.inputs) prefetch_items(input.signature_script);
        for (const TxOut& out : tx.outputs) __builtin_prefetch(out.script_pubkey.data());
      }
      break;
    default:
      break;
  }
}
// How many blocks ahead each level is asked for.
constexpr size_t kLevelAhead[] = {6, 5, 3, 2, 1};
constexpr int kLevels = static_cast<int>(std::size(kLevelAhead));

}  // namespace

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
    // A batch's first blocks come before any lead: each level of them is asked for at once.
    for (size_t first = 0; first < std::min(batch.size(), kLevelAhead[0]); ++first) {
      for (int level = 0; level < kLevels; ++level) {
        if (first < kLevelAhead[level]) {
          prefetch_level(*batch[first].block, *batch[first].checked, level);
        }
      }
    }
    for (size_t at = 0; at < batch.size(); ++at) {
      Job& job = batch[at];
      for (int level = 0; level < kLevels; ++level) {
        const size_t target = at + kLevelAhead[level];
        if (target < batch.size()) {
          prefetch_level(*batch[target].block, *batch[target].checked, level);
        }
      }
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
