#pragma once
// What one synchronisation run did. The coordinator and each strategy fill their own report;
// the coordinator folds the strategies' reports into its own and finishes it once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "chain/chain_state.h"
#include "config/config.h"
#include "util/operation_context.h"
#include "util/result.h"

namespace orv::sync {

// A tip shown to be the canonical one, and when that was shown.
struct ProvenTip {
  std::string hash;
  uint32_t height = 0;
  MonotonicInstant observed{};
};

// Field order is the order of the printed report; the proven tip is not printed.
struct SyncReport {
  uint64_t peers_contacted = 0;
  uint64_t peer_errors = 0;
  uint32_t best_peer_height = 0;
  uint64_t chains_adopted = 0;
  uint64_t blocks_connected = 0;
  uint64_t txs_accepted = 0;
  uint32_t height = 0;
  std::string tip_hash;
  bool writer_acquired = false;
  bool writer_busy = false;
  bool progressed = false;
  bool fresh_at_tip = false;
  bool canonical_tip_proven = false;
  std::string terminal;
  std::string sync_reason;
  uint32_t before_height = 0;
  std::string before_tip_hash;
  std::string best_peer_tip_hash;
  std::optional<ProvenTip> proven_tip;
};

enum class SeedVerdict { kNotConfirmed, kProvenFresh, kConfirmed };

// A proven tip older than this no longer counts.
inline constexpr std::chrono::seconds kProvenTipFreshness{45};

// Adds with saturation at the largest value, as every report counter does.
void add_saturating(uint64_t& counter, uint64_t amount);

void begin_sync_report(SyncReport& report, std::string_view label, const chain::ChainState& chain);
void report_set_busy(SyncReport& report, std::string_view label);
// A tip seen from any source: may drop the proven tip and raise the best peer tip.
void report_note_candidate_tip(SyncReport& report, uint32_t height, std::string_view hash);
void report_prove_local_tip(SyncReport& report, const chain::ChainState& chain,
                            MonotonicInstant now = std::chrono::steady_clock::now());
// False only for kNotConfirmed.
bool report_set_seed_verdict(SyncReport& report, SeedVerdict verdict, uint32_t height,
                             std::string_view hash,
                             MonotonicInstant now = std::chrono::steady_clock::now());
bool proven_tip_is_local_tip(const SyncReport& report, uint32_t local_height,
                             std::string_view local_tip_hash, bool pending,
                             MonotonicInstant now = std::chrono::steady_clock::now());
// Folds a strategy's report into the coordinator's; `from` is consumed.
void merge_sync_report(SyncReport& into, SyncReport from);

// Whether the local tip is the block a pending relay still has to deliver; such a tip is
// never taken as proven.
using PendingRelayTip = std::function<bool(const config::Config&, const chain::ChainState&)>;

// Reads the local tip and sets the outcome fields. Fails only when the chain cannot be read.
Result<SyncReport> finish_sync_report(const config::Config& config, SyncReport report,
                                      const PendingRelayTip& pending_relay_matches_tip = {});
// The same over a chain the caller already read.
SyncReport finish_sync_report_at(SyncReport report, const chain::ChainState& chain, bool pending,
                                 MonotonicInstant now = std::chrono::steady_clock::now());

// Empty or white space only.
bool is_blank_hash(std::string_view hash);
// Lowercase hex tip hash of a chain (64 zeros for an empty one).
std::string chain_tip_hex(const chain::ChainState& chain);

}  // namespace orv::sync
