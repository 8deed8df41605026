/*
 * Decides whether a transaction may be built on the local tip by comparing outside claims about
 * the chain with one snapshot of it. check_tip_acknowledgement sends the peer and official samples
 * through judge, which gathers votes in one TipAcknowledgement, and exact_quorum is a mainnet
 * fallback for when both stay silent. guard_transaction_creation looks once without the writer; if
 * that fails it takes the writer, synchronises, reads the chain again and looks a second time. One
 * GuardSyncReport runs through both looks and keeps the largest counts and heights, while finish
 * stamps it with the tip that was actually judged.
 */
#include "wallet/tx_guard.h"

#include <algorithm>
#include <map>
#include <set>

#include "chain/epochs.h"
#include "records/hashing.h"
#include "util/text.h"

namespace orv::wallet {
namespace {

using namespace std::chrono_literals;

constexpr auto kPeerProbeBudget = 900ms;
constexpr auto kOfficialBudget = 1800ms;
// An upper bound only: the deadline of the current operation context can cut it shorter.
constexpr auto kQuorumWindow = 650ms;
constexpr auto kWriterWait = 30000ms;
constexpr auto kRepairBudget = 60000ms;
constexpr size_t kMaxReasons = 6;

struct LocalTip {
  uint32_t height = 0;
  std::string hash;
};

LocalTip local_tip(const chain::ChainState& chain) {
  return {chain::chain_tip_height(chain), chain::hash32_to_hex(chain::chain_tip_hash(chain))};
}

// A higher height replaces the hash even with an empty one, so a hash never stays beside a height
// it does not belong to. From 100/"aa", the candidate 101/"" gives 101/"", and a later 101/"bb"
// fills the hash in.
void note_candidate(GuardSyncReport& report, uint32_t height, std::string_view hash) {
  if (height > report.best_peer_height) {
    report.best_peer_height = height;
    report.best_peer_tip_hash = std::string(hash);
  } else if (height == report.best_peer_height && height != 0 && !hash.empty()) {
    report.best_peer_tip_hash = std::string(hash);
  }
}

// One source's view of (T, H): ahead, sibling, exact or silent.
void judge(const LocalTip& tip, uint32_t height, std::string_view hash, std::string_view source,
           TipAcknowledgement& out) {
  const std::string_view trimmed = trim_white_space(hash);
  // A height below the local tip matches neither branch and casts no vote, and neither does an
  // equal height with an empty hash.
  if (height > tip.height) {
    out.mismatch = true;
    out.reasons.push_back("official " + std::string(source) + " tip #" + std::to_string(height) +
                          " is ahead of local #" + std::to_string(tip.height));
  } else if (height == tip.height && !trimmed.empty()) {
    if (trimmed == tip.hash) {
      out.acknowledged = true;
    } else {
      // An earlier source may already have set acknowledged; both flags then stand, and passes
      // lets the mismatch win.
      out.mismatch = true;
      out.reasons.push_back("official " + std::string(source) + " reports sibling " +
                            std::string(trimmed) + " at #" + std::to_string(height));
    }
  }
}

// Two distinct peers (by node id and by host) on exactly (T, H), no height above T backed
// twice with one hash, no other hash at T backed twice.
bool exact_quorum(const LocalTip& tip, const std::vector<QuorumAnswer>& answers) {
  std::set<std::string> ids;
  std::set<std::string> hosts;
  size_t agreeing = 0;
  std::map<std::pair<uint32_t, std::string>, size_t> backing;
  for (const QuorumAnswer& a : answers) {
    // The first answer of a node id is the one that counts; answers without an id are dropped.
    if (a.node_id.empty() || !ids.insert(a.node_id).second) continue;
    // The id is already recorded here, so a node dropped for a repeated host cannot count later
    // from another one. With no address known, only the id tells peers apart.
    if (!a.remote_ip.empty() && !hosts.insert(a.remote_ip).second) continue;
    if (a.height == tip.height && a.tip_hash == tip.hash) ++agreeing;
    if (a.height >= tip.height && !a.tip_hash.empty()) ++backing[{a.height, a.tip_hash}];
  }
  for (const auto& [key, count] : backing) {
    // A lone dissenter is no veto. With two peers on the local tip at 100, one peer at 101 changes
    // nothing, nor do two at 101 with different hashes; two at 101 with the same hash refuse the
    // quorum.
    if (count < 2) continue;
    if (key.first > tip.height) return false;
    if (key.first == tip.height && key.second != tip.hash) return false;
  }
  return agreeing >= 2;
}

Status check_checkpoints(const config::Config& config, const chain::ChainState& chain) {
  const std::vector<chain::Block>& blocks = *chain.blocks;
  // The position in the block list is the height, so the walk starts at height 0 and stops at the
  // first failing checkpoint.
  for (size_t h = 0; h < blocks.size(); ++h) {
    ORV_TRY(chain::check_fork_safety_checkpoint(config.network.name, static_cast<uint32_t>(h),
                                                chain::block_header_hash(blocks[h].header)));
  }
  return {};
}

GuardSyncReport finish(GuardSyncReport report, const chain::ChainState& chain) {
  const LocalTip tip = local_tip(chain);
  report.height = tip.height;
  report.tip_hash = tip.hash;
  return report;
}

bool passes(const TipAcknowledgement& look) { return look.acknowledged && !look.mismatch; }

}  // namespace

TipAcknowledgement check_tip_acknowledgement(const config::Config& config,
                                             const chain::ChainState& chain,
                                             GuardSyncReport& report, TxGuardNetwork& network) {
  const LocalTip tip = local_tip(chain);
  TipAcknowledgement out;
  // A failed probe is no error here: it counts as silence and leaves the decision to the other
  // sources.
  if (Result<PeerTipSample> peers = network.probe_peer_tips(config, kPeerProbeBudget); peers.ok()) {
    report.peers_contacted = std::max(report.peers_contacted, peers->answered);
    note_candidate(report, peers->best_height, "");
    if (peers->answered > 0) judge(tip, peers->best_height, peers->best_hash, "TCP", out);
  }
  if (auto official = network.fetch_official_tip(config, kOfficialBudget); official.ok() && *official) {
    // The official source counts as one contact only when no peer answered: 0 becomes 1, but 3
    // stays 3.
    report.peers_contacted = std::max<uint64_t>(report.peers_contacted, 1);
    note_candidate(report, (*official)->height, "");
    judge(tip, (*official)->height, (*official)->tip_hash, "HTTP", out);
  }
  // The quorum can only add an acknowledgement. A mismatch already found is final for this look,
  // so asking more peers could not change the outcome.
  if (config.network.name == "mainnet" && !out.acknowledged && !out.mismatch) {
    MonotonicInstant deadline = std::chrono::steady_clock::now() + kQuorumWindow;
    const OperationContext& context = current_operation_context();
    if (context.deadline && *context.deadline < deadline) deadline = *context.deadline;
    if (exact_quorum(tip, network.probe_peer_target_set(config, deadline))) out.acknowledged = true;
  }
  return out;
}

Result<GuardSyncReport> guard_transaction_creation(const config::Config& config,
                                                   TxGuardNetwork& network) {
  const std::string& name = config.network.name;
  if (!config.p2p.enabled || name == "regtest" || name == "regtest-lan") {
    // The chain is still read on this path, because callers get the local height and hash in the
    // report.
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, network.read_chain(config));
    return finish(GuardSyncReport{}, chain);
  }
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, network.read_chain(config));
  ORV_TRY(check_checkpoints(config, chain));
  GuardSyncReport report;
  const TipAcknowledgement first = check_tip_acknowledgement(config, chain, report, network);
  if (passes(first)) {
    network.publish_network_tip(config, chain);
    return finish(report, chain);
  }

  // Set only once a repair is needed, so an empty mode in the report means the first look was
  // enough or no look was made.
  report.mode = std::string(kRepairMode);
  ORV_ASSIGN_OR_RETURN(bool acquired, network.begin_sync_session(config, kWriterWait, kRepairMode));
  if (!acquired) return Error("transaction creation paused: canonical sync writer is busy");
  // From here the guard holds the writer; every way out leaves the scope.
  struct Leave {
    TxGuardNetwork& network;
    ~Leave() { network.leave_sync_scope(); }
  } leave{network};

  ORV_ASSIGN_OR_RETURN(GuardSyncReport repaired, network.sync_within_budget(config, kRepairBudget));
  // Only the contact count and the best candidate are taken from the repair's report; height and
  // hash come from the chain read below.
  report.peers_contacted = std::max(report.peers_contacted, repaired.peers_contacted);
  note_candidate(report, repaired.best_peer_height, repaired.best_peer_tip_hash);
  // The earlier snapshot predates the synchronisation, so checkpoints and tip are judged again on
  // a new read.
  ORV_ASSIGN_OR_RETURN(chain::ChainState after, network.read_chain(config));
  ORV_TRY(check_checkpoints(config, after));
  const TipAcknowledgement second = check_tip_acknowledgement(config, after, report, network);
  if (passes(second)) {
    network.publish_network_tip(config, after);
    return finish(report, after);
  }

  std::vector<std::string> reasons = first.reasons;
  reasons.insert(reasons.end(), second.reasons.begin(), second.reasons.end());
  if (reasons.size() > kMaxReasons) reasons.resize(kMaxReasons);
  std::string detail;
  for (size_t i = 0; i < reasons.size(); ++i) detail += (i ? "; " : "") + reasons[i];
  // When every source stayed silent there are no reasons, and the message ends without
  // parentheses.
  if (!detail.empty()) detail = " (" + detail + ")";
  const LocalTip tip = local_tip(after);
  return Error("transaction creation paused: local tip #" + std::to_string(tip.height) + " " +
               tip.hash + " is not exactly acknowledged by the current official/direct network view" +
               detail);
}

}  // namespace orv::wallet
