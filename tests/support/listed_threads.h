#pragma once
// This process's threads as the system lists them, for tests that a stop joined its workers.
// A joined thread can stay listed for a moment: the join returns once the kernel has let go
// of the thread's stack, before it has removed the task. A thread never joined stays listed,
// waiting for work, however long one looks.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace orv::test {

struct ListedThread {
  std::string tid;  // the task's directory name
  std::string name;
};

// This process's threads as the system lists them now.
inline std::vector<ListedThread> listed_threads() {
  std::vector<ListedThread> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) threads.push_back({task.path().filename().string(), name});
  }
  return threads;
}

// The threads still listed that `matches`, once the joined ones had `patience` to leave the
// list: empty when every such thread was joined.
inline std::vector<ListedThread> threads_left(const std::function<bool(const ListedThread&)>& matches,
                                              std::chrono::seconds patience = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::vector<ListedThread> left;
    for (ListedThread& thread : listed_threads()) {
      if (matches(thread)) left.push_back(std::move(thread));
    }
    if (left.empty() || std::chrono::steady_clock::now() > deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The names of `threads`, to show in a failed expectation.
inline std::vector<std::string> names_of(const std::vector<ListedThread>& threads) {
  std::vector<std::string> names;
  for (const ListedThread& thread : threads) names.push_back(thread.name);
  return names;
}

}  // namespace orv::test
