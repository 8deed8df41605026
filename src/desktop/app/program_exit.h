#pragma once
// The program's end, shared by the window's main and the test driver's.

#include <chrono>

namespace orv::desktop {

// Stops the embedded node and waits for it, the sync worker and every live worker, then gives
// `code` back for main to return. When one of them is still running after its patience, the
// process ends here with `code` instead: returning would destroy the statics that the thread
// still works on, and its files are replaced atomically, so a cut-off write is lost whole.
int finish_program(int code, std::chrono::milliseconds worker_patience = std::chrono::seconds(20));

}  // namespace orv::desktop
