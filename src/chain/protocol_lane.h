#pragma once
// The protocol part of a chain replay's blocks (the protocol block rules, then the block
// applied to the carried protocol state), block after block, beside the thread that checks
// and connects the next blocks. The rules read what each block's own input checks found and
// the state the earlier blocks left, never the coins the checking thread goes on changing, so
// the two parts of consecutive blocks overlap; a replay's answer is still the failure that
// comes first in the sequential order, which StepFailure::before states.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "chain/block_input_checks.h"
#include "chain/prepared_block.h"
#include "chain/protocol_rules.h"
#include "config/config.h"
#include "records/hashing.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::chain {

// What a block's own checks found, kept for its protocol part.
struct CheckedBlock {
  std::vector<Hash32> txids;  // block order
  BlockInputChecks checks;    // over `txids`
  // The coins the block's transactions spent, taken out of the set as they were spent:
  // `checks` holds them by address. Those of the set before the block join them when the
  // block is connected.
  std::vector<UtxoSet::node_type> spent;
  // For checks the lane runs before the protocol part (ProtocolLane::BlockChecks): the
  // transactions 1 to `rules_through` are theirs, and when `coins_passed` is false the checks
  // of the block's coins failed after those and nothing else of the block runs.
  size_t rules_through = 0;
  bool coins_passed = true;
  // The inputs of the block's prepared form (and its cache), when it came prepared.
  bool has_prepared = false;
  PreparedBlock prepared;
};

// A block's steps in the order validation takes them.
enum class BlockStep { kBlockChecks, kProtocolRules, kConnection, kProtocolState };

struct StepFailure {
  size_t height = 0;
  BlockStep step = BlockStep::kBlockChecks;
  Error error;
  // Where in its step: the block checks number theirs as block_check_position() does.
  size_t at = 0;
  // Whether this failure comes first when blocks are validated one after the other.
  bool before(const StepFailure& other) const {
    if (height != other.height) return height < other.height;
    if (step != other.step) return step < other.step;
    return at < other.at;
  }
};

class ProtocolLane {
 public:
  // Checks of a block that run on the lane before its protocol part, in block order: the
  // block's failure, if any.
  using BlockChecks = std::function<std::optional<StepFailure>(const Block& block, size_t height,
                                                               CheckedBlock& checked)>;

  // `rules`, `state` (the state after the blocks below the first one submitted) and `config`
  // must outlive the lane. With `threaded` the blocks run on a thread of the lane's own
  // ("orv-protocols"), else inside submit(); a thread that cannot start leaves it inline.
  // `checks_first`, when given, runs for each block before its protocol part, which runs
  // only when they passed and the block's `coins_passed` is set.
  ProtocolLane(const ProtocolRules& rules, ProtocolStateBase& state, const config::Config& config,
               bool threaded, BlockChecks checks_first = nullptr);
  // Drops what has not started and waits for the block running.
  ~ProtocolLane();
  ProtocolLane(const ProtocolLane&) = delete;
  ProtocolLane& operator=(const ProtocolLane&) = delete;

  // Whether submitted blocks run beside the caller.
  bool threaded() const { return thread_.joinable(); }

  // The protocol part of `block` at `height`, after every block submitted before it; nothing
  // runs once one failed. `block`, `below` and their transactions must stay where they are
  // until drain() or stop() returned. `utxos` is the set before the block, read only inline:
  // the thread gives the rules an empty set, which they do not read while `checked` holds
  // the block's input checks. Waits while the lane holds many blocks already.
  // The caller may go on adding to `checked->spent` until it submits the next block.
  void submit(const Block& block, std::span<const Block> below, size_t height,
              std::shared_ptr<CheckedBlock> checked, const UtxoSet& utxos);
  // For the submitting thread: a CheckedBlock of an earlier block that the lane ran and let
  // go of, to be filled again for a later block (its buffers, and the nodes of the
  // coins it kept spent, stay allocated); null when there is none.
  std::shared_ptr<CheckedBlock> reusable();
  // Whether a submitted block failed (blocks before it may still be running).
  bool failed() const;
  // Waits until every submitted block ran or was dropped; the first failure. Rethrows on the
  // caller's thread what a rule threw.
  std::optional<StepFailure> drain();
  // Drops the blocks that have not started and waits for the one running.
  void stop();
  // stop(), then the checked blocks the lane still holds for reuse, with the coins they kept
  // spent, for the caller to free where it likes.
  std::vector<std::shared_ptr<CheckedBlock>> take_checked();

 private:
  struct Job {
    const Block* block;
    std::span<const Block> below;
    size_t height;
    std::shared_ptr<CheckedBlock> checked;
    size_t inputs = 0;  // of the block's transactions after the coinbase
  };
  // Whether the queue takes another block; guarded by mutex_.
  bool has_room_locked() const {
    return queue_.size() < kMaxQueued && queued_inputs_ < kMaxQueuedInputs;
  }
  // Blocks, and inputs of them, that may wait for the lane: the submitting thread runs ahead
  // while the lane waits for what its first block needs (a replay's signature results), and
  // the blocks waiting keep the coins they spent.
  static constexpr size_t kMaxQueued = 4096;
  static constexpr size_t kMaxQueuedInputs = size_t{1} << 16;
  // A waiting lane is woken once this many blocks wait for it (or by drain()): a wake-up is a
  // system call, and one per block cost the caller more than the blocks' rules. A lane that
  // waits has caught up and runs a block in about half the caller's time, so it still ends
  // soon after the caller; one wake-up per 32 blocks was still a tenth of a replay's time.
  static constexpr size_t kWakeAt = 256;
  // Checked blocks a batch gives back at a time.
  static constexpr size_t kHandBackAt = 8;

  // Whether the block passed; a failure is kept in failure_.
  bool run(Job& job, const UtxoSet& utxos);
  void work();

  const ProtocolRules& rules_;
  ProtocolStateBase& state_;
  const config::Config& config_;
  const BlockChecks checks_first_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;   // for the lane's thread
  std::condition_variable changed_;      // for submit() and drain(): room, or a block done
  std::deque<Job> queue_;                // guarded by mutex_
  size_t queued_inputs_ = 0;             // guarded by mutex_: the inputs of queue_'s blocks
  bool running_ = false;                 // guarded by mutex_: a job is outside the queue
  bool lane_waiting_ = false;            // guarded by mutex_
  int callers_waiting_ = 0;              // guarded by mutex_
  bool stopping_ = false;                // guarded by mutex_
  // Set by stop(): the lane's thread drops the rest of the batch it took.
  std::atomic<bool> stop_requested_{false};
  std::optional<StepFailure> failure_;   // guarded by mutex_
  // Set with failure_ or thrown_: failed() is asked twice a block by the submitting thread,
  // and taking the lock for it met the lane's hand-backs.
  std::atomic<bool> ended_{false};
  // What the lane's blocks were checked with, handed back to the submitting thread once run,
  // which fills them again: freeing them would cost that thread, a replay's critical path,
  // and freeing them here contends for its allocator.
  std::vector<std::shared_ptr<CheckedBlock>> done_;  // guarded by mutex_
  // The submitting thread only: those taken from done_, or run inline.
  std::vector<std::shared_ptr<CheckedBlock>> reusable_;
  std::exception_ptr thrown_;            // guarded by mutex_
  std::thread thread_;
};

}  // namespace orv::chain
