/*
 * Decides whether a mined block's parent still stands in the live network, and turns relay results
 * into JSON. The check takes its evidence from a callback and weighs it in a fixed order: a higher
 * view objects first, then conflicts off mainnet, then mainnet looks for something that confirms
 * the parent. The local chain is asked last, when the gathered evidence was not enough. An empty
 * optional means no objection; otherwise the text gives the reason.
 */
#include "p2p/relay/relay_quorum.h"

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "p2p/relay/pending_block_relay.h"
#include "records/hashing.h"
#include "storage/readonly_load.h"
#include "util/operation_context.h"
#include "util/text.h"

namespace orv::p2p {
namespace {

std::string hex_of(const chain::Hash32& hash) { return hex_encode(hash.data(), hash.size()); }

// The block at `height` of `blocks` has exactly the hash text `hash` (never a blank one).
bool block_hash_hex_at_equals(const std::vector<chain::Block>& blocks, uint32_t height,
                              std::string_view hash) {
  // Heights are indexes, so 100 blocks cover 0 to 99 and height 100 gives false. The blank test
  // keeps a seed that reported no tip from matching.
  if (trim_white_space(hash).empty() || height >= blocks.size()) return false;
  return hex_of(chain::block_header_hash(blocks[height].header)) == hash;
}

// The local chain itself vouches for the parent: it is the local tip, the sampled seed's tip
// is on the local chain, and the tip is not a block still waiting for the network.
bool local_chain_confirms(const config::Config& config, uint32_t height,
                          const chain::Hash32& parent_hash, uint32_t seed_height,
                          const std::string& seed_tip) {
  Result<chain::ChainState> chain = storage::load_chain_snapshot(config);
  if (!chain.ok()) return false;
  const std::vector<chain::Block>& blocks = *chain->blocks;
  // The parent must be the tip itself; a block deeper in the local chain is not enough.
  if (height != chain::chain_tip_height(*chain)) return false;
  const chain::Hash32 tip = blocks.empty() ? chain::Hash32{} : chain::block_header_hash(blocks.back().header);
  if (tip != parent_hash) return false;
  // The seed may lag behind, but its tip must be one of our own blocks at that height. An empty
  // chain ends here with false, whatever the tip comparison gave.
  if (!block_hash_hex_at_equals(blocks, seed_height, seed_tip)) return false;
  // A tip that is still recorded as pending has not been acknowledged, so it cannot vouch for
  // itself as a parent.
  return !pending_relay_matches_tip(config, *chain);
}

}  // namespace

std::optional<std::string> check_direct_peer_quorum(const config::Config& config, uint32_t height,
                                                    const chain::Hash32& parent_hash,
                                                    uint64_t budget_ms,
                                                    const QuorumEvidenceSource& gather) {
  // Sets the deadline for the gathering below and lasts until this function returns.
  OperationScope scope(OperationContext{
      std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms), std::nullopt,
      std::nullopt});
  const std::string& network = config.network.name;
  // This return has to come before the gathering, so that these networks contact nobody.
  if (!config.p2p.enabled || network == "regtest" || network == "regtest-lan") return std::nullopt;
  const std::string parent = hex_of(parent_hash);
  const QuorumEvidence evidence = gather(config, height, parent, budget_ms);

  const bool seeds_seen = evidence.direct_tips && evidence.direct_tips->reachable != 0;
  const uint32_t seed = seeds_seen ? evidence.direct_tips->best_height : 0;
  // The higher of seed and official tip counts. With the parent at 100, a seed at 98 and an
  // official tip at 101, the view is 101 and the parent is refused.
  const uint32_t view = evidence.official_tip ? std::max(seed, evidence.official_tip->height) : seed;
  if (evidence.confirmed_ahead_height > height || view > height)
    return "live network view advanced to #" +
           std::to_string(std::max(evidence.confirmed_ahead_height, view)) +
           " while candidate parent is #" + std::to_string(height);
  const bool mainnet = network == "mainnet";
  if (!mainnet && !evidence.confirmed_conflicts.empty())
    return "direct peer quorum disagrees at candidate parent #" + std::to_string(height);
  // From here on it is mainnet with a reachable seed. Mainnet conflicts have not objected so far;
  // they only void the confirmation further down.
  if (!seeds_seen || !mainnet) return std::nullopt;

  const std::string& seed_tip = evidence.direct_tips->best_tip_hash;
  // A seed above the parent was already refused, so this means a seed at exactly the same height
  // that named a tip.
  if (seed >= height && !trim_white_space(seed_tip).empty()) return std::nullopt;
  const bool official_confirms = evidence.official_tip && evidence.official_tip->height == height &&
                                 evidence.official_tip->tip_hash == parent;
  // Either the official tip at the same height and hash or two agreeing candidates will do, but a
  // single conflict cancels both.
  if ((official_confirms || evidence.agreeing >= 2) && evidence.confirmed_conflicts.empty())
    return std::nullopt;
  // With the parent at 100, a seed at 98 and one agreeing candidate, the local chain must end at
  // this parent and hold the seed's tip at 98; otherwise the parent awaits acknowledgement.
  if (local_chain_confirms(config, height, parent_hash, seed, seed_tip)) return std::nullopt;
  return "candidate parent #" + std::to_string(height) + " awaits live acknowledgement; sampled seed is #" +
         std::to_string(seed);
}

nlohmann::json peer_results_json(const std::vector<BlockRelayPeerResult>& results) {
  // Starting from an explicit array makes an empty result list come out as [] and not as null.
  nlohmann::json peers = nlohmann::json::array();
  for (const BlockRelayPeerResult& r : results) {
    peers.push_back({{"peer", r.peer},
                     {"official", r.official},
                     {"transport", r.transport},
                     {"status", r.status},
                     {"height", r.height},
                     {"tip_hash", r.tip_hash},
                     {"reason", r.reason}});
  }
  return peers;
}

nlohmann::json block_relay_report_json(const BlockRelayReport& report) {
  nlohmann::json peers = peer_results_json(report.results);
  return {{"block_hash", report.block_hash},
          {"height", report.height},
          {"attempts", report.attempts},
          {"official_attempts", report.official_attempts},
          {"connected", report.connected},
          {"acknowledgements", report.acknowledgements},
          {"official_acknowledgements", report.official_acknowledgements},
          {"accepted", report.accepted},
          {"already_known", report.already_known},
          {"stale_parent", report.stale_parent},
          {"rejected", report.rejected},
          {"legacy_sent", report.legacy_sent},
          {"timed_out", report.timed_out},
          {"pending_retry", report.pending_retry},
          {"peer_results", std::move(peers)}};
}

}  // namespace orv::p2p
