#pragma once
// The gates before hashing effort is spent and before a solved block leaves the node: the
// local chain must be the canonical one (not behind what reachable peers and the official
// seeds report, not on a branch they disagree with), the candidate's parent must still be
// that chain's tip, and no other synchronisation may hold the process's sync writer
// meanwhile. Every refusal is a text that says why ("mining paused: …", "mining candidate
// paused: …", "mining submit paused: …" or a stale-candidate text).
//
// The probes and the synchronisation live above this folder; they reach the guards through
// MiningGuardServices, which the node layer provides (and tests fake).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/chain_state.h"
#include "config/config.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::mining {

// The part of a synchronisation report the guards read and write.
struct GuardReport {
  std::string mode;
  bool writer_busy = false;
  uint64_t peers_contacted = 0;
  uint64_t peer_errors = 0;
  uint64_t chains_adopted = 0;
  uint64_t blocks_connected = 0;
  uint64_t txs_accepted = 0;
  uint32_t best_peer_height = 0;
  std::string best_peer_tip_hash;
  uint32_t height = 0;
  std::string tip_hash;
};

// Raises the best peer tip: a greater height replaces it, the same height with a non-empty
// hash replaces its hash.
void note_candidate_tip(GuardReport& report, uint32_t height, std::string_view hash);
// Adds the counters (saturating), notes the other's best peer tip and takes its local tip.
void merge_guard_report(GuardReport& into, const GuardReport& from);

struct PeerTipSample {
  uint64_t answered = 0;
  uint32_t best_height = 0;
  std::string best_hash;
};

struct OfficialTipSample {
  uint32_t height = 0;
  std::string tip_hash;
};

struct AgreementSample {
  uint64_t responded = 0;
  uint32_t height = 0;
  std::vector<std::string> disagreeing_hashes;
};

class MiningGuardServices {
 public:
  virtual ~MiningGuardServices() = default;

  virtual Result<chain::ChainState> read_chain(const config::Config& config) = 0;

  // Probes (each bounded by its budget and the thread's operation context).
  virtual Result<PeerTipSample> probe_peer_tips(const config::Config& config, uint64_t budget_ms) = 0;
  virtual Result<std::optional<OfficialTipSample>> fetch_official_tip(const config::Config& config,
                                                                      uint64_t budget_ms) = 0;
  // Whether the official seeds acknowledge the snapshot's tip; raises the report's contacts
  // and notes the tips they named.
  virtual bool probe_official_seed_tip(const config::Config& config, GuardReport& report,
                                       const chain::ChainState& chain, uint64_t budget_ms) = 0;
  virtual Result<AgreementSample> probe_peer_agreement(const config::Config& config,
                                                       uint32_t reference_height,
                                                       std::string_view reference_hash,
                                                       uint64_t peer_count, uint32_t budget_ms) = 0;
  // A reason when the direct peer quorum objects to the parent; nothing when it may go.
  virtual std::optional<std::string> check_direct_peer_quorum(const config::Config& config,
                                                              uint32_t parent_height,
                                                              const chain::Hash32& parent_hash,
                                                              uint64_t budget_ms) = 0;

  // The sync writer: true when taken (or nested), false when it stayed busy (the report is
  // then marked busy). Every true is matched by one leave_sync_scope.
  virtual Result<bool> begin_sync_session(const config::Config& config, GuardReport& report,
                                          uint64_t budget_ms, bool wait, std::string_view mode) = 0;
  virtual void leave_sync_scope() = 0;

  // Synchronisation runs.
  virtual Result<GuardReport> run_sync_coordinator(const config::Config& config, uint64_t budget_ms,
                                                   std::string_view mode) = 0;
  virtual Result<GuardReport> run_quick_sync(const config::Config& config, uint64_t peer_count,
                                             uint64_t budget_ms) = 0;
  virtual Result<GuardReport> sync_reanchor_equal_height(const config::Config& config,
                                                         uint64_t budget_ms) = 0;
  virtual Result<GuardReport> sync_official_suffix_strong(const config::Config& config,
                                                          uint64_t budget_ms) = 0;
  virtual Result<GuardReport> sync_official_http_tail(const config::Config& config,
                                                      uint64_t budget_ms) = 0;
  virtual Result<GuardReport> sync_official_http_snapshot(const config::Config& config,
                                                          uint64_t budget_ms) = 0;
  virtual Result<GuardReport> sync_direct_force_anchor(const config::Config& config,
                                                       uint32_t target_height,
                                                       uint64_t budget_ms) = 0;

  // The process-wide official-target slot and published network tip.
  virtual bool accept_official_target(std::string_view network, const chain::ChainState& chain,
                                      uint32_t height) = 0;
  virtual void note_official_target_height(std::string_view network, const chain::ChainState& chain,
                                           uint32_t height) = 0;
  virtual void publish_network_tip(std::string_view network, const chain::ChainState& chain) = 0;
  // Whether the local tip is the block the pending block relay still has to deliver.
  virtual bool pending_relay_matches_tip(const config::Config& config,
                                         const chain::ChainState& chain) = 0;

  // Relay of a list of transactions to direct peers: the number of peers reached.
  virtual Result<uint64_t> relay_transactions_to_peers(const config::Config& config,
                                                       std::vector<chain::Transaction> txs,
                                                       uint64_t limit, uint64_t peer_count) = 0;
  // The mempool in relay order, at most `limit`.
  virtual std::vector<chain::Transaction> select_relay_transactions(
      const config::Config& config, const std::vector<chain::Transaction>& txs, uint64_t limit) = 0;

  // The pause between two convergence cycles.
  virtual void pause(std::chrono::milliseconds duration) = 0;
};

// Lowercase hex of a chain's tip hash (64 zeros for an empty chain).
std::string tip_hash_text(const chain::ChainState& chain);
// The fork-safety checkpoint over every block of the chain; the first failure.
Status check_checkpoints_over_blocks(std::string_view network, const chain::ChainState& chain);
// Whether the chain holds `hash` (non-empty) at `height`.
bool block_hash_hex_at_equals(const chain::ChainState& chain, uint32_t height, std::string_view hash);
// Whether a reported tip is covered by the local chain: on "mainnet" exactly the local tip;
// elsewhere a non-zero height not above it whose hash is empty or matches the local block.
bool official_tip_matches_local(std::string_view network, const chain::ChainState& chain,
                                uint32_t height, std::string_view hash);
// On "mainnet" only: a height below the local tip whose hash is empty or the local block's.
bool tip_on_local_branch(std::string_view network, const chain::ChainState& chain, uint32_t height,
                         std::string_view hash);

// One synchronisation pass in mode "mining" under a deadline of `budget_ms`.
Result<GuardReport> run_mining_sync_pass(const config::Config& config, uint64_t budget_ms,
                                         MiningGuardServices& services);

// Compares the local tip with the best reachable one; true for an equal-height tie.
Result<bool> check_reachable_chain_height(const config::Config& config, GuardReport& report,
                                          chain::ChainState& chain, uint64_t budget_ms,
                                          MiningGuardServices& services);
// The HF98 liveness recovery on "testnet": true when mining may go on at the local tip.
Result<bool> grant_hf98_green_light(const config::Config& config, GuardReport& report,
                                    const chain::ChainState& chain, uint32_t reported_height,
                                    MiningGuardServices& services);
void settle_accepted_official_target(std::string_view network, GuardReport& report,
                                     const chain::ChainState& chain, MiningGuardServices& services);
PeerTipSample probe_best_direct_tip(const config::Config& config, GuardReport& report,
                                    uint64_t budget_ms, MiningGuardServices& services);

// Before each mining attempt (60 s at most).
Result<GuardReport> guard_mining_safety(const config::Config& config, MiningGuardServices& services);
// After a candidate was built, before hashing (30 s at most).
Result<GuardReport> guard_mining_candidate_parent(const config::Config& config,
                                                  uint32_t parent_height,
                                                  const chain::Hash32& parent_hash,
                                                  MiningGuardServices& services);
// After a solution was found, before the block is submitted (15 s at most).
Result<GuardReport> guard_mining_submit(const config::Config& config, uint32_t parent_height,
                                        const chain::Hash32& parent_hash,
                                        MiningGuardServices& services);

// Pulls the local chain towards `target_height`: official catch-up on "mainnet" and
// "testnet", then up to `cycles` quick syncs until two quiet ones in a row, then a forced
// anchor when still below.
Result<GuardReport> run_direct_height_workflow(const config::Config& config, uint32_t target_height,
                                               uint64_t cycles, MiningGuardServices& services);

// The mempool once to direct peers: transactions times peers reached; 0 with P2P off.
Result<uint64_t> relay_mempool_to_peers(const config::Config& config, MiningGuardServices& services);

}  // namespace orv::mining
