#include "platform/thread.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <system_error>

namespace orv::platform {
namespace {
thread_local std::string t_thread_name;
}

const std::string& current_thread_name() { return t_thread_name; }

void set_current_thread_name(std::string name) {
  std::string os_name = name.substr(0, 15);
  pthread_setname_np(pthread_self(), os_name.c_str());
  t_thread_name = std::move(name);
}

Result<std::thread> spawn_named_thread(std::string name, std::function<void()> body) {
  try {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
      set_current_thread_name(std::move(name));
      // One thread's failure must never end the process: report it and let the thread end.
      try {
        body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "warning: thread %s stopped: %s\n", current_thread_name().c_str(),
                     e.what());
      } catch (...) {
        std::fprintf(stderr, "warning: thread %s stopped: unknown failure\n",
                     current_thread_name().c_str());
      }
    });
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
}

}  // namespace orv::platform
