// The main of every test program: after the last test, background workers are told to stop
// and joined, so that none is still running while the program's statics are destroyed.

#include <gtest/gtest.h>

#include "platform/thread.h"
#include "util/operation_context.h"

namespace {

class JoinBackgroundWorkers : public ::testing::Environment {
 public:
  void TearDown() override {
    orv::process_stop_token().set();
    orv::platform::join_background_threads();
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new JoinBackgroundWorkers());
  return RUN_ALL_TESTS();
}
