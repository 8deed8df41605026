#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/listed_threads.h"

namespace orv::platform {
namespace {

TEST(NamedThread, OsGetsFifteenBytesMessagesGetAll) {
  std::string full, os;
  auto t = spawn_named_thread("orv-sync-chain-diffusion", [&] {
    full = current_thread_name();
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os = buf;
  });
  ASSERT_TRUE(t.ok());
  t->join();
  EXPECT_EQ(full, "orv-sync-chain-diffusion");
  EXPECT_EQ(os, "orv-sync-chain-");
}

// A worker that starts a successor just before it ends, as the storage workers do: joining
// waits for both, and nothing of theirs runs afterwards.
TEST(BackgroundThreads, JoinWaitsForEveryWorkerAndTheSuccessorsTheyStart) {
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false, open = false;
  std::atomic<bool> first_done{false}, successor_done{false};
  ASSERT_TRUE(spawn_background_thread("orv-test-first", [&] {
                {
                  std::unique_lock lock(mutex);
                  waiting = true;
                  changed.notify_all();
                  changed.wait(lock, [&] { return open; });
                }
                Status started = spawn_background_thread("orv-test-next", [&] {
                  // Still running its body while the first one has already gone.
                  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
                  successor_done = true;
                });
                EXPECT_TRUE(started.ok());
                first_done = true;
              }).ok());
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return waiting; });
    EXPECT_EQ(running_background_threads(), 1u);
    open = true;
    changed.notify_all();
  }
  join_background_threads();
  EXPECT_TRUE(first_done);
  EXPECT_TRUE(successor_done);
  EXPECT_EQ(running_background_threads(), 0u);
}

// The stack-sized start keeps every promise of the plain one: the name, the register, the
// join, and a throwing body that ends only its own thread.
TEST(BackgroundThreads, SizedStackThreadsAreNamedRegisteredAndJoined) {
  std::atomic<size_t> stack_size{0};
  std::string name;
  ASSERT_TRUE(spawn_sized_background_thread("orv-rpc-request", [&] {
                name = current_thread_name();
                pthread_attr_t attr;
                ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
                size_t size = 0;
                pthread_attr_getstacksize(&attr, &size);
                pthread_attr_destroy(&attr);
                stack_size = size;
              }, kShortJobStackBytes).ok());
  ASSERT_TRUE(spawn_sized_background_thread("orv-test-throws",
                                            [] { throw std::runtime_error("x"); },
                                            kShortJobStackBytes)
                  .ok());
  join_background_threads();
  EXPECT_EQ(name, "orv-rpc-request");
  EXPECT_GE(stack_size.load(), kShortJobStackBytes);
  EXPECT_LT(stack_size.load(), 2 * kShortJobStackBytes);
  EXPECT_EQ(running_background_threads(), 0u);
}

TEST(RunSpread, EveryJobRunsOnceWhateverTheHelpers) {
  for (unsigned helpers : {0u, 1u, 7u, 64u}) {
    for (size_t count : {0u, 1u, 2u, 1000u}) {
      std::vector<std::atomic<int>> runs(count);
      run_spread(count, helpers, "orv-test-spread", [&](size_t i) { runs[i].fetch_add(1); });
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(runs[i].load(), 1) << helpers << " " << count << " " << i;
    }
  }
}

TEST(RunSpread, AJobsExceptionReachesTheCallerOnceEveryHelperStopped) {
  std::atomic<int> running{0};
  try {
    run_spread(500, 3, "orv-test-spread", [&](size_t i) {
      running.fetch_add(1);
      struct Leave {
        std::atomic<int>& running;
        ~Leave() { running.fetch_sub(1); }
      } leave{running};
      if (i == 40) throw std::runtime_error("job 40 failed");
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "job 40 failed");
  }
  // Every helper was joined before the exception left.
  EXPECT_EQ(running.load(), 0);
}

// A helper's name and task, and what its signal mask blocked, as it ran a job.
struct SpreadHelper {
  std::string name;
  std::string tid;
  bool blocks_outside_signals = false;
  bool blocks_faults = false;
};

bool blocks_every(const sigset_t& mask, std::initializer_list<int> signals) {
  for (int sig : signals) {
    if (sigismember(&mask, sig) != 1) return false;
  }
  return true;
}

// Runs a spread whose caller holds its first job until a helper has run one, so that the
// call is sure to take a helper (a minute at most, for a helper that never comes); the first
// helper that ran a job, empty if none did.
SpreadHelper spread_taken_by_a_helper(const std::string& name) {
  const std::thread::id caller = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable helped;
  SpreadHelper helper;
  run_spread(64, 3, name, [&](size_t) {
    std::unique_lock lock(mutex);
    if (std::this_thread::get_id() != caller) {
      if (helper.tid.empty()) {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        helper = {current_thread_name(), std::to_string(gettid()),
                  blocks_every(mask, {SIGINT, SIGTERM, SIGHUP, SIGPIPE}),
                  sigismember(&mask, SIGSEGV) == 1 || sigismember(&mask, SIGBUS) == 1};
      }
      helped.notify_all();
      return;
    }
    helped.wait_for(lock, std::chrono::minutes(1), [&] { return !helper.tid.empty(); });
  });
  return helper;
}

// The helpers stay for the next call: starting and ending them per call cost more than
// many calls' jobs.
TEST(RunSpread, ALaterCallStartsNoThread) {
  ASSERT_EQ(spread_taken_by_a_helper("orv-test-spread").name, "orv-test-spread");
  std::set<std::string> before;
  for (const test::ListedThread& t : test::listed_threads()) before.insert(t.tid);
  const SpreadHelper again = spread_taken_by_a_helper("orv-test-again");
  // A thread that was there before the call, carrying the call's name while it serves it.
  EXPECT_TRUE(before.contains(again.tid)) << again.tid;
  EXPECT_EQ(again.name, "orv-test-again");
}

// A helper takes none of the signals sent to the process, whatever the mask of the thread
// whose call started it: the node leaves its stop signals to one thread of its own, which
// it can only do if no helper takes them. A fault a job raises keeps its handler.
TEST(RunSpread, HelpersLeaveTheSignalsSentToTheProcessToOtherThreads) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, &none, &before);
  const SpreadHelper helper = spread_taken_by_a_helper("orv-test-spread");
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_FALSE(helper.tid.empty());
  EXPECT_TRUE(helper.blocks_outside_signals);
  EXPECT_FALSE(helper.blocks_faults);
}

// Calls from several threads at once, and a call from inside a job, share the helpers: each
// runs every one of its jobs once.
TEST(RunSpread, CallsAtOnceAndFromInsideAJobRunEveryJobOnce) {
  constexpr int kCallers = 4;
  constexpr int kCalls = 40;
  std::vector<int> wrong(kCallers, 0);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int call = 0; call < kCalls; ++call) {
        std::vector<std::atomic<int>> runs(100);
        std::vector<std::atomic<int>> inner(10);
        run_spread(runs.size(), 7, "orv-test-spread", [&](size_t i) {
          runs[i].fetch_add(1);
          if (i == 17) run_spread(inner.size(), 2, "orv-test-inner", [&](size_t k) { inner[k].fetch_add(1); });
        });
        for (const auto& r : runs) wrong[c] += r.load() != 1;
        for (const auto& r : inner) wrong[c] += r.load() != 1;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(wrong[c], 0) << "caller " << c;
}

}  // namespace
}  // namespace orv::platform
