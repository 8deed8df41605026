// The storage workers follow the process stop token, so the join at exit never waits out a
// retry wait (the legacy export's last one is 905 s).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/thread.h"
#include "storage/data_dir_fixture.h"
#include "storage/legacy_export.h"
#include "support/chain_builder.h"
#include "support/stop_and_join.h"

namespace orv::storage::testing {
namespace {

using ::testing::ExitedWithCode;

[[noreturn]] void sleep_cut_by_stop_token() {
  test::Event sleeping;
  std::atomic<int> slept_through{-1};
  Status started = platform::spawn_background_thread("orv-test-sleep", [&] {
    sleeping.raise();
    slept_through = storage_worker_sleep(std::chrono::hours(1)) ? 1 : 0;
  });
  if (!started.ok() || !sleeping.wait()) test::exit_child(false, "the worker did not start");
  test::stop_process_and_join();
  test::exit_child(slept_through == 0 && storage_workers_stop_requested(),
                   "the hour-long sleep ended without seeing the stop token");
}

// The worker that once held up a test program's exit: its data directory is gone, so every
// attempt fails and it waits before the next one.
[[noreturn]] void failing_export_worker_joined() {
  TempDir dir;
  config::Config config = test::regtest_test_config();
  config.node.data_dir = (dir.path() / "gone").string();
  Status started = platform::spawn_background_thread(
      "orv-legacy-export", [job = make_storage_job(config)] { run_legacy_export_worker(job); });
  if (!started.ok()) test::exit_child(false, "the worker did not start");
  test::stop_process_and_join();
  test::exit_child(platform::running_background_threads() == 0, "a worker still runs");
}

TEST(StorageWorkerStop, TheProcessStopTokenEndsAWorkerSleep) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(sleep_cut_by_stop_token(), ExitedWithCode(0), "");
}

TEST(StorageWorkerStop, AFailingExportInItsRetryWaitsIsJoinedAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(failing_export_worker_joined(), ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orv::storage::testing
