#pragma once
// Delivering a block to the network: up to 24 targets at once, one "orv-block-submit" thread
// each, until the delivery rule holds or the relay's 40 s run out. A mined block is recorded
// in the pending block relay file first and stays there until a relay is delivered. One relay
// runs at a time in the process (the "HF125 block-relay" mutex).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/delivery/delivery.h"
#include "p2p/delivery/tx_submit.h"
#include "p2p/relay/block_submit.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::p2p {

inline constexpr std::chrono::seconds kBlockRelayBudget{40};
inline constexpr size_t kBlockRelayMaxTargets = 24;
inline constexpr uint64_t kBlockRelayMinDialLimit = 24;
inline constexpr uint64_t kBlockRelayMaxDialLimit = 48;
inline constexpr std::chrono::milliseconds kBlockRelayMutexPoll{20};

struct BlockRelayReport {
  std::string block_hash;
  uint32_t height = 0;
  uint64_t attempts = 0;
  uint64_t official_attempts = 0;
  uint64_t connected = 0;
  uint64_t acknowledgements = 0;
  uint64_t official_acknowledgements = 0;
  uint64_t accepted = 0;
  uint64_t already_known = 0;
  uint64_t stale_parent = 0;
  uint64_t rejected = 0;
  uint64_t legacy_sent = 0;
  uint64_t timed_out = 0;
  bool pending_retry = false;
  // In arrival order.
  std::vector<BlockRelayPeerResult> results;
  friend bool operator==(const BlockRelayReport&, const BlockRelayReport&) = default;
};

// The dial list a relay takes its targets from: (configuration, limit) -> addresses.
using RelayDialList =
    std::function<Result<std::vector<std::string>>(const config::Config&, size_t limit)>;

// What a relay may have replaced; the defaults are the node's own.
struct BlockRelayOptions {
  RelayDialList dial_list;  // empty: build_dial_list
};

// The targets a relay with `options` would try: its dial list (limited by
// block_relay_dial_limit), without `excluded` (compared without "tcp://"), at most 24.
Result<std::vector<std::string>> block_relay_targets(const config::Config& config,
                                                     const BlockRelayOptions& options,
                                                     const std::optional<std::string>& excluded);

// Counts one result (saturating) and appends it to `results`.
void tally_block_relay_result(BlockRelayReport& report, const BlockRelayPeerResult& result);
// Distinct peers (without "tcp://") whose acknowledgement came over the submit session
// ("ack", "ack_after_suffix", "ack_after_overlap") with "accepted" or "already_known".
uint64_t count_distinct_block_acks(const std::vector<BlockRelayPeerResult>& results, AckClass cls);
// An official acknowledgement, two distinct direct ones, or one when no official target was
// tried.
bool is_block_relay_delivered(const BlockRelayReport& report);
// "peer: reason" of every result with a reason, joined by " | ".
std::string summarize_relay_errors(const std::vector<BlockRelayPeerResult>& results);

// The most reported stale-parent tip (official reports weigh 100 each).
struct StaleParentReport {
  uint32_t height = 0;
  std::string tip_hash;
  uint64_t reports = 0;
  uint64_t official_reports = 0;
  friend bool operator==(const StaleParentReport&, const StaleParentReport&) = default;
};
std::optional<StaleParentReport> pick_stale_parent_report(
    const std::vector<BlockRelayPeerResult>& results);

// The dial limit of a relay: max_outbound_peers clamped to 24..48.
size_t block_relay_dial_limit(const config::Config& config);

// One relay of `block`. `excluded` removes that target (compared without "tcp://");
// `persist` records the block in the pending file first and keeps it there until delivered.
Result<BlockRelayReport> run_block_submit_relay(const config::Config& config,
                                                const chain::Block& block,
                                                std::optional<std::string> excluded, bool persist,
                                                const BlockRelayOptions& options = {});

// The relay of a block this node mined: nothing relayed (and no file written) when P2P is
// off, else a persisted relay without exclusion.
Result<BlockRelayReport> relay_mined_block(const config::Config& config, const chain::Block& block,
                                           const BlockRelayOptions& options = {});

// A report passes through; an error becomes an empty report of `block_hash` at `height`
// with pending_retry set, and the error's full text.
std::pair<BlockRelayReport, std::optional<std::string>> relay_result_or_block_hash(
    Result<BlockRelayReport> outcome, const chain::Hash32& block_hash, uint32_t height);

}  // namespace orv::p2p
