#pragma once
// The pending block retry worker ("orv-block-retry"): one look at the pending block relay
// file per start. A block still at the local tip is relayed again (at most once in 6 s, and
// only once there is someone to relay it to); a block buried under newer blocks or gone from
// the chain is dropped from the file, but only while the file still names it, so a record
// written meanwhile for a newer block survives.

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "p2p/relay/block_relay.h"
#include "storage/live_registry.h"

namespace orv::config {
struct Config;
}

namespace orv::p2p {

inline constexpr uint64_t kPendingRetryMinIntervalSecs = 6;

// Set by the node runner when it starts the worker; the worker clears it on every way out.
std::atomic<bool>& block_retry_running();

// "acknowledged=… official_acknowledged=… direct_ack_peers=… …" of a relay report.
std::string block_retry_summary(const BlockRelayReport& report);

struct PendingRetryOptions {
  BlockRelayOptions relay;
  // Runs between the look at the record and any deletion (tests use it to race a relay).
  std::function<void()> after_load;
};

// One pass; gives the HF125 line it would print (without the newline), if any.
std::optional<std::string> run_pending_block_retry_pass(const config::Config& config,
                                                        storage::LiveChainEntry& live_chain,
                                                        const PendingRetryOptions& options = {});

// Body of "orv-block-retry": one pass, its line on standard error, then the flag cleared.
void run_pending_block_retry(const config::Config& config, storage::LiveChainEntry& live_chain);

}  // namespace orv::p2p
