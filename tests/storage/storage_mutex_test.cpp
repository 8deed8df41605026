/*
 * Checks that a thread waiting for the storage mutex gives up once its operation is cancelled, and
 * that a later one gets the mutex after the holder lets go.
 */
#include "storage/storage_mutex.h"

#include <gtest/gtest.h>

#include <thread>

#include "util/operation_context.h"

namespace orv::storage {
namespace {

TEST(StorageMutex, WaiterGivesUpWhenCancelledAndLaterGetsIt) {
  auto held = lock_storage_mutex();
  ASSERT_TRUE(held.ok());
  CancelToken token;
  std::string waiter_error;
  std::thread waiter([&] {
    OperationContext ctx;
    ctx.first_cancel_token = token;
    OperationScope scope(ctx);
    auto r = lock_storage_mutex();
    if (!r.ok()) waiter_error = r.error().full_text();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  token.set();
  waiter.join();
  EXPECT_EQ(waiter_error, "mining operation cancelled");

  bool later_ok = false;
  std::thread later([&] { later_ok = lock_storage_mutex().ok(); });
  // Gives the thread time to start waiting; the block below then destroys the moved-out lock,
  // which frees the mutex.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  { auto release = std::move(held).value(); }
  later.join();
  EXPECT_TRUE(later_ok);
}

}  // namespace
}  // namespace orv::storage
