#include "platform/thread.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace orv::platform {
namespace {
thread_local std::string t_thread_name;

// A std::thread, or a thread started with its own stack size, which std::thread cannot do.
struct BackgroundThread {
  std::thread thread;
  std::optional<pthread_t> sized;
  std::shared_ptr<std::atomic<bool>> finished;

  void join() {
    if (thread.joinable()) thread.join();
    if (sized) pthread_join(*std::exchange(sized, std::nullopt), nullptr);
  }
};

// Never destroyed: a std::thread still joinable at static destruction would end the process.
struct BackgroundRegister {
  std::mutex mutex;
  std::vector<BackgroundThread> threads;
};

BackgroundRegister& background_register() {
  static BackgroundRegister* reg = new BackgroundRegister();
  return *reg;
}

// Joins outside the register's lock: a finishing thread may still start a successor.
void join_all(std::vector<BackgroundThread>& threads) {
  for (BackgroundThread& t : threads) t.join();
}

// The body of every thread we start: its name first, and no failure ends the process.
std::function<void()> named_body(std::string name, std::function<void()> body) {
  return [name = std::move(name), body = std::move(body)]() mutable {
    set_current_thread_name(std::move(name));
    // One thread's failure must never end the process: report it and let the thread end.
    try {
      body();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "warning: thread %s stopped: %s\n", current_thread_name().c_str(),
                   e.what());
    } catch (...) {
      std::fprintf(stderr, "warning: thread %s stopped: unknown failure\n",
                   current_thread_name().c_str());
    }
  };
}

Result<pthread_t> start_sized_thread(size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return Error(std::strerror(rc));
  int rc = pthread_attr_setstacksize(&attr, std::max<size_t>(stack_bytes, PTHREAD_STACK_MIN));
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
          std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
          (*run)();
          return nullptr;
        },
        owned.get());
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error(std::strerror(rc));
  owned.release();  // the thread owns it now
  return thread;
}

void register_background_thread(BackgroundThread thread) {
  BackgroundRegister& reg = background_register();
  std::vector<BackgroundThread> done;
  {
    std::lock_guard lock(reg.mutex);
    auto ended = std::partition(reg.threads.begin(), reg.threads.end(), [](const auto& t) {
      return !t.finished->load(std::memory_order_acquire);
    });
    done.assign(std::make_move_iterator(ended), std::make_move_iterator(reg.threads.end()));
    reg.threads.erase(ended, reg.threads.end());
    reg.threads.push_back(std::move(thread));
  }
  join_all(done);
}

// Runs `body`, then marks the thread finished for the register.
std::function<void()> marking_finished(std::function<void()> body,
                                       std::shared_ptr<std::atomic<bool>> finished) {
  return [body = std::move(body), finished = std::move(finished)] {
    body();
    finished->store(true, std::memory_order_release);
  };
}

// One run_spread() call, for the helpers that join it.
struct SpreadTask {
  const std::function<void()>* take_jobs;
  const std::string* name;
  unsigned wanted;      // helpers it may still take
  unsigned inside = 0;  // helpers running take_jobs
};

// The helpers of run_spread(), kept from one call to the next. Started for each call and
// joined at its end, they cost more than many of the jobs they shared: on a machine whose
// cores are virtual, fourteen threads took 7-8 ms to start and end, mostly in the rounds of
// TLB-flush interrupts each one's end sends to every core the process runs on. Helpers only
// start while fewer are idle than a call wants, so the pool grows to the most that calls
// running at once asked for, within kMaxSpreadHelpers.
class SpreadPool {
 public:
  void post(SpreadTask& task) {
    std::unique_lock lock(mutex_);
    tasks_.push_back(&task);
    while (idle_ < waiting_helpers_locked() && threads_.size() < kMaxSpreadHelpers) {
      Result<std::thread> started = spawn_named_thread(*task.name, [this] { serve(); });
      // Fewer helpers only cost speed.
      if (!started.ok()) break;
      threads_.push_back(std::move(started).value());
      ++idle_;  // counted before it runs, so that the next call does not start another
    }
    const unsigned woken = task.wanted;
    lock.unlock();
    // As many as the call may take: waking every idle helper for each call had them all
    // queue on the lock, most of them for nothing.
    for (unsigned i = 0; i < woken; ++i) work_.notify_one();
  }

  // Once the caller ran out of jobs: no helper joins `task` any more, and those inside it
  // are waited for.
  void finish(SpreadTask& task) {
    std::unique_lock lock(mutex_);
    std::erase(tasks_, &task);
    left_.wait(lock, [&] { return task.inside == 0; });
  }

 private:
  static constexpr size_t kMaxSpreadHelpers = 64;

  // A helper outlives the call that started it, so it cannot keep that caller's signal mask
  // as a thread started per call did. It blocks every signal sent from outside instead: the
  // node takes its stop signals on one thread of its own, which every other thread leaves
  // them to. The faults a job itself may raise keep their handlers.
  static void block_outside_signals() {
    sigset_t outside;
    sigfillset(&outside);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&outside, fault);
    pthread_sigmask(SIG_BLOCK, &outside, nullptr);
  }

  unsigned waiting_helpers_locked() const {
    unsigned wanted = 0;
    for (const SpreadTask* task : tasks_) wanted += task->wanted;
    return wanted;
  }

  void serve() {
    block_outside_signals();
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return !tasks_.empty(); });
      SpreadTask* task = tasks_.front();
      if (--task->wanted == 0) tasks_.pop_front();
      ++task->inside;
      --idle_;
      lock.unlock();
      // Named for the call it serves, as a thread started for it was. Nothing here may
      // throw: the caller waits for this helper to leave its call.
      try {
        if (current_thread_name() != *task->name) set_current_thread_name(*task->name);
      } catch (...) {
      }
      (*task->take_jobs)();
      lock.lock();
      ++idle_;
      if (--task->inside == 0) left_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable left_;
  std::deque<SpreadTask*> tasks_;  // calls that may take more helpers; guarded by mutex_
  unsigned idle_ = 0;              // guarded by mutex_
  std::vector<std::thread> threads_;  // guarded by mutex_
};

// Never destroyed, and its helpers never joined: they wait for work until the process's exit
// ends them with it. Joined there one by one, as a queue's workers are, they cost a short
// process more at its end than they had spared it. A forked child has none of the parent's
// threads, so it starts a pool of its own; the parent's is kept, never used.
SpreadPool*& spread_pool_slot() {
  static SpreadPool* pool = [] {
    pthread_atfork(nullptr, nullptr, [] { spread_pool_slot() = new SpreadPool(); });
    return new SpreadPool();
  }();
  return pool;
}

SpreadPool& spread_pool() { return *spread_pool_slot(); }
}  // namespace

const std::string& current_thread_name() { return t_thread_name; }

void set_current_thread_name(std::string name) {
  std::string os_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
  t_thread_name = std::move(name);
}

void run_spread(size_t count, unsigned helpers, const std::string& name,
                const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex thrown_mutex;
  std::exception_ptr thrown;
  const std::function<void()> take_jobs = [&] {
    for (size_t i = next.fetch_add(1); i < count && !failed.load(); i = next.fetch_add(1)) {
      try {
        job(i);
      } catch (...) {
        std::lock_guard lock(thrown_mutex);
        if (!thrown) thrown = std::current_exception();
        failed.store(true);
      }
    }
  };
  const size_t wanted = std::min<size_t>(helpers, count > 0 ? count - 1 : 0);
  if (wanted == 0) {
    take_jobs();
  } else {
    SpreadTask task{&take_jobs, &name, static_cast<unsigned>(wanted)};
    SpreadPool& pool = spread_pool();
    pool.post(task);
    take_jobs();
    pool.finish(task);
  }
  if (thrown) std::rethrow_exception(thrown);
}

Result<std::thread> spawn_named_thread(std::string name, std::function<void()> body) {
  try {
    return std::thread(named_body(std::move(name), std::move(body)));
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
}

Status spawn_background_thread(std::string name, std::function<void()> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  ORV_ASSIGN_OR_RETURN(std::thread thread,
                       spawn_named_thread(std::move(name), marking_finished(std::move(body), finished)));
  register_background_thread({std::move(thread), std::nullopt, std::move(finished)});
  return {};
}

Status spawn_sized_background_thread(std::string name, std::function<void()> body,
                                     size_t stack_bytes) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  ORV_ASSIGN_OR_RETURN(
      pthread_t thread,
      start_sized_thread(stack_bytes, named_body(std::move(name),
                                                 marking_finished(std::move(body), finished))));
  register_background_thread({std::thread(), thread, std::move(finished)});
  return {};
}

void join_background_threads() {
  BackgroundRegister& reg = background_register();
  for (;;) {
    std::vector<BackgroundThread> taken;
    {
      std::lock_guard lock(reg.mutex);
      if (reg.threads.empty()) return;
      taken.swap(reg.threads);
    }
    join_all(taken);
  }
}

size_t running_background_threads() {
  BackgroundRegister& reg = background_register();
  std::lock_guard lock(reg.mutex);
  size_t running = 0;
  for (const BackgroundThread& t : reg.threads)
    running += t.finished->load(std::memory_order_acquire) ? 0 : 1;
  return running;
}

}  // namespace orv::platform
