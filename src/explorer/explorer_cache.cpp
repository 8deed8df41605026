#include "explorer/explorer_cache.h"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "chain/transaction_rules.h"
#include "config/config.h"
#include "platform/file_ops.h"
#include "storage/block_journal.h"
#include "storage/commit.h"
#include "storage/data_dir.h"
#include "storage/load_chain.h"
#include "storage/open_engine.h"
#include "storage/readonly_load.h"
#include "storage/state_coins.h"
#include "storage/zad_reader.h"

namespace orv::explorer {

bool zad_identity_eq(const ZadIdentity& a, const ZadIdentity& b) { return a == b; }

bool same_committed_chain(const ZadIdentity& a, const ZadIdentity& b) {
  return a.schema_version == b.schema_version && a.magic == b.magic && a.network == b.network &&
         a.generation == b.generation && a.committed_height == b.committed_height &&
         a.tip_hash == b.tip_hash && a.total_work_hex == b.total_work_hex;
}

Result<std::optional<ExplorerChainSource::LoadedBlocks>> ExplorerChainSource::blocks_after(
    const config::Config&, const ZadIdentity&, const JournalEnd&) {
  return std::optional<LoadedBlocks>();
}

Result<std::vector<chain::Transaction>> ExplorerChainSource::committed_mempool(
    const config::Config&, const storage::FastStoragePointer&, const CoinVisitor&,
    const std::function<void()>&) {
  return Error("this chain source reads no committed state");
}

namespace {

// A later commit of the same generation: its journal holds the cached one's blocks as they
// were and appends the new ones (any other change of tip starts a new generation).
bool continues_in_journal(const ZadIdentity& cached, const ZadIdentity& current) {
  return cached.schema_version == current.schema_version && cached.magic == current.magic &&
         cached.network == current.network && cached.generation == current.generation &&
         current.committed_height > cached.committed_height;
}

JournalEnd journal_end(const storage::FastStoragePointer& pointer,
                       std::shared_ptr<OpenJournal> open = nullptr) {
  return JournalEnd{pointer.blocks_file, pointer.journal_bytes, std::move(open)};
}

// Whether `file` is still the file the name `path` leads to.
bool same_file(platform::FileOps& ops, platform::FileHandle& file, const std::filesystem::path& path) {
  Result<platform::FileInfo> held = file.stat();
  Result<platform::FileInfo> named = ops.stat(path);
  return held.ok() && named.ok() && held->device == named->device && held->inode == named->inode;
}

// Where the commit of `summary` ends in its journal, from whichever pointer file still names
// that commit; nothing once neither does.
std::optional<JournalEnd> journal_end_of(const config::Config& config,
                                         const storage::DataDirPaths& paths,
                                         const ZadIdentity& summary) {
  for (const std::filesystem::path* path : {&paths.current_json, &paths.previous_json}) {
    Result<storage::FastStoragePointer> pointer =
        storage::read_zad_pointer(paths.engine_dir, config, *path);
    if (pointer.ok() && storage::zad_commit_summary(*pointer) == summary) {
      return journal_end(*pointer);
    }
  }
  return std::nullopt;
}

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
      return LoadedChain{std::move(chain), std::nullopt, std::nullopt};
    }
    // The explorer only reads: no replay, as every read-only caller of the engine.
    ORV_ASSIGN_OR_RETURN(storage::OpenedChain opened,
                         storage::open_fast_chain_engine(config, paths, false));
    std::optional<JournalEnd> journal = journal_end_of(config, paths, opened.summary);
    return LoadedChain{std::move(opened.chain), std::move(opened.summary), std::move(journal)};
  }

  Result<LoadedMempool> chain_and_mempool(const config::Config& config) override {
    const storage::DataDirPaths paths = storage::data_dir_paths(config.node.data_dir);
    ORV_ASSIGN_OR_RETURN(storage::CommittedZadState committed,
                         storage::load_zad_state_head_with_fallback(paths, config));
    return LoadedMempool{std::move(committed.state.mempool),
                         storage::zad_commit_summary(committed.pointer),
                         journal_end(committed.pointer)};
  }

  Result<std::optional<LoadedBlocks>> blocks_after(const config::Config& config,
                                                   const ZadIdentity& cached,
                                                   const JournalEnd& end) override {
    const storage::DataDirPaths paths = storage::data_dir_paths(config.node.data_dir);
    ORV_ASSIGN_OR_RETURN(storage::FastStoragePointer pointer,
                         storage::read_zad_pointer(paths.engine_dir, config, paths.current_json));
    if (!continues_in_journal(cached, storage::zad_commit_summary(pointer)) ||
        pointer.blocks_file != end.blocks_file || pointer.journal_bytes <= end.bytes) {
      return std::optional<LoadedBlocks>();
    }
    ORV_ASSIGN_OR_RETURN(std::filesystem::path path,
                         storage::zad_file_path(paths.engine_dir, pointer.blocks_file));
    platform::FileOps& ops = platform::file_ops();
    std::shared_ptr<OpenJournal> open = end.open;
    if (!open || !open->position || *open->position > end.bytes ||
        !same_file(ops, open->file, path)) {
      ORV_ASSIGN_OR_RETURN(int fd, ops.open_read(path, storage::kMaxJournalFileBytes)
                                       .with_context([&] { return "open " + path.string(); }));
      open = std::make_shared<OpenJournal>(OpenJournal{platform::FileHandle(ops, fd), 0});
    }
    const uint64_t position = *open->position;
    open->position.reset();
    ORV_ASSIGN_OR_RETURN(std::vector<chain::Block> blocks,
                         storage::deserialize_block_journal_tail(
                             config, pointer, open->file, position, end.bytes,
                             cached.committed_height, cached.tip_hash));
    open->position = pointer.journal_bytes;
    return std::optional<LoadedBlocks>(
        LoadedBlocks{std::move(blocks), std::move(pointer), std::move(open)});
  }

  Result<std::vector<chain::Transaction>> committed_mempool(
      const config::Config& config, const storage::FastStoragePointer& pointer,
      const CoinVisitor& coin, const std::function<void()>& restart) override {
    const storage::DataDirPaths paths = storage::data_dir_paths(config.node.data_dir);
    ORV_ASSIGN_OR_RETURN(storage::LoadedZadState loaded,
                         storage::load_zad_state_visiting_coins(
                             paths.engine_dir, config.network.name, pointer, coin, restart));
    return std::move(loaded.state.mempool);
  }
};

// True when no other copy refers to `shared`. Taking the probe is an acquire-release step on
// the count, which every other holder's release of it precedes, so their last reads come
// before a change made after this answered true.
template <typename T>
bool held_alone(const std::shared_ptr<T>& shared) {
  const std::shared_ptr<T> probe = shared;
  return probe.use_count() == 2;
}

// `shared` for changing: in place when nothing else refers to it, else a private copy.
template <typename T>
T& owned(std::shared_ptr<T>& shared) {
  if (!held_alone(shared)) shared = std::make_shared<T>(*shared);
  return *shared;
}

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
      // The same blocks end where they ended: the journal kept open stays good.
      if (loaded.journal && entry->journal &&
          loaded.journal->blocks_file == entry->journal->blocks_file &&
          loaded.journal->bytes == entry->journal->bytes) {
        loaded.journal->open = entry->journal->open;
      }
      // Stored under the identity the load reported, so that a commit landing meanwhile is
      // seen by the next request.
      store(key, ExplorerCacheEntry{*loaded.identity, view, std::move(loaded.journal)});
      return view;
    }
  }

  std::shared_ptr<const ExplorerIndex> previous_index = entry ? entry->view.index : nullptr;
  if (entry && entry->journal && continues_in_journal(entry->identity, *identity)) {
    if (std::optional<ExplorerChainView> view = extend(config, std::move(*entry))) return *view;
  }

  ORV_ASSIGN_OR_RETURN(ExplorerChainSource::LoadedChain loaded, source_->chain_state(config));
  if (!loaded.identity) {
    return Error("Zori Rorev Avuroz identity disappeared during Explorer chain load");
  }
  ORV_ASSIGN_OR_RETURN(ExplorerChainView view,
                       view_of(std::move(loaded.chain), config, std::move(previous_index)));
  store(key, ExplorerCacheEntry{*loaded.identity, view, std::move(loaded.journal)});
  return view;
}

void ExplorerChainCache::take_entry(const std::string& data_dir, const chain::ChainState* chain) {
  auto guard = cache_mutex_.lock();
  if (!guard.ok()) return;
  auto it = entries_.find(data_dir);
  if (it != entries_.end() && it->second.view.chain.get() == chain) entries_.erase(it);
}

// The cached view brought to a commit that only appended blocks to its journal: the new blocks
// are read, their spends and outputs applied to the cached coins, and the commit's state file
// proved and compared coin by coin with the result, so that the view equals what a full load
// gives. The lists change in place when no request holds the cached view any more, else on
// a private copy, so that a view handed out never changes. Nothing when anything does not
// fit: the caller then loads the whole chain.
std::optional<ExplorerChainView> ExplorerChainCache::extend(const config::Config& config,
                                                            ExplorerCacheEntry entry) {
  const chain::ChainState& cached = *entry.view.chain;
  if (cached.blocks->size() != uint64_t{entry.identity.committed_height} + 1 ||
      chain::chain_tip_hash(cached) != entry.identity.tip_hash) {
    return std::nullopt;
  }
  Result<std::optional<ExplorerChainSource::LoadedBlocks>> read =
      source_->blocks_after(config, entry.identity, *entry.journal);
  if (!read.ok() || !*read) return std::nullopt;
  ExplorerChainSource::LoadedBlocks& added = **read;

  // From here on the cached lists may change in place: no request may take them any more.
  take_entry(config.node.data_dir, entry.view.chain.get());
  chain::ChainState next = *entry.view.chain;
  std::shared_ptr<const ExplorerIndex> previous = std::move(entry.view.index);
  entry.view.chain.reset();
  // What a full load leaves empty: derived again on first use, as for a loaded chain.
  next.mempool_index.reset();
  next.lookup.reset();
  next.protocol_states.reset();

  chain::UtxoSet& coins = owned(next.utxos);
  std::vector<chain::Block>& blocks = owned(next.blocks);
  for (chain::Block& block : added.blocks) {
    const auto height = static_cast<uint32_t>(blocks.size());
    for (size_t i = 0; i < block.transactions.size(); ++i) {
      if (!chain::connect_transaction_utxos(block.transactions[i], coins, height, i == 0).ok()) {
        return std::nullopt;
      }
    }
    blocks.push_back(std::move(block));
  }

  // Written in strictly rising order, every coin of the file found as it is and as many of
  // them as the set holds: then the two are the same set (a file holding a coin twice, which
  // a full load refuses, is out of order).
  size_t seen = 0;
  bool differs = false;
  std::optional<chain::OutPoint> last;
  Result<std::vector<chain::Transaction>> mempool = source_->committed_mempool(
      config, added.pointer,
      [&](chain::PersistedUtxo&& coin) {
        ++seen;
        if (last && !storage::StateCoinOrder{}(*last, coin.outpoint)) differs = true;
        last = coin.outpoint;
        auto it = coins.find(coin.outpoint);
        if (it == coins.end() || !(it->second == coin.coin)) differs = true;
      },
      [&] {
        seen = 0;
        differs = false;
        last.reset();
      });
  if (!mempool.ok() || differs || seen != coins.size()) return std::nullopt;
  next.mempool = std::make_shared<std::vector<chain::Transaction>>(std::move(*mempool));

  Result<ExplorerChainView> view = view_of(std::move(next), config, std::move(previous));
  if (!view.ok()) return std::nullopt;
  store(config.node.data_dir,
        ExplorerCacheEntry{storage::zad_commit_summary(added.pointer), *view,
                           journal_end(added.pointer, std::move(added.open))});
  return *std::move(view);
}

ExplorerChainCache& explorer_chain_cache() {
  static ExplorerChainCache cache(storage_chain_source());
  return cache;
}

Result<ExplorerChainView> load_explorer_chain(const config::Config& config) {
  return explorer_chain_cache().load(config);
}

}  // namespace orv::explorer
