/*
 * Fills the table through which the protocol windows start their workers. Each entry moves the
 * channel's sender and the request into a detached thread and returns whether the start succeeded.
 * The entries capture nothing, so the table can be copied and kept freely.
 */
#include "desktop/app/protocol_spawns.h"

#include "desktop/base/detached.h"
#include "desktop/mining/pool_share_prep.h"

namespace orv::desktop {

ProtocolSpawns thread_protocol_spawns() {
  ProtocolSpawns spawns;
  spawns.pool_action = [](Sender<WorkerOutcome<GuiPoolActionDone>> out, PoolActionRequest request) {
    // A join is the miner's own share road: a sliced search bounded to 30 s that notices a
    // moved parent.
    if (const auto* join = std::get_if<PoolJoinRequest>(&request.action))
      return spawn_detached(run_pool_join_worker, std::move(out),
                            PoolJoinWork{request.source.config_path,
                                         request.source.installed_daemon_data_dir, join->pool_id,
                                         join->miner_address});
    // Every action other than a join comes here, and its worker receives the whole request. A join
    // was unpacked above into the few fields its own worker takes.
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
