#pragma once
// The wallet snapshot reader: one background load of the node configuration, a read-only chain
// view, the wallet file and (after the first load) the reachability report, condensed into one
// WalletSnapshot. The window re-reads every 8 to 20 seconds, so a load never replays the chain:
// it takes the chain the process already holds (the embedded node's live chain, else the chain
// this reader held last time, brought forward by the blocks a commit appended to its journal).

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "chain/chain_state.h"
#include "config/config.h"
#include "desktop/base/channel.h"
#include "desktop/base/gui_types.h"
#include "desktop/data/reachability.h"
#include "desktop/data/wallet_snapshot.h"
#include "util/result.h"

namespace orv::desktop {

// A read-only chain view of the configured data directory: the live chain when a node of this
// process serves it (its busy errors pass through), else the held chain of the reader, checked
// against the committed engine state and brought to it (the mempool, the appended blocks, or
// the whole chain); a directory without an engine gets load_chain_snapshot's chain.
Result<chain::ChainState> load_reader_chain(const config::Config& config);
// Forgets every held chain (tests, benchmarks).
void forget_reader_chains();

struct SnapshotLoadOptions {
  std::string config_path;
  std::string payout_address;
  bool include_network_report = true;
  // The installed daemon's data folder chosen earlier (GUI settings).
  std::string installed_daemon_data_dir;
  // The report's sources; empty: the node library's.
  std::function<NetworkReachabilityReport(const config::Config&)> report;
  // Unix seconds; empty: the wall clock.
  std::function<uint32_t()> now_unix;
};

// The whole load; uses no thread of its own.
Result<WalletSnapshot> load_wallet_snapshot(const SnapshotLoadOptions& options);

using SnapshotMessage = WorkerOutcome<WalletSnapshot>;

// The thread body: one load (with the report unless `first_load`), then exactly one message.
void run_wallet_snapshot_reader(SnapshotLoadOptions options, bool first_load, Sender<SnapshotMessage> sender);

// Set while a reader thread of this process works; claimed with compare-and-set by a starter,
// cleared by the thread just before it sends.
std::atomic<bool>& snapshot_reader_active();

}  // namespace orv::desktop
