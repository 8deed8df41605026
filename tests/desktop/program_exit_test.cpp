#include "desktop/app/program_exit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "desktop/base/detached.h"
#include "desktop/base/live_workers.h"

namespace orv::desktop {
namespace {

using namespace std::chrono_literals;

// A worker that runs until the test lets it go.
struct HeldWorker {
  std::atomic<bool> release{false};
  std::atomic<bool> ended{false};
  Status start() {
    return spawn_detached([this] {
      while (!release.load()) std::this_thread::sleep_for(1ms);
      ended.store(true);
    });
  }
};

TEST(LiveWorkers, ADetachedWorkerCountsFromItsStartUntilItsBodyEnded) {
  const size_t before = live_workers();
  HeldWorker worker;
  ASSERT_TRUE(worker.start().ok());
  EXPECT_EQ(live_workers(), before + 1);
  EXPECT_FALSE(wait_for_live_workers(0ms));
  worker.release.store(true);
  EXPECT_TRUE(wait_for_live_workers(60s));
  EXPECT_TRUE(worker.ended.load());
  EXPECT_EQ(live_workers(), before);
}

// Each case in a child process: the end sets the process's stop token for good.
TEST(ProgramExitDeathTest, TheEndWaitsForAWorkerAndGivesTheCodeBack) {
  EXPECT_EXIT(
      {
        HeldWorker worker;
        if (!worker.start().ok()) std::_Exit(90);
        std::thread letter([&] { worker.release.store(true); });
        letter.detach();
        const int code = finish_program(7);
        std::_Exit(worker.ended.load() ? code : 91);
      },
      testing::ExitedWithCode(7), "");
}

TEST(ProgramExitDeathTest, AWorkerThatOutlivesItsPatienceEndsTheProcessWithTheCodeAndSaysSo) {
  EXPECT_EXIT(
      {
        auto* worker = new HeldWorker;  // never let go: it still runs when the process ends
        if (!worker->start().ok()) std::_Exit(90);
        // Returning would be a fault of its own: the test's code would be lost.
        (void)finish_program(5, 100ms);
        std::_Exit(92);
      },
      testing::ExitedWithCode(5), "warning: ORV-Rure ends before 1 worker\\(s\\) stopped");
}

}  // namespace
}  // namespace orv::desktop
