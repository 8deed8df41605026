#include "chain/signature_check_queue.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "chain/signatures.h"

namespace orv::chain {
namespace {

unsigned clamp_threads(unsigned threads) {
  return std::clamp(threads, 1u, kMaxSignatureCheckThreads);
}

bool run_check(const SignatureCheck& check) noexcept {
  // verify_ecdsa_signature reports through its value; nothing here may throw into a worker.
  return verify_ecdsa_signature(check.public_key, check.signature, check.message_hash);
}

}  // namespace

SignatureCheckQueue::SignatureCheckQueue(unsigned threads) : threads_(clamp_threads(threads)) {
  if (threads_ > 1) start_signature_verification();
}

void SignatureCheckQueue::start_workers() {
  if (workers_started_.load(std::memory_order_acquire)) return;
  std::lock_guard starting(start_mutex_);
  if (workers_started_.load(std::memory_order_relaxed)) return;
  const unsigned workers = threads_ - 1;
  workers_.reserve(workers);
  for (unsigned i = 1; i <= workers; ++i) {
    // The whole name fits the 15 bytes Linux keeps ("orv-sigcheck-64" at most), so the
    // thread is named directly: a thread-local copy would outlive a fork as a leak.
    std::string name = "orv-sigcheck-" + std::to_string(i);
    try {
      workers_.emplace_back([this, name = std::move(name)] {
        pthread_setname_np(pthread_self(), name.c_str());
        try {
          work();
        } catch (...) {
          // Checks never throw; only the mutex could, which glibc's does not. The worker
          // ends and the settling threads run what it would have taken.
        }
      });
    } catch (const std::system_error&) {
      break;  // fewer workers only cost speed: the settling thread runs what none takes
    }
  }
  // Named and waiting once the first check is queued, so that what a caller sees of the
  // process's threads then does not depend on scheduling.
  {
    std::unique_lock lock(mutex_);
    helper_left_.wait(lock, [this] { return started_ == workers_.size(); });
  }
  running_workers_.store(static_cast<int>(workers_.size()));
  workers_started_.store(true, std::memory_order_release);
}

SignatureCheckQueue::~SignatureCheckQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

SignatureCheckBatch* SignatureCheckQueue::claimable_batch_locked() const {
  for (SignatureCheckBatch* batch : open_batches_) {
    if (batch->claimable()) return batch;
  }
  return nullptr;
}

void SignatureCheckQueue::work() {
  std::unique_lock lock(mutex_);
  ++started_;
  helper_left_.notify_all();
  while (!stopping_) {
    SignatureCheckBatch* batch = claimable_batch_locked();
    if (batch == nullptr) {
      // Announce the sleep before looking once more, so that an add() either sees a
      // sleeper to wake or its check is seen here.
      sleeping_.fetch_add(1);
      batch = claimable_batch_locked();
      if (batch == nullptr) {
        work_ready_.wait(lock);
        if (pending_wakes_ > 0) --pending_wakes_;
      }
      sleeping_.fetch_sub(1);
      if (batch == nullptr) continue;
    }
    ++batch->helpers_;
    lock.unlock();
    batch->run_claimed(this);
    lock.lock();
    if (--batch->helpers_ == 0 && batch->settling_) helper_left_.notify_all();
  }
}

void SignatureCheckQueue::open(SignatureCheckBatch* batch) {
  // The workers start with the first check that is to run rather than with the queue: a
  // process that replays stored blocks finds nearly every check among the known results,
  // and starting and ending the workers (each giving its stack back as it ends, a round of
  // interrupts to every core the process runs on) cost it more than what was left to check.
  start_workers();
  std::lock_guard lock(mutex_);
  open_batches_.push_back(batch);
}

void SignatureCheckQueue::wake_if_every_worker_sleeps() {
  // A worker that is awake finds the check when it next looks (it announces a sleep before
  // its last look), and wakes sleepers for whatever it leaves: the adding thread, on which
  // every block waits, then makes a system call only when the pool has gone to sleep instead
  // of one for nearly every check.
  if (sleeping_.load() < running_workers_.load()) return;
  wake_sleepers(1);
}

void SignatureCheckQueue::wake_sleepers(size_t wanted) {
  // Wakes only cost speed when missed (the settling thread runs every unclaimed check), so
  // the common case, every worker busy, takes no lock.
  if (sleeping_.load() == 0) return;
  int woken = 0;
  {
    std::lock_guard lock(mutex_);
    const int idle = sleeping_.load() - pending_wakes_;
    if (idle <= 0) return;
    woken = static_cast<int>(std::min(static_cast<size_t>(idle), wanted));
    pending_wakes_ += woken;
  }
  for (int i = 0; i < woken; ++i) work_ready_.notify_one();
}

size_t SignatureCheckQueue::open_batches() {
  std::lock_guard lock(mutex_);
  return open_batches_.size();
}

void SignatureCheckQueue::close(SignatureCheckBatch* batch) {
  std::unique_lock lock(mutex_);
  batch->settling_ = true;
  // Nothing is left to claim, so no worker enters once the ones inside have left. Meanwhile,
  // when every worker is busy, this thread verifies for the later batches, one check at a
  // time so that it is back soon after the last helper leaves: a replay keeps a window of
  // blocks in flight, and a settling thread that only waited would leave its core idle for as
  // long as the window is full. While a worker sleeps it is woken for those checks instead:
  // the settling thread's next block is what everything else waits for.
  while (batch->helpers_ != 0) {
    SignatureCheckBatch* other = claimable_batch_locked();
    if (other != nullptr && sleeping_.load() > 0) {
      const int idle = sleeping_.load() - pending_wakes_;
      const int woken = std::min(idle, static_cast<int>(std::min<size_t>(other->unclaimed(), 64)));
      if (woken > 0) {
        pending_wakes_ += woken;
        for (int i = 0; i < woken; ++i) work_ready_.notify_one();
      }
      other = nullptr;
    }
    if (other == nullptr) {
      helper_left_.wait(lock);
      continue;
    }
    ++other->helpers_;
    lock.unlock();
    (void)other->run_one();
    lock.lock();
    if (--other->helpers_ == 0 && other->settling_) helper_left_.notify_all();
  }
  std::erase(open_batches_, batch);
}

SignatureCheckBatch::SignatureCheckBatch(std::shared_ptr<SignatureCheckQueue> queue,
                                         size_t capacity, Outcomes outcomes)
    : each_(outcomes == Outcomes::kEach) {
  if (each_) outcomes_ = std::make_unique<uint8_t[]>(capacity);
  start(std::move(queue), capacity);
}

SignatureCheckBatch::SignatureCheckBatch(std::shared_ptr<SignatureCheckQueue> queue,
                                         size_t capacity, std::shared_ptr<SignatureCache> cache,
                                         CacheUse use)
    : cache_(std::move(cache)), consult_(use == CacheUse::kConsult), inputs_(capacity) {
  start(std::move(queue), capacity);
}

void SignatureCheckBatch::start(std::shared_ptr<SignatureCheckQueue> queue, size_t capacity) {
  if (queue == nullptr || queue->threads() == 1 || capacity < 2) return;
  queue_ = std::move(queue);
  capacity_ = capacity;
}

// The slots and the queue's list wait for the first check that is to run: in a replay of
// stored blocks nearly every check is a known result, and a block whose checks all are would
// otherwise pay for slots it never fills and for the queue's lock twice.
void SignatureCheckBatch::open_on_queue() {
  checks_ = std::make_unique<SignatureCheck[]>(capacity_);
  queue_->open(this);
  opened_ = true;
}

SignatureCheckBatch::~SignatureCheckBatch() { settle(); }

void SignatureCheckBatch::abandon() {
  record_failure();
  settle();
}

void SignatureCheckBatch::record_failure() { failed_.store(true, std::memory_order_relaxed); }

void SignatureCheckBatch::run_and_record(const SignatureCheck& check, size_t index) noexcept {
  const bool passed = run_check(check);
  // Each slot has one writer; settle() orders the writes before passed() reads them.
  if (each_) outcomes_[index] = passed ? 1 : 0;
  if (!passed) record_failure();
}

bool SignatureCheckBatch::add(const SignatureCheck& check) { return add(check, nullptr); }

void SignatureCheckBatch::hold() {
  holding_ = true;
  held_.reserve(inputs_);
}

void SignatureCheckBatch::release(std::shared_ptr<SignatureCache> cache) {
  if (!holding_) return;
  holding_ = false;
  cache_ = std::move(cache);
  const std::vector<HeldCheck> held = std::exchange(held_, {});
  PreparedInput ahead;
  for (const HeldCheck& kept : held) {
    ahead.has_cache_key = kept.has_cache_key;
    ahead.known = kept.known;
    ahead.lookup_pending = kept.lookup_pending;
    ahead.cache_key = kept.cache_key;
    if (!add(kept.check, kept.prepared ? &ahead : nullptr)) break;
  }
}

bool SignatureCheckBatch::add(const SignatureCheck& check, const PreparedInput* ahead) {
  if (!each_ && failed_.load(std::memory_order_relaxed)) return false;
  if (holding_) {
    HeldCheck& kept = held_.emplace_back();
    kept.check = check;
    if (ahead != nullptr) {
      kept.prepared = true;
      kept.has_cache_key = ahead->has_cache_key;
      kept.known = ahead->known;
      kept.lookup_pending = ahead->lookup_pending;
      kept.cache_key = ahead->cache_key;
    }
    return true;
  }
  if (cache_) {
    // Only a kAll batch has a cache, so skipping a check shifts no kEach outcome number.
    const bool prepared = ahead != nullptr && ahead->has_cache_key &&
                          prepared_.cache() == cache_.get();
    const SignatureCacheKey key =
        prepared ? ahead->cache_key
                 : cache_->key_of(check.public_key, check.signature, check.message_hash);
    // A known result takes no slot: the workers run only what is published. What the cache
    // said when the block was prepared stands: an entry is a check that passed, whether the
    // cache still keeps it or not. An entry made before the cache's entries were there is
    // looked up now.
    if (consult_ &&
        (prepared && !ahead->lookup_pending ? ahead->known : cache_->contains(key))) {
      return true;
    }
    if (ran_keys_.empty()) ran_keys_.reserve(inputs_);
    ran_keys_.push_back(key);
  }
  const size_t index = added_++;
  if (index >= capacity_) {
    run_and_record(check, index);
    return each_ || !failed_.load(std::memory_order_relaxed);
  }
  if (!opened_) open_on_queue();
  checks_[index] = check;
  published_.store(index + 1, std::memory_order_seq_cst);
  queue_->wake_if_every_worker_sleeps();
  return true;
}

void SignatureCheckBatch::run_claimed(SignatureCheckQueue* waker) noexcept {
  while (const std::optional<size_t> index = claim()) {
    // What this thread leaves while it verifies can start on other cores meanwhile.
    if (waker != nullptr) {
      if (const size_t left = unclaimed(); left > 0) waker->wake_sleepers(left);
    }
    run_claimed_check(*index);
  }
}

bool SignatureCheckBatch::run_one() noexcept {
  const std::optional<size_t> index = claim();
  if (index) run_claimed_check(*index);
  return index.has_value();
}

std::optional<size_t> SignatureCheckBatch::claim() noexcept {
  size_t index = next_.load(std::memory_order_relaxed);
  while (index < published_.load(std::memory_order_acquire)) {
    if (next_.compare_exchange_weak(index, index + 1, std::memory_order_relaxed)) return index;
  }
  return std::nullopt;
}

void SignatureCheckBatch::run_claimed_check(size_t index) noexcept {
  // After a failure the outcome is known; the rest are claimed without the work, unless
  // each check's own outcome is asked for.
  if (each_ || !failed_.load(std::memory_order_relaxed)) run_and_record(checks_[index], index);
}

bool SignatureCheckBatch::settle() {
  if (!settled_) {
    settled_ = true;
    // Checks never looked up nor run vouch for nothing.
    if (holding_) {
      holding_ = false;
      held_.clear();
      record_failure();
    }
    if (opened_) {
      run_claimed();
      queue_->close(this);
    }
    // Only a batch whose every check passed says which ran and passed.
    if (cache_ && !failed_.load(std::memory_order_relaxed)) cache_->insert(ran_keys_);
  }
  // The queue mutex taken in close() orders every worker's failure before this read.
  return !failed_.load(std::memory_order_relaxed);
}

namespace {

// A forked child has none of the parent's workers: the queue it inherits is never used or
// joined there (only kept reachable), and the child starts its own on first use.
struct ProcessQueue {
  std::mutex mutex;
  std::shared_ptr<SignatureCheckQueue> queue;                   // guarded by mutex
  std::vector<std::shared_ptr<SignatureCheckQueue>> inherited;  // in a forked child
};

ProcessQueue& process_queue() {
  static ProcessQueue* const holder = [] {
    auto* created = new ProcessQueue();
    pthread_atfork([] { process_queue().mutex.lock(); },
                   [] { process_queue().mutex.unlock(); },
                   [] {
                     ProcessQueue& child = process_queue();
                     if (child.queue != nullptr) {
                       child.inherited.push_back(std::move(child.queue));
                     }
                     child.mutex.unlock();
                   });
    return created;
  }();
  return *holder;
}

// Joins the workers when the process ends normally.
struct StopAtExit {
  ~StopAtExit() {
    std::shared_ptr<SignatureCheckQueue> queue;
    {
      ProcessQueue& holder = process_queue();
      std::lock_guard lock(holder.mutex);
      queue = std::move(holder.queue);
    }
  }
};

// Registers the join at exit; called before the process-wide queue starts its workers.
// libcrypto frees a thread's state when the thread ends, but drops the state of threads still
// running in its own exit cleanup, so no worker may outlive it. Exit handlers run in reverse
// order of registration, so libcrypto is started first (its default start, which registers
// that cleanup; no options does nothing) and its cleanup runs after the join.
void stop_at_exit() {
  static const StopAtExit registered = [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    return StopAtExit{};
  }();
}

unsigned available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  const unsigned reported = std::thread::hardware_concurrency();
  return reported == 0 ? 1 : reported;
}

}  // namespace

unsigned signature_check_threads_from(const char* setting, unsigned cores, std::string* warning) {
  const unsigned fallback = clamp_threads(cores);
  if (setting == nullptr) return fallback;
  const std::string_view value(setting);
  unsigned parsed = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  if (ec != std::errc() || end != value.data() + value.size() || parsed < 1 ||
      parsed > kMaxSignatureCheckThreads) {
    *warning = "warning: ORV_SIGCHECK_THREADS must be a whole number from 1 to " +
               std::to_string(kMaxSignatureCheckThreads) + "; using " +
               std::to_string(fallback);
    return fallback;
  }
  return parsed;
}

unsigned default_signature_check_threads() {
  static const unsigned threads = [] {
    std::string warning;
    const unsigned chosen = signature_check_threads_from(std::getenv("ORV_SIGCHECK_THREADS"),
                                                         available_cores(), &warning);
    if (!warning.empty()) std::fprintf(stderr, "%s\n", warning.c_str());
    return chosen;
  }();
  return threads;
}

std::shared_ptr<SignatureCheckQueue> signature_check_queue() {
  ProcessQueue& holder = process_queue();
  stop_at_exit();
  std::lock_guard lock(holder.mutex);
  if (holder.queue == nullptr) {
    holder.queue = std::make_shared<SignatureCheckQueue>(default_signature_check_threads());
  }
  return holder.queue;
}

// What set_signature_check_threads() asked for last; 0 until then.
std::atomic<unsigned> asked_threads{0};

void set_signature_check_threads(unsigned threads) {
  stop_at_exit();
  const unsigned chosen = clamp_threads(threads == 0 ? default_signature_check_threads() : threads);
  asked_threads.store(chosen);
  auto replacement = std::make_shared<SignatureCheckQueue>(chosen);
  std::shared_ptr<SignatureCheckQueue> old;
  {
    ProcessQueue& holder = process_queue();
    std::lock_guard lock(holder.mutex);
    old = std::exchange(holder.queue, std::move(replacement));
  }
  // `old` joins its workers here unless an open batch still holds it.
}

unsigned signature_check_queue_threads() {
  const unsigned asked = asked_threads.load();
  return asked != 0 ? asked : default_signature_check_threads();
}

}  // namespace orv::chain
