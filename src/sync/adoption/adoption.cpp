#include "sync/adoption/adoption.h"

#include <algorithm>
#include <span>

#include "chain/difficulty.h"
#include "chain/genesis.h"
#include "chain/kept_protocol_states.h"
#include "chain/validation.h"
#include "mempool/rebuild.h"
#include "records/hashing.h"
#include "storage/block_connect.h"
#include "util/clock.h"
#include "util/operation_context.h"

namespace orv::sync {
namespace {

// The commit refusals of the storage engine for a candidate that does not beat the
// committed chain.
constexpr std::string_view kStaleCommit = "stale Zori Rorev Avuroz persistence rejected";
constexpr std::string_view kRefusedReanchor = "verified equal-work re-anchor rejected";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Moves `chain` to `candidate`, re-admitting what the abandoned branch and the old mempool
// held that the candidate does not.
void take_candidate(chain::ChainState& chain, chain::ChainState candidate,
                    const config::Config& config) {
  std::vector<chain::Transaction> keep = mempool::collect_disconnected_transactions(
      std::span<const chain::Block>(*chain.blocks), std::span<const chain::Transaction>(*chain.mempool),
      std::span<const chain::Block>(*candidate.blocks),
      std::span<const chain::Transaction>(*candidate.mempool));
  mempool::rebuild_mempool(candidate, std::move(keep), config);
  chain = std::move(candidate);
}

// The blocks of `prefix` (none when null), copied, followed by `run`. The prefix stays shared
// with the chain the caller keeps; a copied block shares its transactions with it, so the copy
// costs the headers alone.
std::vector<chain::Block> copy_with_run_after(const std::vector<chain::Block>* prefix,
                                              std::vector<chain::Block> run) {
  std::vector<chain::Block> blocks;
  blocks.reserve((prefix ? prefix->size() : 0) + run.size());
  if (prefix) blocks.assign(prefix->begin(), prefix->end());
  blocks.insert(blocks.end(), std::make_move_iterator(run.begin()), std::make_move_iterator(run.end()));
  return blocks;
}

// Connects `run` onto the tip of `chain`; on error `chain` is as it was. A chain without
// pending transactions takes the run whole, its signature checks spread over several blocks;
// one with a mempool takes it block after block, so that the mempool is re-admitted against
// every tip on the way as it always was.
Status connect_run(chain::ChainState& chain, std::vector<chain::Block> run, const config::Config& config) {
  if (!chain.mempool || !chain.mempool->empty()) {
    chain::ChainState copy = chain;
    for (chain::Block& block : run) {
      ORV_TRY(check_operation_cancelled());
      ORV_TRY(storage::connect_block_to_chain(copy, std::move(block), config));
    }
    chain = std::move(copy);
    return {};
  }
  const size_t from = chain.blocks ? chain.blocks->size() : 0;
  std::vector<chain::Block> blocks = copy_with_run_after(chain.blocks.get(), std::move(run));
  chain::UtxoSet coins = chain.utxos ? *chain.utxos : chain::UtxoSet{};
  // The run's protocol state grows from the tip's on a private copy.
  const std::shared_ptr<const chain::ProtocolRules> rules = chain::installed_protocol_rules();
  ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const chain::ProtocolStateBase> before,
                       chain::chain_protocol_state(chain, config, *rules));
  std::unique_ptr<chain::ProtocolStateBase> state = before->clone();
  ORV_TRY(chain::validate_and_connect_blocks(blocks, from, coins, *state, config, *rules,
                                             unix_time_now()));
  chain.blocks = std::make_shared<std::vector<chain::Block>>(std::move(blocks));
  chain.utxos = std::make_shared<chain::UtxoSet>(std::move(coins));
  chain::keep_protocol_state(chain, rules, std::move(state));
  storage::rebuild_mempool_after_block(chain, config);
  return {};
}

}  // namespace

bool is_storage_refusal(const Error& error) {
  for (const std::string& part : error.chain()) {
    if (starts_with(part, kStaleCommit) || starts_with(part, kRefusedReanchor)) return true;
  }
  return false;
}

Result<chain::ChainState> build_candidate_chain(std::vector<chain::Block> blocks,
                                                const config::Config& config) {
  ORV_TRY(check_operation_cancelled());
  if (blocks.empty()) return Error("empty candidate chain");
  ORV_ASSIGN_OR_RETURN(chain::Block genesis, chain::build_genesis_block(config));
  if (!(blocks.front() == genesis)) return Error("genesis mismatch");
  ORV_ASSIGN_OR_RETURN(chain::ChainState candidate, chain::new_chain_from_genesis(config));
  blocks.erase(blocks.begin());
  ORV_TRY(connect_run(candidate, std::move(blocks), config));
  return candidate;
}

Result<bool> switch_to_heavier_chain(chain::ChainState& chain, chain::ChainState candidate,
                                     const config::Config& config, bool allow_equal_work) {
  ORV_TRY(check_operation_cancelled());
  candidate.mempool = std::make_shared<std::vector<chain::Transaction>>();
  candidate.mempool_index.reset();
  ORV_ASSIGN_OR_RETURN(chain::BigUint candidate_work, chain::compute_chain_work(*candidate.blocks));
  ORV_ASSIGN_OR_RETURN(chain::BigUint local_work, chain::compute_chain_work(*chain.blocks));
  const uint32_t candidate_height = chain::chain_tip_height(candidate);
  const uint32_t local_height = chain::chain_tip_height(chain);
  bool wins = candidate_work > local_work;
  if (!wins && candidate_work == local_work) {
    wins = candidate_height > local_height ||
           (candidate_height == local_height && allow_equal_work &&
            config.network.name != "mainnet" &&
            chain::chain_tip_hash(candidate) != chain::chain_tip_hash(chain));
  }
  if (!wins) return false;
  take_candidate(chain, std::move(candidate), config);
  return true;
}

Result<bool> adopt_chain_segment(chain::ChainState& chain, uint32_t start,
                                 std::vector<chain::Block> blocks, const config::Config& config,
                                 bool allow_equal_work) {
  ORV_TRY(check_operation_cancelled());
  const uint64_t n = blocks.size();
  if (n == 0) return false;
  if (start == 0) {
    ORV_ASSIGN_OR_RETURN(chain::ChainState candidate, build_candidate_chain(std::move(blocks), config));
    return switch_to_heavier_chain(chain, std::move(candidate), config, allow_equal_work);
  }
  const std::vector<chain::Block>& local = *chain.blocks;
  const uint64_t local_count = local.size();
  if (start > local_count) return false;
  if (start + n <= local_count) {
    bool all_held = true;
    for (uint64_t i = 0; i < n && all_held; ++i) {
      all_held = chain::block_header_hash(blocks[i].header) ==
                 chain::block_header_hash(local[start + i].header);
    }
    if (all_held) return false;
  }
  uint64_t matched = 0;
  while (matched < n && start + matched < local_count && blocks[matched] == local[start + matched]) {
    ++matched;
  }
  if (start + matched == local_count) {
    blocks.erase(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(matched));
    ORV_TRY(connect_run(chain, std::move(blocks), config));
    return true;
  }
  // A fork below the tip: the candidate is the local prefix under the run, then the run.
  std::vector<chain::Block> candidate_blocks(local.begin(), local.begin() + start);
  candidate_blocks.insert(candidate_blocks.end(), std::make_move_iterator(blocks.begin()),
                          std::make_move_iterator(blocks.end()));
  ORV_ASSIGN_OR_RETURN(chain::ChainState candidate,
                       build_candidate_chain(std::move(candidate_blocks), config));
  // A lighter fork never replaces the chain, even past the mainnet checkpoint: the storage
  // engine commits no chain with less work than the one it holds.
  return switch_to_heavier_chain(chain, std::move(candidate), config, allow_equal_work);
}

}  // namespace orv::sync
