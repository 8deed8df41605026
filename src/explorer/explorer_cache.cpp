#include "explorer/explorer_cache.h"

#include <exception>
#include <utility>

#include "config/config.h"
#include "storage/commit.h"
#include "storage/data_dir.h"
#include "storage/load_chain.h"
#include "storage/open_engine.h"
#include "storage/readonly_load.h"
#include "storage/zad_reader.h"

namespace orv::explorer {

bool zad_identity_eq(const ZadIdentity& a, const ZadIdentity& b) { return a == b; }

bool same_committed_chain(const ZadIdentity& a, const ZadIdentity& b) {
  return a.schema_version == b.schema_version && a.magic == b.magic && a.network == b.network &&
         a.generation == b.generation && a.committed_height == b.committed_height &&
         a.tip_hash == b.tip_hash && a.total_work_hex == b.total_work_hex;
}

namespace {

class StorageChainSource final : public ExplorerChainSource {
 public:
  std::optional<chain::ChainState> live_chain(const config::Config& config) override {
    return storage::snapshot_live_chain(config.node.data_dir);
  }

  Result<std::optional<ZadIdentity>> identity(const config::Config& config) override {
    return storage::read_zad_identity(config);
  }

  Result<chain::ChainState> snapshot(const config::Config& config) override {
    return storage::load_chain_snapshot(config);
  }

  Result<LoadedChain> chain_state(const config::Config& config) override {
    const storage::DataDirPaths paths = storage::data_dir_paths(config.node.data_dir);
    if (!storage::zad_pointer_exists(paths)) {
      // The pointers went away since the identity was read: what is left is legacy storage
      // (or nothing), whose chain carries no identity.
      ORV_ASSIGN_OR_RETURN(chain::ChainState chain, storage::load_chain_snapshot(config));
      return LoadedChain{std::move(chain), std::nullopt};
    }
    // The explorer only reads: no replay, as every read-only caller of the engine.
    ORV_ASSIGN_OR_RETURN(storage::OpenedChain opened,
                         storage::open_fast_chain_engine(config, paths, false));
    return LoadedChain{std::move(opened.chain), std::move(opened.summary)};
  }

  Result<LoadedMempool> chain_and_mempool(const config::Config& config) override {
    const storage::DataDirPaths paths = storage::data_dir_paths(config.node.data_dir);
    ORV_ASSIGN_OR_RETURN(storage::CommittedZadState committed,
                         storage::load_zad_state_with_fallback(paths, config));
    return LoadedMempool{std::move(committed.state.mempool),
                         storage::zad_commit_summary(committed.pointer)};
  }
};

// A view that shares `base`'s blocks and coins and holds `mempool` instead of its own.
chain::ChainState with_mempool(const chain::ChainState& base,
                               std::vector<chain::Transaction> mempool) {
  chain::ChainState chain = base;
  chain.mempool = std::make_shared<std::vector<chain::Transaction>>(std::move(mempool));
  chain.mempool_index.reset();
  return chain;
}

Result<ExplorerChainView> view_of(chain::ChainState chain, const config::Config& config,
                                  std::shared_ptr<const ExplorerIndex> previous) {
  auto shared = std::make_shared<const chain::ChainState>(std::move(chain));
  ORV_ASSIGN_OR_RETURN(std::shared_ptr<const ExplorerIndex> index,
                       build_explorer_index(*shared, config, std::move(previous)));
  return ExplorerChainView{std::move(shared), std::move(index)};
}

}  // namespace

std::shared_ptr<ExplorerChainSource> storage_chain_source() {
  return std::make_shared<StorageChainSource>();
}

ExplorerChainCache::ExplorerChainCache(std::shared_ptr<ExplorerChainSource> source)
    : source_(std::move(source)) {}

std::optional<ExplorerCacheEntry> ExplorerChainCache::cached_entry(const std::string& data_dir) {
  auto guard = cache_mutex_.lock();
  if (!guard.ok()) return std::nullopt;
  auto it = entries_.find(data_dir);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ExplorerChainCache::store(const std::string& data_dir, ExplorerCacheEntry entry) {
  // A poisoned cache mutex stores nothing: the caller still returns its fresh view.
  auto guard = cache_mutex_.lock();
  if (!guard.ok()) return;
  entries_.insert_or_assign(data_dir, std::move(entry));
}

Result<ExplorerChainView> ExplorerChainCache::live_view(const config::Config& config,
                                                        chain::ChainState live) {
  std::shared_ptr<const ExplorerIndex> previous;
  if (auto guard = cache_mutex_.lock(); guard.ok()) {
    auto it = live_indexes_.find(config.node.data_dir);
    if (it != live_indexes_.end()) previous = it->second;
  }
  ORV_ASSIGN_OR_RETURN(ExplorerChainView view, view_of(std::move(live), config, previous));
  if (auto guard = cache_mutex_.lock(); guard.ok()) {
    live_indexes_.insert_or_assign(config.node.data_dir, view.index);
  }
  return view;
}

Result<ExplorerChainView> ExplorerChainCache::load(const config::Config& config) {
  if (std::optional<chain::ChainState> live = source_->live_chain(config)) {
    return live_view(config, std::move(*live));
  }
  ORV_ASSIGN_OR_RETURN(std::optional<ZadIdentity> identity, source_->identity(config));
  if (!identity) {
    ORV_ASSIGN_OR_RETURN(chain::ChainState chain, source_->snapshot(config));
    return view_of(std::move(chain), config, nullptr);
  }
  if (auto guard = cache_mutex_.lock(); guard.ok()) {
    auto it = entries_.find(config.node.data_dir);
    if (it != entries_.end() && zad_identity_eq(it->second.identity, *identity)) {
      return it->second.view;
    }
  }
  return refill(config);
}

Result<ExplorerChainView> ExplorerChainCache::refill(const config::Config& config) {
  Result<PoisonMutex::Guard> locked = load_lock_.lock();
  if (!locked.ok()) return Error("explorer chain load lock poisoned");
  PoisonMutex::Guard guard = std::move(locked).value();
  try {
    return refill_locked(config);
  } catch (const std::exception& e) {
    // A refill that died half-way leaves nothing behind it can trust; later refills say so,
    // while views already cached keep being served.
    guard.poison();
    return Error(std::string("explorer chain refill failed: ") + e.what());
  }
}

Result<ExplorerChainView> ExplorerChainCache::refill_locked(const config::Config& config) {
  const std::string& key = config.node.data_dir;
  ORV_ASSIGN_OR_RETURN(std::optional<ZadIdentity> identity, source_->identity(config));
  if (!identity) {
    return Error("Zori Rorev Avuroz identity disappeared during Explorer cache refill");
  }

  // Second look: a request that held the lock before us may have loaded this very commit.
  std::optional<ExplorerCacheEntry> entry = cached_entry(key);
  if (entry && zad_identity_eq(entry->identity, *identity)) return entry->view;

  if (entry && same_committed_chain(entry->identity, *identity)) {
    ORV_ASSIGN_OR_RETURN(ExplorerChainSource::LoadedMempool loaded,
                         source_->chain_and_mempool(config));
    if (loaded.identity && same_committed_chain(entry->identity, *loaded.identity)) {
      ORV_ASSIGN_OR_RETURN(
          ExplorerChainView view,
          view_of(with_mempool(*entry->view.chain, std::move(loaded.mempool)), config,
                  entry->view.index));
      // Stored under the identity the load reported, so that a commit landing meanwhile is
      // seen by the next request.
      store(key, ExplorerCacheEntry{*loaded.identity, view});
      return view;
    }
  }

  ORV_ASSIGN_OR_RETURN(ExplorerChainSource::LoadedChain loaded, source_->chain_state(config));
  if (!loaded.identity) {
    return Error("Zori Rorev Avuroz identity disappeared during Explorer chain load");
  }
  std::shared_ptr<const ExplorerIndex> previous_index = entry ? entry->view.index : nullptr;
  ORV_ASSIGN_OR_RETURN(ExplorerChainView view,
                       view_of(std::move(loaded.chain), config, std::move(previous_index)));
  store(key, ExplorerCacheEntry{*loaded.identity, view});
  return view;
}

ExplorerChainCache& explorer_chain_cache() {
  static ExplorerChainCache cache(storage_chain_source());
  return cache;
}

Result<ExplorerChainView> load_explorer_chain(const config::Config& config) {
  return explorer_chain_cache().load(config);
}

}  // namespace orv::explorer
