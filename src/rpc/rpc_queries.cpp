#include "rpc/rpc_queries.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "chain/epochs.h"
#include "chain/records_json.h"
#include "mining/mining_stats.h"
#include "platform/file_ops.h"
#include "records/hashing.h"
#include "rpc/rpc_server.h"
#include "storage/live_registry.h"
#include "storage/load_chain.h"
#include "storage/open_engine.h"
#include "storage/readonly_load.h"
#include "storage/zad_files.h"
#include "util/text.h"

namespace orv::rpc {
namespace {

constexpr size_t kMaxStatsCacheWindows = 16;
constexpr uint32_t kNoActivation = std::numeric_limits<uint32_t>::max();

std::string hash_text(const chain::Hash32& hash) { return chain::hash32_to_hex(hash); }

std::string tip_hash_text(const std::vector<chain::Block>& blocks) {
  return blocks.empty() ? std::string(64, '0')
                        : hash_text(chain::block_header_hash(blocks.back().header));
}

const std::vector<chain::Block>& blocks_of(const chain::ChainState& chain) {
  static const std::vector<chain::Block> kNone;
  return chain.blocks ? *chain.blocks : kNone;
}

const std::vector<chain::Transaction>& mempool_of(const chain::ChainState& chain) {
  static const std::vector<chain::Transaction> kNone;
  return chain.mempool ? *chain.mempool : kNone;
}

}  // namespace

struct CommittedChainSnapshot {
  storage::ZadCommitSummary commit;
  chain::ChainState chain;
  // CURRENT.json as it was just before the commit was read from it; nothing when the commit
  // came from PREVIOUS.json.
  std::optional<storage::StateFileIdentity> pointer_file;
};

namespace {

std::shared_ptr<const CommittedChainSnapshot> cached_committed_chain(RpcServerState& state) {
  auto guard = state.committed_chain_mutex.lock();
  return guard.ok() ? state.committed_chain : nullptr;
}

// The committed chain, read again only when the committed pointer names another commit: a
// pointer is a few hundred bytes, the engine's state files are the whole chain. The pointer
// is read before the chain, so a cached chain is never older than the commit it is filed
// under, and any later commit differs from it. While CURRENT.json is the very file the cached
// commit was read from, not even the pointer is read again; its identity is taken before it
// is read, so a change during the read shows as another identity on the next request.
Result<chain::ChainState> committed_chain_snapshot(RpcServerState& state) {
  // A node of this process serving the directory has the newest chain, and copying it is
  // cheap.
  if (storage::live_chain_registry_get(state.config.node.data_dir)) {
    return storage::load_chain_snapshot(state.config);
  }
  // A rewrite in place changes the file's size or modification time, a replacement its inode.
  std::optional<storage::StateFileIdentity> pointer_file;
  if (auto seen = platform::file_ops().stat(state.committed_pointer_path);
      seen.ok() && seen->kind == platform::FileKind::kRegular) {
    pointer_file = storage::state_file_identity(*seen);
  }
  std::shared_ptr<const CommittedChainSnapshot> cached = cached_committed_chain(state);
  if (pointer_file && cached && cached->pointer_file == pointer_file) return cached->chain;
  bool from_current = false;
  Result<std::optional<storage::ZadCommitSummary>> commit =
      storage::read_zad_identity(state.config, &from_current);
  const bool known_commit = commit.ok() && commit->has_value();
  if (!from_current) pointer_file.reset();
  std::optional<chain::ChainState> chain;
  if (known_commit && cached && cached->commit == **commit) chain = cached->chain;
  if (!chain) {
    ORV_ASSIGN_OR_RETURN(chain::ChainState loaded, storage::load_chain_snapshot(state.config));
    chain = std::move(loaded);
  }
  if (known_commit) {
    auto snapshot = std::make_shared<const CommittedChainSnapshot>(
        CommittedChainSnapshot{**commit, *chain, pointer_file});
    // A poisoned cache only costs the next request a full read.
    if (auto guard = state.committed_chain_mutex.lock(); guard.ok()) {
      state.committed_chain = std::move(snapshot);
    }
  }
  return std::move(*chain);
}

}  // namespace

Result<chain::ChainState> rpc_chain_snapshot(RpcServerState& state) {
  if (!state.embedded_node) return committed_chain_snapshot(state);
  auto guard = state.embedded_node->mutex.lock();
  if (!guard.ok()) return Error("chain mutex poisoned");
  return state.embedded_node->chain;
}

nlohmann::json block_json_value(const chain::Block& block) { return chain::to_json_value(block); }

nlohmann::json transaction_json_value(const chain::Transaction& tx) {
  return chain::to_json_value(tx);
}

namespace {

// What the tip document tells of a chain: a few numbers and the tip's header.
struct TipFacts {
  size_t blocks = 0;
  chain::BlockHeader tip{};
  size_t mempool = 0;
};

TipFacts tip_facts(const std::vector<chain::Block>& blocks, const std::vector<chain::Transaction>& mempool) {
  TipFacts facts;
  facts.blocks = blocks.size();
  if (!blocks.empty()) facts.tip = blocks.back().header;
  facts.mempool = mempool.size();
  return facts;
}

Result<nlohmann::json> tip_json(const RpcServerState& state, const TipFacts& facts) {
  if (facts.blocks == 0) return Error("chain has no blocks");
  const chain::BlockHeader& tip = facts.tip;
  const uint32_t height = static_cast<uint32_t>(
      std::min<size_t>(facts.blocks - 1, std::numeric_limits<uint32_t>::max()));
  const uint32_t next_height = height == kNoActivation ? kNoActivation : height + 1;
  const bool mainnet = state.config.network.name == "mainnet";

  nlohmann::json doc = nlohmann::json::object();
  doc["backend_mode"] = state.mode_text();
  doc["height"] = height;
  doc["mempool_transactions"] = static_cast<uint64_t>(facts.mempool);
  doc["network"] = state.config.network.name;
  doc["next_block_expected_version"] = chain::expected_block_version(state.config, next_height);
  doc["next_height"] = next_height;
  doc["ok"] = true;
  doc["protocol_epoch_2_activation_height"] = mainnet ? chain::kProtocolEpoch2Height : kNoActivation;
  doc["service"] = "orv-rpc";
  doc["state_changes_enabled"] = state.is_embedded();
  doc["tip_block_time"] = tip.time;
  doc["tip_block_version"] = tip.version;
  doc["tip_hash"] = hash_text(chain::block_header_hash(tip));
  doc["version"] = kRpcVersion;
  return doc;
}

}  // namespace

Result<nlohmann::json> chain_tip_json(const RpcServerState& state,
                                      const std::vector<chain::Block>& blocks,
                                      const std::vector<chain::Transaction>& mempool) {
  return tip_json(state, tip_facts(blocks, mempool));
}

Result<nlohmann::json> chain_block_json(std::string_view identifier,
                                        const std::vector<chain::Block>& blocks) {
  std::optional<size_t> selected;
  chain::Hash32 hash{};
  if (Result<uint64_t> height = parse_u64(identifier); height.ok()) {
    if (*height >= blocks.size()) return Error("block height not found");
    selected = static_cast<size_t>(*height);
    hash = chain::block_header_hash(blocks[*selected].header);
  } else {
    ORV_ASSIGN_OR_RETURN(chain::Hash32 wanted, chain::parse_hash32_hex(identifier));
    // No index: the first block from genesis whose header hashes to it.
    for (size_t h = 0; h < blocks.size(); ++h) {
      if (chain::block_header_hash(blocks[h].header) == wanted) {
        selected = h;
        hash = wanted;
        break;
      }
    }
    if (!selected) return Error("block hash not found");
  }
  nlohmann::json doc = nlohmann::json::object();
  doc["block"] = block_json_value(blocks[*selected]);
  doc["confirmations"] = static_cast<uint64_t>(blocks.size() - *selected);
  doc["hash"] = hash_text(hash);
  doc["height"] = static_cast<uint64_t>(*selected);
  doc["ok"] = true;
  return doc;
}

nlohmann::json chain_tx_json(const chain::Hash32& txid, const std::vector<chain::Block>& blocks,
                             const std::vector<chain::Transaction>& mempool) {
  nlohmann::json doc = nlohmann::json::object();
  for (size_t h = 0; h < blocks.size(); ++h) {
    const std::vector<chain::Transaction>& txs = blocks[h].transactions;
    for (size_t i = 0; i < txs.size(); ++i) {
      if (!chain::transaction_has_txid(txs[i], txid)) continue;
      doc["block_hash"] = hash_text(chain::block_header_hash(blocks[h].header));
      doc["confirmations"] = static_cast<uint64_t>(blocks.size() - h);
      doc["height"] = static_cast<uint64_t>(h);
      doc["index"] = static_cast<uint64_t>(i);
      doc["ok"] = true;
      doc["raw_hex"] = hex_encode(chain::serialize_transaction_canonical(txs[i]));
      doc["status"] = "confirmed";
      doc["transaction"] = transaction_json_value(txs[i]);
      return doc;
    }
  }
  for (const chain::Transaction& tx : mempool) {
    if (!chain::transaction_has_txid(tx, txid)) continue;
    doc["ok"] = true;
    doc["raw_hex"] = hex_encode(chain::serialize_transaction_canonical(tx));
    doc["status"] = "mempool";
    doc["transaction"] = transaction_json_value(tx);
    return doc;
  }
  doc["ok"] = false;
  doc["status"] = "not_found";
  doc["txid"] = hash_text(txid);
  return doc;
}

nlohmann::json mempool_json(uint64_t limit, const std::vector<chain::Transaction>& mempool) {
  const size_t n = static_cast<size_t>(std::min<uint64_t>(limit, mempool.size()));
  nlohmann::json entries = nlohmann::json::array();
  for (size_t i = 0; i < n; ++i) {
    const chain::Transaction& tx = mempool[i];
    nlohmann::json entry = nlohmann::json::object();
    entry["inputs"] = static_cast<uint64_t>(tx.inputs.size());
    entry["outputs"] = static_cast<uint64_t>(tx.outputs.size());
    entry["raw_bytes"] = static_cast<uint64_t>(chain::serialize_transaction_canonical(tx).size());
    entry["txid"] = hash_text(chain::compute_txid(tx));
    entry["version"] = tx.version;
    entries.push_back(std::move(entry));
  }
  nlohmann::json doc = nlohmann::json::object();
  doc["count"] = static_cast<uint64_t>(mempool.size());
  doc["ok"] = true;
  doc["returned"] = static_cast<uint64_t>(n);
  doc["transactions"] = std::move(entries);
  return doc;
}

Result<nlohmann::json> handle_chain_tip_request(RpcServerState& state) {
  if (!state.embedded_node) {
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, rpc_chain_snapshot(state));
    return chain_tip_json(state, blocks_of(chain), mempool_of(chain));
  }
  // Every status request of every event loop takes the node's lock: it is held for the few
  // numbers the document tells, not for a copy of the chain, whose shared lists' counts every
  // loop would otherwise change on each request, and the tip is hashed after it is let go.
  TipFacts facts;
  {
    auto guard = state.embedded_node->mutex.lock();
    if (!guard.ok()) return Error("chain mutex poisoned");
    facts = tip_facts(blocks_of(state.embedded_node->chain), mempool_of(state.embedded_node->chain));
  }
  return tip_json(state, facts);
}

Result<nlohmann::json> handle_chain_block_request(RpcServerState& state,
                                                  std::string_view identifier) {
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, rpc_chain_snapshot(state));
  return chain_block_json(identifier, blocks_of(chain));
}

Result<nlohmann::json> handle_chain_tx_request(RpcServerState& state,
                                               std::string_view identifier) {
  // A malformed txid is refused before any snapshot is taken.
  ORV_ASSIGN_OR_RETURN(chain::Hash32 txid, chain::parse_hash32_hex(identifier));
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, rpc_chain_snapshot(state));
  return chain_tx_json(txid, blocks_of(chain), mempool_of(chain));
}

Result<nlohmann::json> handle_mempool_request(RpcServerState& state, uint64_t limit) {
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, rpc_chain_snapshot(state));
  return mempool_json(limit, mempool_of(chain));
}

Result<nlohmann::json> handle_mining_status_request(RpcServerState& state) {
  ORV_ASSIGN_OR_RETURN(nlohmann::json status, handle_chain_tip_request(state));
  uint64_t cached_jobs = 0;
  if (auto guard = state.jobs.cache_mutex.lock(); guard.ok()) {
    cached_jobs = state.jobs.cache.size();
  }
  const config::RpcSettings& rpc = state.config.rpc;
  const bool embedded = state.is_embedded();
  nlohmann::json doc = nlohmann::json::object();
  doc["backend_mode"] = state.mode_text();
  doc["cached_jobs"] = cached_jobs;
  doc["job_ttl_secs"] = rpc.job_ttl_secs;
  doc["max_cached_jobs"] = rpc.max_cached_jobs;
  doc["max_template_batch"] = rpc.max_template_batch;
  doc["note"] =
      "HF123 jobs are exact canonical-parent jobs. Stock Bitcoin Stratum/AxeOS compatibility "
      "requires a separate ORV adapter.";
  doc["ok"] = true;
  doc["status"] = std::move(status);
  doc["submit_available"] = embedded;
  doc["template_available"] = embedded;
  doc["tracked_jobs_required"] = true;
  doc["tx_submit_available"] = embedded;
  doc["version"] = kRpcVersion;
  return doc;
}

Result<nlohmann::json> handle_mining_stats_request(RpcServerState& state, uint64_t window) {
  std::string current_tip;
  {
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, rpc_chain_snapshot(state));
    current_tip = tip_hash_text(blocks_of(chain));
  }
  {
    // A poisoned cache is passed by: the request computes and stores nothing.
    auto guard = state.mining_stats_mutex.lock();
    if (guard.ok()) {
      auto it = state.mining_stats_cache.find(window);
      if (it != state.mining_stats_cache.end() && it->second.tip_hash == current_tip &&
          it->second.document) {
        return nlohmann::json(*it->second.document);
      }
    }
  }
  // The statistics are computed without any lock held; two misses on one window both
  // compute and the later store wins.
  ORV_ASSIGN_OR_RETURN(chain::ChainState chain, rpc_chain_snapshot(state));
  const std::vector<chain::Block>& blocks = blocks_of(chain);
  auto [tip, stats] = mining::compute_mining_stats_at_tip(
      state.config, window, std::span<const chain::Block>(blocks.data(), blocks.size()));
  if (auto guard = state.mining_stats_mutex.lock(); guard.ok()) {
    auto& cache = state.mining_stats_cache;
    if (cache.size() >= kMaxStatsCacheWindows && !cache.contains(window)) cache.clear();
    cache[window] = MiningStatsCacheEntry{tip, std::make_shared<const nlohmann::json>(stats)};
  }
  return std::move(stats);
}

}  // namespace orv::rpc
