#include "storage/live_registry.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "chain/difficulty.h"
#include "chain/mempool_index.h"
#include "chain/salted_hash.h"
#include "platform/file_ops.h"
#include "platform/thread.h"
#include "records/hashing.h"
#include "storage/mempool_rebuild.h"
#include "util/warning.h"

namespace orv::storage {
namespace {

constexpr const char* kPublisherThreadName = "orv-live-chain-publisher";

struct PendingPublications {
  PoisonMutex mutex{"live chain pending publication"};
  std::unordered_map<std::string, chain::ChainState> chains;
};

PendingPublications& pending() {
  static PendingPublications state;
  return state;
}

struct RunningPublishers {
  PoisonMutex mutex{"live chain publisher"};
  std::unordered_set<std::string> keys;
};

RunningPublishers& running() {
  static RunningPublishers state;
  return state;
}

// Counts publisher threads from start to the last statement of their body, so that a wait
// can tell when none is left.
struct PublisherThreads {
  std::mutex mutex;
  std::condition_variable idle;
  size_t alive = 0;
};

PublisherThreads& publisher_threads() {
  static PublisherThreads state;
  return state;
}

void publisher_thread_started() {
  std::lock_guard<std::mutex> lock(publisher_threads().mutex);
  ++publisher_threads().alive;
}

void publisher_thread_ended() {
  PublisherThreads& threads = publisher_threads();
  std::lock_guard<std::mutex> lock(threads.mutex);
  if (--threads.alive == 0) threads.idle.notify_all();
}

chain::Hash32 tip_hash(const chain::ChainState& chain) {
  if (chain.blocks->empty()) return chain::Hash32{};
  return chain::block_header_hash(chain.blocks->back().header);
}

uint64_t tip_height(const chain::ChainState& chain) {
  return chain.blocks->empty() ? 0 : chain.blocks->size() - 1;
}

// The work order that publication follows: work, or height when a work cannot be computed.
bool has_strictly_more_work(const chain::ChainState& newer, const chain::ChainState& current) {
  Result<chain::BigUint> newer_work = chain::compute_chain_work(*newer.blocks);
  Result<chain::BigUint> current_work = chain::compute_chain_work(*current.blocks);
  if (newer_work.ok() && current_work.ok()) return *newer_work > *current_work;
  return tip_height(newer) > tip_height(current);
}

// The mempool's txid set: borrowed from its index while that describes the list, so that a
// swap does not rehash a full pool; built (salted, like the index) otherwise.
class MempoolTxids {
 public:
  explicit MempoolTxids(const chain::ChainState& chain) {
    if (chain.mempool_index && chain::mempool_index_describes(*chain.mempool_index, chain.mempool)) {
      set_ = &chain.mempool_index->txid_set;
      return;
    }
    built_.reserve(chain.mempool->size());
    for (const chain::Transaction& tx : *chain.mempool) built_.insert(chain::compute_txid(tx));
    set_ = &built_;
  }
  const std::unordered_set<chain::Hash32, chain::SaltedHash32Hasher>& set() const { return *set_; }
  // True when every txid of this set is in `other`.
  bool within(const MempoolTxids& other) const {
    if (set_->size() > other.set_->size()) return false;
    for (const chain::Hash32& txid : *set_) {
      if (other.set_->count(txid) == 0) return false;
    }
    return true;
  }

 private:
  std::unordered_set<chain::Hash32, chain::SaltedHash32Hasher> built_;
  const std::unordered_set<chain::Hash32, chain::SaltedHash32Hasher>* set_ = nullptr;
};

std::optional<chain::ChainState> take_pending(const std::string& key) {
  Result<PoisonMutex::Guard> guard = pending().mutex.lock();
  if (!guard.ok()) return std::nullopt;
  auto it = pending().chains.find(key);
  if (it == pending().chains.end()) return std::nullopt;
  chain::ChainState chain = std::move(it->second);
  pending().chains.erase(it);
  return chain;
}

bool has_pending(const std::string& key) {
  Result<PoisonMutex::Guard> guard = pending().mutex.lock();
  return guard.ok() && pending().chains.count(key) != 0;
}

}  // namespace

LiveChainRegistry& LiveChainRegistry::instance() {
  // Never destroyed, for the same reason as the worker register.
  static LiveChainRegistry* registry = new LiveChainRegistry();
  return *registry;
}

Status LiveChainRegistry::register_entry(const std::filesystem::path& data_dir,
                                         const std::shared_ptr<LiveChainEntry>& entry) {
  const std::string key = canonical_registry_key(data_dir);
  Result<PoisonMutex::Guard> guard = mutex_.lock();
  if (!guard.ok()) return Error("live chain registry poisoned");
  entries_.insert_or_assign(key, entry);
  return {};
}

std::shared_ptr<LiveChainEntry> LiveChainRegistry::find(const std::string& key) {
  Result<PoisonMutex::Guard> guard = mutex_.lock();
  if (!guard.ok()) return nullptr;
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  std::shared_ptr<LiveChainEntry> entry = it->second.lock();
  if (!entry) entries_.erase(it);
  return entry;
}

bool LiveChainRegistry::empty() {
  Result<PoisonMutex::Guard> guard = mutex_.lock();
  return !guard.ok() || entries_.empty();
}

std::string canonical_registry_key(const std::filesystem::path& data_dir) {
  platform::FileOps& ops = platform::file_ops();
  std::filesystem::path absolute = data_dir;
  if (absolute.is_relative()) {
    auto cwd = ops.current_directory();
    absolute = (cwd.ok() ? *cwd : std::filesystem::path(".")) / data_dir;
  }
  auto resolved = ops.canonical(absolute);
  return resolved.ok() ? resolved->string() : absolute.string();
}

std::shared_ptr<LiveChainEntry> live_chain_registry_get(const std::filesystem::path& data_dir) {
  LiveChainRegistry& registry = LiveChainRegistry::instance();
  // A process that runs no node (a standalone RPC server asks on every request) skips
  // resolving the path, which costs a system call per component.
  if (registry.empty()) return nullptr;
  return registry.find(canonical_registry_key(data_dir));
}

Result<std::optional<chain::ChainState>> try_snapshot_live_chain(const std::filesystem::path& data_dir) {
  std::shared_ptr<LiveChainEntry> entry = live_chain_registry_get(data_dir);
  if (!entry) return std::optional<chain::ChainState>();
  PoisonMutex::TryState state = PoisonMutex::TryState::kBusy;
  std::optional<PoisonMutex::Guard> guard = entry->mutex.try_lock(&state);
  if (!guard) {
    if (state == PoisonMutex::TryState::kPoisoned) return entry->mutex.poisoned_error();
    return Error(std::string(kLiveChainBusy));
  }
  return std::optional<chain::ChainState>(entry->chain);
}

void swap_live_chain(const config::Config& config, chain::ChainState& current, const chain::ChainState& newer) {
  if (tip_hash(current) == tip_hash(newer)) {
    const MempoolTxids current_txids(current);
    const MempoolTxids newer_txids(newer);
    if (newer_txids.within(current_txids)) return;
    // The newer pool holds all of ours and more: it was admitted on this very tip on top of
    // ours (an acceptance commits exactly that), so it stands as committed. Re-admitting the
    // whole pool would give the same transactions at a cost that grows with the pool.
    if (current_txids.within(newer_txids)) {
      current.mempool = newer.mempool;
      current.mempool_index = newer.mempool_index;
      return;
    }
    std::vector<chain::Transaction> merged = collect_disconnected_transactions(
        *current.blocks, *current.mempool, *newer.blocks, *newer.mempool);
    chain::ChainState rebuilt = current;
    (void)rebuild_mempool(rebuilt, std::move(merged), config);
    current = std::move(rebuilt);
    return;
  }
  if (has_strictly_more_work(newer, current)) current = newer;
}

void publish_live_chain(const config::Config& config, const chain::ChainState& chain) {
  const std::string key = canonical_registry_key(config.node.data_dir);
  std::shared_ptr<LiveChainEntry> entry = LiveChainRegistry::instance().find(key);
  if (!entry) return;
  if (std::optional<PoisonMutex::Guard> guard = entry->mutex.try_lock()) {
    swap_live_chain(config, entry->chain, chain);
    return;
  }
  {
    Result<PoisonMutex::Guard> guard = pending().mutex.lock();
    if (!guard.ok()) return;
    auto it = pending().chains.find(key);
    if (it == pending().chains.end()) {
      pending().chains.emplace(key, chain);
    } else if (tip_hash(it->second) == tip_hash(chain)) {
      swap_live_chain(config, it->second, chain);
    } else if (has_strictly_more_work(chain, it->second)) {
      it->second = chain;
    }
  }
  start_live_chain_publisher(config, key);
}

void start_live_chain_publisher(const config::Config& config, const std::string& key) {
  {
    Result<PoisonMutex::Guard> guard = running().mutex.lock();
    if (!guard.ok()) return;
    if (!running().keys.insert(key).second) return;
  }
  publisher_thread_started();
  Status thread = platform::spawn_background_thread(
      kPublisherThreadName, [config, key] {
        run_live_chain_publisher(config, key);
        publisher_thread_ended();
      });
  if (thread.ok()) return;
  // The chain stays parked; the next publication for this key starts a publisher again.
  if (Result<PoisonMutex::Guard> guard = running().mutex.lock(); guard.ok()) {
    running().keys.erase(key);
  }
  publisher_thread_ended();
  warn("could not start the live chain publisher for " + key + ": " +
       thread.error().full_text());
}

void run_live_chain_publisher(const config::Config& config, const std::string& key) {
  while (std::optional<chain::ChainState> chain = take_pending(key)) {
    std::shared_ptr<LiveChainEntry> entry = LiveChainRegistry::instance().find(key);
    if (!entry) continue;
    if (Result<PoisonMutex::Guard> guard = entry->mutex.lock(); guard.ok()) {
      swap_live_chain(config, entry->chain, *chain);
    }
  }
  {
    Result<PoisonMutex::Guard> guard = running().mutex.lock();
    if (guard.ok()) running().keys.erase(key);
  }
  // A chain parked after the last look above would otherwise wait for the next publication.
  if (has_pending(key)) start_live_chain_publisher(config, key);
}

bool wait_for_live_chain_publishers(std::chrono::milliseconds timeout) {
  PublisherThreads& threads = publisher_threads();
  std::unique_lock<std::mutex> lock(threads.mutex);
  return threads.idle.wait_for(lock, timeout, [&] { return threads.alive == 0; });
}

}  // namespace orv::storage
