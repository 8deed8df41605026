#pragma once
// One detached worker thread per request: the thread owns its sending end and its copies of
// the inputs, so it may outlive the window's interest in it, though not the program's end,
// which waits for its live-worker token.

#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "desktop/base/live_workers.h"
#include "util/result.h"

namespace orv::desktop {

// A failure to start is the caller's to show.
template <typename Body, typename... Args>
Status spawn_detached(Body body, Args&&... args) {
  try {
    std::thread(
        [token = start_live_worker(), body = std::move(body)](std::decay_t<Args>... in) mutable {
          body(std::move(in)...);
        },
        std::forward<Args>(args)...)
        .detach();
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
  return {};
}

}  // namespace orv::desktop
