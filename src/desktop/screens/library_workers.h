#pragma once
// The Library window's background work: the index loader, which replays the local chain's
// Library markers, and the action worker, which publishes one post, comment, vote, edit or
// delete with the console's Library builders down the same road (no storage gate, no outbox
// pass).

#include "desktop/base/channel.h"
#include "desktop/screens/protocol_types.h"
#include "desktop/wallet/send_worker.h"
#include "util/result.h"

namespace orv::desktop {

Result<LibraryIndex> load_library_index(const NodeConfigSource& source);
// Thread body: sends exactly one message (the send wakes the window).
void run_library_index_loader(Sender<WorkerOutcome<LibraryIndex>> out, NodeConfigSource source);

Result<GuiTxSubmitted> run_library_action(const LibraryWorkerRequest& request);
void run_library_action_worker(Sender<WorkerOutcome<GuiTxSubmitted>> out, LibraryWorkerRequest request);

}  // namespace orv::desktop
