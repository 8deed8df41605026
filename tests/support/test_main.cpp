// The main of every test program: after the last test, background workers are told to stop
// and joined, so that none is still running while the program's statics are destroyed; then
// the program's temporary folder goes, with whatever its children left in it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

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

// Set for the children of a test program (forked, or started again as death tests do): their
// temporary folder is their parent's.
constexpr const char* kRootVariable = "ORV_TEST_TEMP_ROOT";

// One temporary folder for the program and every process it starts, as $TMPDIR. A child
// killed on purpose cannot remove its own directories; they lie in this folder, which the
// program that made it removes when its tests are done.
class TemporaryRoot {
 public:
  TemporaryRoot() {
    if (const char* inherited = ::getenv(kRootVariable); inherited != nullptr && *inherited)
      return;
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    std::string pattern = ((ec ? std::filesystem::path("/tmp") : base) / "orv-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    owner_ = ::getpid();
    ::setenv(kRootVariable, pattern.c_str(), 1);
    ::setenv("TMPDIR", pattern.c_str(), 1);
  }
  ~TemporaryRoot() {
    // A forked child that returns through main leaves the folder to its parent.
    if (path_.empty() || ::getpid() != owner_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TemporaryRoot(const TemporaryRoot&) = delete;
  TemporaryRoot& operator=(const TemporaryRoot&) = delete;

 private:
  std::filesystem::path path_;
  pid_t owner_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  TemporaryRoot temporary_root;
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new JoinBackgroundWorkers());
  return RUN_ALL_TESTS();
}
