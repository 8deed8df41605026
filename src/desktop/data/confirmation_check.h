#pragma once
// The confirmation check of a submitted transaction: one lookup of its id in the local chain
// and mempool, answered once through the worker's channel.

#include <string>
#include <string_view>

#include "chain/chain_state.h"
#include "desktop/base/channel.h"
#include "desktop/base/gui_types.h"
#include "util/result.h"

namespace orv::desktop {

// Answer of the check for one transaction id.
struct RefreshConfirmed {
  uint32_t height = 0;
  uint32_t confirmations = 1;
};
struct RefreshInMempool {};
struct RefreshNotVisible {};
struct RefreshResult {
  std::string txid;
  std::variant<RefreshConfirmed, RefreshInMempool, RefreshNotVisible> status;
};
using RefreshMessage = WorkerOutcome<RefreshResult>;

// Looks `txid` up as written (lowercase hex; anything else matches nothing): blocks from
// height 1 up, then the mempool.
RefreshResult find_transaction(const chain::ChainState& chain, const std::string& txid);

// The thread body: configuration, chain view, lookup, exactly one message.
void run_confirmation_check(Sender<RefreshMessage> sender, std::string txid, std::string config_path,
                            std::string installed_daemon_data_dir);

}  // namespace orv::desktop
