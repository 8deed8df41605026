#pragma once
// One delivery pass of one transaction: up to `limit` destinations at once, one
// "orv-tx-submit" thread each, until the acknowledgement rule is met, every destination has
// answered or the pass runs out of time (30 s at most); for an outbox transaction the outcome
// and the next retry time go into its record. is_delivery_acknowledged is the system's one
// acknowledgement rule.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "p2p/delivery/tx_submit.h"
#include "p2p/peers/dial_candidates.h"
#include "p2p/peers/peer_targets.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::p2p {

inline constexpr std::chrono::seconds kDeliveryPassBudget{30};
inline constexpr std::chrono::milliseconds kDeliveryConnectTimeout{850};
inline constexpr uint64_t kDeliveredRetrySecs = 300;

struct DeliveryReport {
  std::string txid;
  uint64_t attempts = 0;
  uint64_t official_attempts = 0;
  uint64_t connected = 0;
  uint64_t acknowledgements = 0;
  uint64_t official_acknowledgements = 0;
  uint64_t accepted = 0;
  uint64_t already_known = 0;
  uint64_t already_confirmed = 0;
  uint64_t rejected = 0;
  uint64_t legacy_sent = 0;
  uint64_t timed_out = 0;
  bool pending_retry = false;
  // In arrival order.
  std::vector<PeerResult> peer_results;
};

enum class AckClass { kDirectPeers, kOfficial, kAll };

// Adds one destination's result to the counters (saturating) and to `peer_results`.
void tally_delivery_ack(DeliveryReport& report, const PeerResult& result);
// Distinct destinations (without "tcp://") of the explicit acknowledgements of `cls`.
uint64_t count_distinct_acks(const std::vector<PeerResult>& results, AckClass cls);
// One official ack, or two distinct direct acks, or one explicit ack in a pass without
// official destinations.
bool is_delivery_acknowledged(const DeliveryReport& report);
// accepted + already_known + already_confirmed, saturating.
uint64_t acknowledging_results(const DeliveryReport& report);
// "acknowledged=… official_acknowledged=… direct_ack_peers=… accepted=… …" for the HF127
// lines.
std::string delivery_counters_line(const DeliveryReport& report);

// The seconds to wait after an unacknowledged pass: min(300, max(2, 2^min(q, 8))).
uint64_t delivery_backoff_secs(uint64_t q);

// Writes the pass's outcome and next retry into the outbox record of `txid`.
Status persist_delivery_report(const config::Config& config, const chain::Hash32& txid,
                               uint64_t prior_attempts, uint32_t height, std::string_view tip,
                               const DeliveryReport& report);

// The records' text form of a hash, 64 lowercase digits in stored order.
using chain::hash32_to_hex;

// One pass. `except_address` removes that destination (compared without "tcp://").
Result<DeliveryReport> run_tx_submit_worker(const config::Config& config,
                                            const chain::Transaction& tx,
                                            std::optional<std::string> except_address,
                                            size_t limit, bool durable);

// Body of an "orv-tx-diffusion" thread: a non-durable pass to 8 destinations that leaves out
// the peer the transaction came from; its outcome is dropped.
void tx_submit_worker_thread(config::Config config, chain::Transaction tx, std::string address);

}  // namespace orv::p2p
