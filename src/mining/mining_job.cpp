/*
 * Turns a payout request and a chain state into a batch of mining jobs, and keeps each job so that
 * a found nonce can later be joined to it as a full block. The payout is resolved once, to a
 * single address or to a pool's outputs, and gives one block template for the batch. Each job then
 * takes its own extra nonce from a shared counter, which changes the coinbase, the merkle root and
 * so the header to be hashed. The cache indexes jobs by id, by expiry and by insertion order;
 * pruning comes before each insertion, under the state's cache mutex.
 */
#include "mining/mining_job.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "records/address.h"
#include "chain/difficulty.h"
#include "records/hashing.h"
#include "chain/records_json.h"
#include "mining/block_template.h"
#include "mining/template_protocols.h"
#include "protocols/pools/pool_block.h"
#include "util/clock.h"
#include "util/text.h"

namespace orv::mining {
namespace {

// Sent with every job. The digest's last byte is the most significant one, so a digest that ends
// in zero bytes counts as a small number.
constexpr std::string_view kTargetComparison =
    "reverse the 32-byte internal double-SHA256 digest before comparing it as big-endian bytes "
    "to target_hex";

// A clock set before 1970 reads as 0; a plain cast would turn it into a huge unsigned time.
uint64_t now_unix_secs() {
  const int64_t secs = wall_clock()->now_unix_secs();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

// Only the pointer of the view is passed on, so the mode text must be null-terminated and outlive
// the call.
const char* pool_mode_name(uint8_t mode) {
  return protocols::pool_template_mode_text(static_cast<protocols::PoolTemplateMode>(mode)).data();
}
std::optional<std::string> pool_mode_reason(uint8_t mode) {
  auto label = protocols::pool_compat_label(static_cast<protocols::PoolTemplateMode>(mode));
  if (!label) return std::nullopt;
  return std::string(*label);
}

nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The activation height itself counts as active.
bool pooled_mining_active(const config::Config& config, uint32_t height) {
  return config.features.pooled_mining_enabled && config.pools.enabled &&
         height >= config.pools.activation_height;
}

// What the request pays and the template it is built on.
struct Payout {
  std::string mode, label;
  std::optional<std::string> candidate_mode, reason;
  // Solo payouts fill `address`, pool payouts fill `pool_id` and `pool_outputs`. build_mining_job
  // picks the kind of coinbase by whether `address` is set.
  std::optional<chain::Address> address;
  std::optional<chain::Hash32> pool_id;
  std::optional<std::vector<chain::TxOut>> pool_outputs;
  uint8_t pool_mode = 0;
  BlockTemplate block_template;
};

// An address wins when the request carries both an address and a pool id.
Result<Payout> resolve_payout(const MiningJobRequest& request, const config::Config& config,
                              const chain::ChainState& chain) {
  Payout p;
  if (request.address) {
    ORV_ASSIGN_OR_RETURN(chain::Address address, chain::parse_address(*request.address));
    // The prefix ties an address to its network, so one written for another network is refused
    // before a template is built.
    if (address.hrp != config.network.address_prefix) return Error("address prefix mismatch");
    p.mode = "solo";
    p.label = chain::address_to_string(address);
    ORV_ASSIGN_OR_RETURN(p.block_template,
                         assemble_block_template(chain, config, *request.address, false,
                                                 std::nullopt));
    p.address = std::move(address);
    return p;
  }
  ORV_ASSIGN_OR_RETURN(chain::Hash32 pool_id, chain::parse_hash32_hex(request.pool_id.value_or("")));
  // Activation is tested against the height the new block would have, so pool jobs can start while
  // the tip is still one below the activation height.
  if (!pooled_mining_active(config, chain::chain_next_height(chain))) {
    return Error("pooled mining is not active");
  }
  ORV_ASSIGN_OR_RETURN(PoolTemplate pool,
                       installed_template_protocols()->build_pool_template(chain, config, pool_id));
  p.mode = "pool";
  p.label = "pool:" + chain::hash32_to_hex(pool_id);
  p.candidate_mode = pool_mode_name(pool.mode);
  p.reason = pool_mode_reason(pool.mode);
  p.pool_id = pool_id;
  p.pool_outputs = std::move(pool.payout_outputs);
  p.pool_mode = pool.mode;
  p.block_template = std::move(pool.block_template);
  return p;
}

}  // namespace

// The start time leaves 131072 extra nonces for each second. A start at second 1000 begins at
// 131072000 and a restart at second 1010 at 132382720, so values repeat only if more than 1310720
// jobs were made in between.
MiningJobState::MiningJobState(config::Config config_in)
    : config(std::move(config_in)), job_counter(now_unix_secs() * 131072) {}

// The outputs are copied as given, without checking their sum against the block's coinbase value.
// A mode with a compatibility label gets the script that carries this label, any other mode the
// plain pool script.
chain::Transaction build_pool_coinbase_transaction(uint32_t height,
                                                   const std::vector<chain::TxOut>& payout_outputs,
                                                   const chain::Hash32& pool_id,
                                                   uint64_t extra_nonce, uint8_t mode) {
  const auto form = static_cast<protocols::PoolTemplateMode>(mode);
  const std::optional<std::string_view> label = protocols::pool_compat_label(form);
  chain::Bytes script = label ? protocols::pool_compat_coinbase_script(height, extra_nonce, pool_id, *label)
                              : protocols::pool_block_coinbase_script(height, extra_nonce, pool_id);
  chain::Transaction tx;
  tx.version = 1;
  tx.locktime = 0;
  tx.inputs.push_back(chain::TxIn{chain::OutPoint::null(), std::move(script), 0xFFFFFFFF});
  tx.outputs = payout_outputs;
  return tx;
}

void MiningJobCache::insert(MiningJob job) {
  // Emplacing under an id already present would keep the old job, and its old expiry entry would
  // stay behind.
  erase(job.job_id);
  order_.push_back(job.job_id);
  by_expiry_.emplace(job.expires_at_unix, job.job_id);
  // Copied first, so that the map key does not depend on a job that is being moved from.
  const std::string id = job.job_id;
  jobs_.emplace(id, std::move(job));
}

// The pointer refers into the cache and ends with the job's removal, so the lock must be held
// while it is used. Expiry is not checked: an expired job is found until a prune drops it.
const MiningJob* MiningJobCache::find(const std::string& job_id) const {
  auto it = jobs_.find(job_id);
  return it == jobs_.end() ? nullptr : &it->second;
}

// The expiry entry goes first because its key is read from the job. The id stays in `order_`,
// where a search would be linear; drop_stale_order_ids removes it later.
void MiningJobCache::erase(const std::string& job_id) {
  auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return;
  by_expiry_.erase({it->second.expires_at_unix, job_id});
  jobs_.erase(it);
}

void MiningJobCache::drop_stale_order_ids() {
  // Expired and replaced jobs mostly sit at the front; a full sweep is needed only when
  // stale ids elsewhere have piled up, which keeps the queue within twice the cache.
  while (!order_.empty() && !jobs_.count(order_.front())) order_.pop_front();
  // With 100 jobs the sweep runs once more than 264 ids are queued. The fixed 64 spares a small
  // cache from sweeping at nearly every call.
  if (order_.size() > 2 * jobs_.size() + 64) {
    std::erase_if(order_, [this](const std::string& id) { return !jobs_.count(id); });
  }
}

void prune_mining_job_cache(MiningJobCache& cache, uint64_t now_unix, uint64_t limit) {
  // A job whose expiry equals `now_unix` stays.
  while (!cache.by_expiry_.empty() && cache.by_expiry_.begin()->first < now_unix) {
    // A copy, since erase destroys the expiry entry that a reference would point into.
    const std::string id = cache.by_expiry_.begin()->second;
    cache.erase(id);
  }
  cache.drop_stale_order_ids();
  const uint64_t bound = limit == 0 ? 1 : limit;
  // Stops one below the bound to leave room for the job inserted next: with a limit of 3 and 5
  // jobs, the three oldest go and two stay. A limit of 0 acts as 1. The id is popped only after
  // erase has read it.
  while (cache.jobs_.size() >= bound && !cache.order_.empty()) {
    cache.erase(cache.order_.front());
    cache.order_.pop_front();
  }
}

void evict_cached_jobs_for_parent(MiningJobCache& cache, const chain::Hash32& parent_hash) {
  // Ids are gathered first because erasing inside the loop would invalidate the iterator it stands
  // on.
  std::vector<std::string> ids;
  for (const auto& [id, job] : cache.jobs_) {
    if (job.parent_hash == parent_hash) ids.push_back(id);
  }
  for (const std::string& id : ids) cache.erase(id);
  std::erase_if(cache.order_, [&](const std::string& id) { return !cache.jobs_.count(id); });
}

// The coinbase must come first, as in the txid list behind the header's merkle root. Only the
// nonce changes, so the root still holds. A job without a transaction list gives a block of the
// coinbase alone.
chain::Block block_from_mining_job(const MiningJob& job, uint32_t nonce) {
  chain::Block block;
  block.header = job.header;
  block.header.nonce = nonce;
  const size_t extra = job.template_transactions ? job.template_transactions->size() : 0;
  block.transactions.reserve(1 + extra);
  block.transactions.push_back(job.coinbase);
  if (job.template_transactions) {
    block.transactions.insert(block.transactions.end(), job.template_transactions->begin(),
                              job.template_transactions->end());
  }
  return block;
}

Error job_cache_poisoned_error(std::optional<PoisonMutex::Guard> held) {
  // A guard handed in is released before the error is built.
  held.reset();
  return Error("job cache mutex poisoned");
}

std::string mining_job_id(const std::string& network, uint32_t height,
                          const chain::Hash32& parent_hash, const std::string& payout_label,
                          uint64_t extra_nonce, uint64_t counter_after) {
  const std::string text =
      fmt::format("ORV-HF123-JOB|{}|{}|{}|{}|{}|{}", network, height,
                  chain::hash32_to_hex(parent_hash), payout_label, extra_nonce, counter_after);
  return chain::hash32_to_hex(chain::double_sha256(
      chain::ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

nlohmann::json mining_job_json(const MiningJob& job, const std::string& network,
                               bool include_block) {
  const chain::BlockHeaderBytes header = chain::serialize_block_header(job.header);
  auto target = chain::compact_to_target_bytes(job.header.bits);
  const std::string header_hex = hex_encode(header.data(), header.size());
  nlohmann::json j = nlohmann::json::object();
  j["bits"] = job.header.bits;
  j["bits_hex"] = fmt::format("0x{:08x}", job.header.bits);
  if (include_block) {
    // Every record has a JSON form, so the null case of a block that cannot be written
    // does not arise here.
    j["block"] = chain::to_json_value(block_from_mining_job(job, 0));
  }
  j["coinbase_hex"] = hex_encode(chain::serialize_transaction_canonical(job.coinbase));
  j["coinbase_txid"] = chain::hash32_to_hex(chain::compute_txid(job.coinbase));
  j["compatibility_reason"] = optional_text(job.compatibility_reason);
  j["created_at_unix"] = job.created_at_unix;
  j["expires_at_unix"] = job.expires_at_unix;
  j["extra_nonce"] = job.extra_nonce;
  j["header_bytes"] = chain::kBlockHeaderSize;
  j["header_hex"] = header_hex;
  // 152 hex digits are the first 76 bytes, everything before the nonce, in line with
  // `nonce_offset`.
  j["header_prefix_hex"] = header_hex.substr(0, 152);
  j["height"] = job.height;
  j["job_id"] = job.job_id;
  j["merkle_root"] = chain::hash32_to_hex(job.header.merkle_root);
  j["mode"] = job.mode;
  j["network"] = network;
  j["nonce"] = 0;
  j["nonce_offset"] = 76;
  j["ok"] = true;
  j["parent_hash"] = chain::hash32_to_hex(job.parent_hash);
  j["payout_label"] = job.payout_label;
  j["pool_candidate_mode"] = optional_text(job.pool_candidate_mode);
  j["pow"] = "double-sha256";
  j["stock_bitcoin_stratum_compatible"] = false;
  j["target_comparison"] = kTargetComparison;
  // Empty when `bits` does not expand to a target.
  j["target_hex"] = target.ok() ? hex_encode(target->data(), target->size()) : std::string();
  j["time"] = job.header.time;
  j["transaction_count"] =
      (job.template_transactions ? job.template_transactions->size() : 0) + 1;
  j["version"] = job.header.version;
  return j;
}

Result<std::vector<nlohmann::json>> build_mining_job(const MiningJobRequest& request,
                                                     MiningJobState& state,
                                                     const chain::ChainState& chain) {
  const config::Config& config = state.config;
  ORV_ASSIGN_OR_RETURN(Payout payout, resolve_payout(request, config, chain));
  const BlockTemplate& t = payout.block_template;
  // One immutable list shared by the whole batch, so cached jobs do not each copy the
  // transactions.
  auto transactions = std::make_shared<const std::vector<chain::Transaction>>(t.transactions);
  std::vector<chain::Hash32> txids;
  txids.reserve(t.transactions.size() + 1);
  txids.emplace_back();  // the coinbase's, per job
  for (const chain::Transaction& tx : t.transactions) txids.push_back(chain::compute_txid(tx));

  const uint64_t created = now_unix_secs();
  const uint64_t ttl = config.rpc.job_ttl_secs;
  // Saturates instead of wrapping: a huge ttl means a job that practically never expires, not one
  // already expired.
  const uint64_t expires =
      ttl > std::numeric_limits<uint64_t>::max() - created ? std::numeric_limits<uint64_t>::max()
                                                          : created + ttl;
  std::vector<nlohmann::json> out;
  out.reserve(request.count);
  // A failure midway returns only the error, while jobs already cached in this call stay there.
  for (uint64_t n = 0; n < request.count; ++n) {
    const uint64_t extra_nonce = state.job_counter.fetch_add(1);
    chain::Transaction coinbase;
    if (payout.address) {
      ORV_ASSIGN_OR_RETURN(coinbase, build_coinbase_transaction(t.height, t.coinbase_value,
                                                                *payout.address, extra_nonce));
    } else {
      if (!payout.pool_outputs) return Error("missing pool outputs");
      coinbase = build_pool_coinbase_transaction(t.height, *payout.pool_outputs, *payout.pool_id,
                                                 extra_nonce, payout.pool_mode);
    }
    txids[0] = chain::compute_txid(coinbase);

    MiningJob job;
    // Other callers may have advanced the counter since, so the value hashed here can exceed
    // `extra_nonce` + 1. Distinct ids rest on `extra_nonce`, which fetch_add hands out once.
    job.job_id = mining_job_id(config.network.name, t.height, t.prev_block_hash, payout.label,
                               extra_nonce, state.job_counter.load());
    job.coinbase = std::move(coinbase);
    job.mode = payout.mode;
    job.payout_label = payout.label;
    job.pool_candidate_mode = payout.candidate_mode;
    job.compatibility_reason = payout.reason;
    job.template_transactions = transactions;
    job.created_at_unix = created;
    job.expires_at_unix = expires;
    job.parent_hash = t.prev_block_hash;
    job.header.version = t.version;
    job.header.prev_block_hash = t.prev_block_hash;
    job.header.merkle_root = chain::compute_merkle_root(txids);
    job.header.time = t.time;
    job.header.bits = t.bits;
    job.header.nonce = 0;
    job.extra_nonce = extra_nonce;
    job.height = t.height;
    // Written before the job is moved into the cache, and outside the lock.
    nlohmann::json json = mining_job_json(job, config.network.name, request.include_block);
    {
      auto guard = state.cache_mutex.lock();
      if (!guard.ok()) return job_cache_poisoned_error();
      // Pruning runs for every job, so a batch can push out its own first jobs: 5 jobs with a
      // limit of 3 leave the last three cached.
      prune_mining_job_cache(state.cache, now_unix_secs(), config.rpc.max_cached_jobs);
      state.cache.insert(std::move(job));
    }
    out.push_back(std::move(json));
  }
  return out;
}

}  // namespace orv::mining
