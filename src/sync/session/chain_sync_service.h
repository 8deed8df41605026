#pragma once
// The synchronisation services the peer message handling reaches through its narrow
// interface: the catch-up writer and chain adoption of this folder.

#include <memory>

#include "p2p/session/dispatch.h"
#include "sync/run/catch_up_writer.h"

namespace orv::sync {

// Serves `writer` (the process-wide one by default), which must outlive the service.
std::shared_ptr<p2p::ChainSyncService> make_chain_sync_service(
    CatchupWriter& writer = CatchupWriter::process());

}  // namespace orv::sync
