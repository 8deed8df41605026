#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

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

}  // namespace
}  // namespace orv::platform
