#include "platform/thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

namespace orv::platform {
namespace {
thread_local std::string t_thread_name;

struct BackgroundThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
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
  for (BackgroundThread& t : threads)
    if (t.thread.joinable()) t.thread.join();
}
}  // namespace

const std::string& current_thread_name() { return t_thread_name; }

void set_current_thread_name(std::string name) {
  std::string os_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
  t_thread_name = std::move(name);
}

Result<std::thread> spawn_named_thread(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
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
    });
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
}

Status spawn_background_thread(std::string name, std::function<void()> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  ORV_ASSIGN_OR_RETURN(std::thread thread,
                       spawn_named_thread(std::move(name), [body = std::move(body), finished] {
                         body();
                         finished->store(true, std::memory_order_release);
                       }));
  BackgroundRegister& reg = background_register();
  std::vector<BackgroundThread> done;
  {
    std::lock_guard lock(reg.mutex);
    auto ended = std::partition(reg.threads.begin(), reg.threads.end(), [](const auto& t) {
      return !t.finished->load(std::memory_order_acquire);
    });
    done.assign(std::make_move_iterator(ended), std::make_move_iterator(reg.threads.end()));
    reg.threads.erase(ended, reg.threads.end());
    reg.threads.push_back({std::move(thread), std::move(finished)});
  }
  join_all(done);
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
