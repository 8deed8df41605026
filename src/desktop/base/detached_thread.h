#pragma once
// One detached thread per worker request; its failure to start is the caller's to show.

#include <system_error>
#include <thread>
#include <utility>

#include "util/result.h"

namespace orv::desktop {

template <typename Body, typename... Args>
Status spawn_detached(Body body, Args&&... args) {
  try {
    std::thread(body, std::forward<Args>(args)...).detach();
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  return {};
}

}  // namespace orv::desktop
