#pragma once
// The ECDSA checks of a block spread over a bounded pool of worker threads. The validating
// thread opens a batch, adds the block's signature checks in input order while it runs the
// cheaper rules itself, and settles the batch before it reports anything: settling says
// whether some added check failed, which is exactly when the sequential checks would have
// stopped at "signature verification failed" before any later failure.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "chain/prepared_block.h"
#include "chain/signature_cache.h"
#include "records/hashing.h"

namespace orv::chain {

// One check: the key and signature bytes (views into the block, which must outlive the
// batch) and the signed digest.
struct SignatureCheck {
  std::span<const uint8_t> public_key;
  std::span<const uint8_t> signature;
  Hash32 message_hash{};
};

class SignatureCheckBatch;

// The worker threads ("orv-sigcheck-1", "orv-sigcheck-2", …). A pool of n threads starts
// n - 1 workers, when the first batch queues a check: the thread that settles a batch is the
// n-th and runs whatever no worker has taken, so a batch completes even when no worker ever
// runs.
class SignatureCheckQueue {
 public:
  // `threads` is clamped to 1..kMaxSignatureCheckThreads.
  explicit SignatureCheckQueue(unsigned threads);
  // Stops and joins the workers. Every batch on the queue keeps it alive, so none is open.
  ~SignatureCheckQueue();
  SignatureCheckQueue(const SignatureCheckQueue&) = delete;
  SignatureCheckQueue& operator=(const SignatureCheckQueue&) = delete;

  // Threads that verify, the settling caller included (1 when every check runs inline); the
  // workers among them may not have started yet.
  unsigned threads() const { return threads_; }
  // Batches with queued checks not yet settled: their checks may still read what they point at.
  size_t open_batches();

 private:
  friend class SignatureCheckBatch;

  void work();
  // Starts the workers unless they were started; returns once each is running.
  void start_workers();
  SignatureCheckBatch* claimable_batch_locked() const;
  void open(SignatureCheckBatch* batch);
  // For the adding thread: wakes a worker only when every one sleeps.
  void wake_if_every_worker_sleeps();
  // For workers: wakes up to `wanted` sleepers that no wake is on its way to yet.
  void wake_sleepers(size_t wanted);
  void close(SignatureCheckBatch* batch);

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable helper_left_;  // also: a worker started
  std::vector<SignatureCheckBatch*> open_batches_;  // guarded by mutex_
  std::atomic<int> sleeping_{0};
  int pending_wakes_ = 0;  // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
  size_t started_ = 0;     // guarded by mutex_
  const unsigned threads_;
  std::mutex start_mutex_;
  std::atomic<bool> workers_started_{false};
  // The workers start_workers() started, once they all run.
  std::atomic<int> running_workers_{0};
  std::vector<std::thread> workers_;  // written once, by start_workers()
};

inline constexpr unsigned kMaxSignatureCheckThreads = 64;

// The checks of one block. One thread adds and settles; workers only run checks.
class SignatureCheckBatch {
 public:
  // Whether the batch only answers if every check passed (and skips the rest after a
  // failure), or keeps each check's own outcome for passed().
  enum class Outcomes { kAll, kEach };

  // Room for `capacity` queued checks (a block's input count); checks beyond it and every
  // check of a one-thread queue (or no queue) run inside add(). With Outcomes::kEach at most
  // `capacity` checks may be added.
  SignatureCheckBatch(std::shared_ptr<SignatureCheckQueue> queue, size_t capacity,
                      Outcomes outcomes);
  // As above with Outcomes::kAll. With a `cache`, once the batch settled with every check
  // passed the cache learns the ones that ran; with kConsult as well, a check it holds passes
  // without being run.
  enum class CacheUse { kLearn, kConsult };
  SignatureCheckBatch(std::shared_ptr<SignatureCheckQueue> queue, size_t capacity,
                      std::shared_ptr<SignatureCache> cache = nullptr,
                      CacheUse use = CacheUse::kConsult);
  // Settles first, so that no worker touches the batch afterwards.
  ~SignatureCheckBatch();
  SignatureCheckBatch(const SignatureCheckBatch&) = delete;
  SignatureCheckBatch& operator=(const SignatureCheckBatch&) = delete;

  // Adds the next check in input order. False when it (run inline) or an earlier check has
  // already failed: the caller stops there with the signature failure.
  bool add(const SignatureCheck& check);
  // The same for a check of what `ahead` describes (from prepared_input(), with its digest),
  // whose cache entry is taken from it when it was made for this batch's cache.
  bool add(const SignatureCheck& check, const PreparedInput* ahead);
  // Runs the checks no worker has taken, waits for the rest; true when every added check
  // passed. Later calls give the same answer; add() must not follow.
  bool settle();
  // For a batch whose answer is no longer wanted: the checks not run yet are skipped, the
  // ones running are waited for, and the cache learns nothing. Settled afterwards, as failed.
  void abandon();
  // With Outcomes::kEach, after settle(): whether the check added as number `index` (from 0)
  // passed.
  bool passed(size_t index) const { return outcomes_[index] != 0; }

  // Keeps the checks added from now on, neither looked up nor run, until release() brings
  // the cache to look them up in: a replay goes on with its other checks while the
  // directory's signature results still load. A batch held when it settles fails. Before
  // the first add(), on a batch with a cache use and no cache.
  void hold();
  // Gives a held batch its cache, and adds the checks kept, in their order.
  void release(std::shared_ptr<SignatureCache> cache);
  bool held() const { return holding_; }

  // What was worked out ahead for the block's inputs, which the input checks adding to this
  // batch take instead of hashing again (chain/prepared_block.h); `inputs` outlives the batch.
  void use_prepared(const PreparedBlock& block) { prepared_ = PreparedInputs(block); }
  // What was worked out for `input`, or null. Adder only.
  const PreparedInput* prepared_input(const TxIn& input) { return prepared_.find(input); }

 private:
  friend class SignatureCheckQueue;

  bool claimable() const { return unclaimed() > 0; }
  size_t unclaimed() const {
    const size_t next = next_.load(std::memory_order_relaxed);
    const size_t published = published_.load(std::memory_order_acquire);
    return next < published ? published - next : 0;
  }
  // Claims and runs checks until none is left unclaimed; with a `waker` (a worker's queue),
  // wakes sleeping workers for the checks left behind the one in hand.
  void run_claimed(SignatureCheckQueue* waker = nullptr) noexcept;
  // Claims and runs one check; false when none was left unclaimed.
  bool run_one() noexcept;
  // The next unclaimed check's number, now the caller's to run; nothing when none is left.
  std::optional<size_t> claim() noexcept;
  void run_claimed_check(size_t index) noexcept;
  void record_failure();

  // The queue, shared by both constructors; the slots come with the first queued check.
  void start(std::shared_ptr<SignatureCheckQueue> queue, size_t capacity);
  void open_on_queue();

  // Runs checks_[index] (or `check`, run inline as number `index`) and records its outcome.
  void run_and_record(const SignatureCheck& check, size_t index) noexcept;

  std::shared_ptr<SignatureCheckQueue> queue_;  // null: inline
  bool opened_ = false;                         // adder only: on the queue's list, slots made
  bool each_ = false;
  std::unique_ptr<uint8_t[]> outcomes_;  // kEach: one per added check, each written once
  std::unique_ptr<SignatureCheck[]> checks_;
  std::shared_ptr<SignatureCache> cache_;      // adder only
  PreparedInputs prepared_;                    // adder only
  bool consult_ = false;                       // adder only
  std::vector<SignatureCacheKey> ran_keys_;    // adder only: entries of the checks that ran
  // A check added while held, with what add() reads of what was prepared for it, copied:
  // the prepared block it came from may be filled again before release().
  struct HeldCheck {
    SignatureCheck check;
    bool prepared = false;
    bool has_cache_key = false;
    bool known = false;
    bool lookup_pending = false;
    SignatureCacheKey cache_key{};
  };
  bool holding_ = false;                       // adder only
  std::vector<HeldCheck> held_;                // adder only
  size_t inputs_ = 0;                          // adder only: the capacity asked for
  size_t capacity_ = 0;
  size_t added_ = 0;                    // adder only
  std::atomic<size_t> published_{0};    // checks_[0, published_) are complete
  std::atomic<size_t> next_{0};         // first unclaimed check
  std::atomic<bool> failed_{false};
  int helpers_ = 0;                     // workers inside run_claimed(); queue mutex
  bool settling_ = false;               // queue mutex
  bool settled_ = false;                // adder only
};

// The process-wide queue that block validation, block connection and chain replay share.
// Started on first use with the thread count below.
std::shared_ptr<SignatureCheckQueue> signature_check_queue();

// Threads of the process-wide queue: the value of ORV_SIGCHECK_THREADS (1..64) when it is
// set, else the cores this process may run on. A bad value is reported once on stderr and
// the default is used.
unsigned default_signature_check_threads();

// The rule above for a setting (null when unset) and a core count; `warning` receives the
// text for a value that is not a whole number from 1 to 64, and stays empty otherwise.
unsigned signature_check_threads_from(const char* setting, unsigned cores, std::string* warning);

// Replaces the process-wide queue with one of `threads` threads (0: the default). Batches
// already open finish on the queue they started on.
void set_signature_check_threads(unsigned threads);

// The threads the process-wide queue has or will have once started, without starting it:
// the count the last set_signature_check_threads() asked for, else the default.
unsigned signature_check_queue_threads();

}  // namespace orv::chain
