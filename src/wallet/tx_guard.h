#pragma once
// The transaction-creation guard: a transaction built on a stale or forked tip spends coins
// the network may not recognise, so every command that builds one first asks whether the
// network acknowledges exactly the local tip; when it does not, one repair synchronisation
// runs and the guard looks again.
//
// The probes and the synchronisation live above this folder; they reach the guard through
// TxGuardNetwork, which the node layer provides (and tests fake).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "util/operation_context.h"
#include "util/result.h"

namespace orv::wallet {

inline constexpr std::string_view kRepairMode = "transaction-repair-workflow";

// What the guard gathers and hands back: how many sources answered, the best tip they
// named, and the local tip the guard last saw.
struct GuardSyncReport {
  std::string mode;
  uint64_t peers_contacted = 0;
  uint32_t best_peer_height = 0;
  std::string best_peer_tip_hash;
  uint32_t height = 0;
  std::string tip_hash;
};

struct PeerTipSample {
  uint64_t answered = 0;
  uint32_t best_height = 0;
  std::string best_hash;
};

struct OfficialTipSample {
  uint32_t height = 0;
  std::string tip_hash;
};

// One peer's answer to the exact-quorum probe.
struct QuorumAnswer {
  std::string node_id;
  // The address the answer came from; one host counts once, whatever ids it declares.
  std::string remote_ip;
  uint32_t height = 0;
  std::string tip_hash;
};

class TxGuardNetwork {
 public:
  virtual ~TxGuardNetwork() = default;
  virtual Result<chain::ChainState> read_chain(const config::Config& config) = 0;
  // Direct tip probe of the dial candidates within `budget`.
  virtual Result<PeerTipSample> probe_peer_tips(const config::Config& config,
                                                std::chrono::milliseconds budget) = 0;
  // The official HTTP tip; nothing when no endpoint gave an acceptable one.
  virtual Result<std::optional<OfficialTipSample>> fetch_official_tip(
      const config::Config& config, std::chrono::milliseconds budget) = 0;
  // Version answers of the peer-target set until `deadline`.
  virtual std::vector<QuorumAnswer> probe_peer_target_set(const config::Config& config,
                                                          MonotonicInstant deadline) = 0;
  // Takes the catch-up writer, waiting up to `wait`; false when it stays busy.
  virtual Result<bool> begin_sync_session(const config::Config& config,
                                          std::chrono::milliseconds wait,
                                          std::string_view mode) = 0;
  // One synchronisation run within `budget`, holding the writer.
  virtual Result<GuardSyncReport> sync_within_budget(const config::Config& config,
                                                     std::chrono::milliseconds budget) = 0;
  virtual void leave_sync_scope() = 0;
  virtual void publish_network_tip(const config::Config& config, const chain::ChainState& chain) = 0;
};

struct TipAcknowledgement {
  bool acknowledged = false;
  bool mismatch = false;
  std::vector<std::string> reasons;
};

// Asks the direct peers, the official tip and (on mainnet, when neither decided) an exact
// peer quorum about the snapshot's tip; `report` gathers what answered.
TipAcknowledgement check_tip_acknowledgement(const config::Config& config,
                                             const chain::ChainState& chain,
                                             GuardSyncReport& report, TxGuardNetwork& network);

// Go ahead (the report) or "transaction creation paused: …". Passes at once with P2P off and
// on "regtest" and "regtest-lan".
Result<GuardSyncReport> guard_transaction_creation(const config::Config& config,
                                                   TxGuardNetwork& network);

}  // namespace orv::wallet
