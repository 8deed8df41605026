#pragma once
// Mining jobs for external miners: one template per request, then per job its own coinbase
// (a fresh extra nonce), merkle root, 80-byte header with nonce 0 and identifier. Jobs wait in
// a bounded in-memory cache until the miner submits a nonce for one of them.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "records/records.h"
#include "config/config.h"
#include "chain/chain_state.h"
#include "util/mutex.h"
#include "util/result.h"

namespace orv::mining {

struct MiningJob {
  std::string job_id;  // 64 lowercase hexadecimal digits
  chain::Transaction coinbase;
  std::string mode;  // "solo" or "pool"
  // The payout address for solo jobs, "pool:" and the pool id for pool jobs.
  std::string payout_label;
  // Pool jobs only: "pool", "pool_compat_melt" or "pool_compat_bootstrap".
  std::optional<std::string> pool_candidate_mode;
  // "melt" or "share-bootstrap" for the two compatibility modes.
  std::optional<std::string> compatibility_reason;
  // Shared, read-only, by every job of one request.
  std::shared_ptr<const std::vector<chain::Transaction>> template_transactions;
  uint64_t created_at_unix = 0;
  uint64_t expires_at_unix = 0;
  chain::Hash32 parent_hash{};
  chain::BlockHeader header;  // nonce 0
  uint64_t extra_nonce = 0;
  uint32_t height = 0;
};

// Jobs by id, their insertion order and their expiry order. The expiry index lets every
// insert prune without walking the whole cache.
class MiningJobCache {
 public:
  // Puts `job` under its id, replacing a job with the same id, and queues the id.
  void insert(MiningJob job);
  const MiningJob* find(const std::string& job_id) const;
  size_t size() const { return jobs_.size(); }
  // Ids in insertion order; may briefly hold ids whose job is gone.
  const std::deque<std::string>& order() const { return order_; }

 private:
  friend void prune_mining_job_cache(MiningJobCache&, uint64_t, uint64_t);
  friend void evict_cached_jobs_for_parent(MiningJobCache&, const chain::Hash32&);
  void erase(const std::string& job_id);
  void drop_stale_order_ids();

  std::deque<std::string> order_;
  std::unordered_map<std::string, MiningJob> jobs_;
  std::set<std::pair<uint64_t, std::string>> by_expiry_;
};

// What the RPC server keeps for its template routes: the configuration, the job counter
// (started at the Unix time in seconds × 131072, 0 before 1970) and the job cache behind the
// mutex named "job cache".
struct MiningJobState {
  explicit MiningJobState(config::Config config);
  MiningJobState(const MiningJobState&) = delete;
  MiningJobState& operator=(const MiningJobState&) = delete;

  const config::Config config;
  std::atomic<uint64_t> job_counter;
  PoisonMutex cache_mutex{"job cache"};
  MiningJobCache cache;
};

// Exactly one of `address` and `pool_id` is set (the RPC route checks that, and the count
// against rpc.max_template_batch, before calling).
struct MiningJobRequest {
  std::optional<std::string> address;
  std::optional<std::string> pool_id;
  uint64_t count = 1;
  bool include_block = false;
};

// The job objects of the request, one per job in order, keys in ascending byte order. Every
// job is in the cache when this returns; a failure part-way returns no objects but leaves the
// jobs already made in the cache until they are pruned.
Result<std::vector<nlohmann::json>> build_mining_job(const MiningJobRequest& request,
                                                     MiningJobState& state,
                                                     const chain::ChainState& chain);

// The pool coinbase: null-outpoint input with the pool block script (mode 0) or the
// compatibility script labelled "melt" (1) or "share-bootstrap" (2); the payout outputs.
chain::Transaction build_pool_coinbase_transaction(uint32_t height,
                                                   const std::vector<chain::TxOut>& payout_outputs,
                                                   const chain::Hash32& pool_id,
                                                   uint64_t extra_nonce, uint8_t mode);

// Drops jobs that expired before `now_unix` (one expiring at it stays), their ids from the
// queue, then the oldest until fewer than `limit` (0 counts as 1) remain. Lock held by caller.
void prune_mining_job_cache(MiningJobCache& cache, uint64_t now_unix, uint64_t limit);

// Removes every job of `parent_hash` and their ids. Lock held by the caller.
void evict_cached_jobs_for_parent(MiningJobCache& cache, const chain::Hash32& parent_hash);

// The job's coinbase and template transactions under its header with `nonce`.
chain::Block block_from_mining_job(const MiningJob& job, uint32_t nonce);

// "job cache mutex poisoned"; releases the guard when one is still held.
Error job_cache_poisoned_error(std::optional<PoisonMutex::Guard> held = std::nullopt);

// The job identifier: SHA-256d of "ORV-HF123-JOB|network|height|parent|label|extra nonce|
// counter" as 64 lowercase hexadecimal digits.
std::string mining_job_id(const std::string& network, uint32_t height,
                          const chain::Hash32& parent_hash, const std::string& payout_label,
                          uint64_t extra_nonce, uint64_t counter_after);

// The JSON object of a job (with "block" only when asked).
nlohmann::json mining_job_json(const MiningJob& job, const std::string& network,
                               bool include_block);

}  // namespace orv::mining
