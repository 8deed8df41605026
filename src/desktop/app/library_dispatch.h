#pragma once
// What the drawing root does with an action the Library window returned: refuse it while one
// runs, load an Edit's target into the form on its first press, or publish it through a new
// worker.

#include <functional>

#include "desktop/base/channel.h"
#include "desktop/screens/protocol_types.h"

namespace orv::desktop {

struct DesktopApp;

struct LibraryDispatchServices {
  // Starts the action worker (an unnamed thread) with the sending end of the new channel.
  std::function<void(Sender<WorkerOutcome<LibraryActionQueued>>, LibraryActionRequest)> start_worker;
  // Starts the Library index loader; the flag forces it.
  std::function<void(DesktopApp&, bool force)> start_index_loader;
};

void handle_library_action(DesktopApp& app, const LibraryAction& action,
                           const LibraryDispatchServices& services);

}  // namespace orv::desktop
