#include "desktop/app/protocol_spawns.h"

#include "desktop/base/detached.h"

namespace orv::desktop {

ProtocolSpawns thread_protocol_spawns() {
  ProtocolSpawns spawns;
  spawns.pool_action = [](Sender<WorkerOutcome<GuiPoolActionDone>> out, PoolActionRequest request) {
    return spawn_detached(run_pool_action_worker, std::move(out), std::move(request));
  };
  spawns.ons_registration = [](Sender<WorkerOutcome<GuiTxSubmitted>> out, OnsRegistrationRequest request) {
    return spawn_detached(run_ons_registration_worker, std::move(out), std::move(request));
  };
  spawns.library_index = [](Sender<WorkerOutcome<LibraryIndex>> out, NodeConfigSource source) {
    return spawn_detached(run_library_index_loader, std::move(out), std::move(source));
  };
  spawns.library_action = [](Sender<WorkerOutcome<GuiTxSubmitted>> out, LibraryWorkerRequest request) {
    return spawn_detached(run_library_action_worker, std::move(out), std::move(request));
  };
  return spawns;
}

}  // namespace orv::desktop
