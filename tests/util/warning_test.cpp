/*
 * Checks that warnings reach stderr with a prefix, or go to a recorder instead while one is
 * installed. Stderr is captured by swapping the process-wide descriptor, so anything else written
 * to it in the meantime is caught too.
 */
#include "util/warning.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace orv {
namespace {

// Runs `body` with file descriptor 2 sent to a temporary file and gives what was written.
template <typename Body>
std::string stderr_of(Body body) {
  // Empties the buffer first, so that earlier output does not land in the file.
  std::fflush(stderr);
  std::FILE* file = std::tmpfile();
  const int saved = ::dup(2);
  ::dup2(::fileno(file), 2);
  body();
  // Must run before the descriptor is put back, or buffered text would go to the real stderr.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string out;
  std::rewind(file);
  // An int is needed to tell the end of the file from a byte 0xff.
  for (int c; (c = std::fgetc(file)) != EOF;) out.push_back(static_cast<char>(c));
  std::fclose(file);
  return out;
}

TEST(Warning, GoesToStderrWithItsPrefixUnlessARecorderIsInstalled) {
  // The percent sign must come out as it is, not be taken as a format.
  EXPECT_EQ(stderr_of([] { warn("disk nearly full: 3% left"); }),
            "warning: disk nearly full: 3% left\n");
  std::string printed;
  {
    ScopedWarningRecorder outer;
    printed = stderr_of([&] {
      warn("first");
      {
        ScopedWarningRecorder inner;
        warn("second");
        // The innermost recorder alone gets the warning: the outer list below has no "second".
        EXPECT_EQ(inner.warnings(), std::vector<std::string>{"second"});
      }
      warn("third");
    });
    EXPECT_EQ(outer.warnings(), (std::vector<std::string>{"first", "third"}));
    EXPECT_EQ(outer.text(), "warning: first\nwarning: third\n");
  }
  EXPECT_EQ(printed, "");
  EXPECT_EQ(stderr_of([] { warn("after"); }), "warning: after\n");
}

TEST(Warning, RecorderKeepsEveryLineFromConcurrentThreads) {
  ScopedWarningRecorder recorder;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop changes it while the thread runs.
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) warn("thread " + std::to_string(t));
    });
  }
  for (std::thread& thread : threads) thread.join();
  // The recorder was installed on the main thread but collects from the others too. Joining first
  // makes sure that all 400 calls are done.
  const std::vector<std::string> lines = recorder.warnings();
  ASSERT_EQ(lines.size(), 400u);
  for (int t = 0; t < 4; ++t) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "thread " + std::to_string(t)), 100);
  }
}

}  // namespace
}  // namespace orv
