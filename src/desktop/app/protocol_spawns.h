#pragma once
// How the protocol windows start their workers: one unnamed detached thread per request in
// the program, a recorder in tests. A worker that could not start closes its channel, which
// the per-frame step reports as the window's own "disconnected" text.

#include <functional>

#include "desktop/base/channel.h"
#include "desktop/screens/library_workers.h"
#include "desktop/screens/ons_worker.h"
#include "desktop/screens/pool_workers.h"
#include "util/result.h"

namespace orv::desktop {

struct ProtocolSpawns {
  std::function<Status(Sender<WorkerOutcome<GuiPoolActionDone>>, PoolActionRequest)> pool_action;
  std::function<Status(Sender<WorkerOutcome<GuiTxSubmitted>>, OnsRegistrationRequest)> ons_registration;
  std::function<Status(Sender<WorkerOutcome<LibraryIndex>>, NodeConfigSource)> library_index;
  std::function<Status(Sender<WorkerOutcome<GuiTxSubmitted>>, LibraryWorkerRequest)> library_action;
};
ProtocolSpawns thread_protocol_spawns();

}  // namespace orv::desktop
