#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace orv::platform
