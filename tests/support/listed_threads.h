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

// The names of this process's threads as the system lists them now.
inline std::vector<std::string> listed_thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

// The names of the threads still listed that `matches`, once the joined ones had `patience`
// to leave the list: empty when every such thread was joined.
inline std::vector<std::string> threads_left(const std::function<bool(const std::string&)>& matches,
                                             std::chrono::seconds patience = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::vector<std::string> left;
    for (std::string& name : listed_thread_names()) {
      if (matches(name)) left.push_back(std::move(name));
    }
    if (left.empty() || std::chrono::steady_clock::now() > deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace orv::test
