#pragma once
// The explorer's chain views: the live chain when this process owns it, else one cached view
// per data directory, checked on every request against the identity of the committed engine
// state and refilled when a commit changed it: the mempool only, the blocks the commit appended
// to the cached chain's journal, or the whole chain.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chain/chain_state.h"
#include "explorer/explorer_views.h"
#include "platform/file_ops.h"
#include "storage/fast_storage_records.h"
#include "storage/opened_chain.h"
#include "util/mutex.h"
#include "util/result.h"

namespace orv::config {
struct Config;
}

namespace orv::explorer {

// The identity of a committed engine state, as its pointer file tells it.
using ZadIdentity = storage::ZadCommitSummary;

// Every field equal.
bool zad_identity_eq(const ZadIdentity& a, const ZadIdentity& b);
// The same blocks and coins: they may differ only in the mempool and the state revision.
bool same_committed_chain(const ZadIdentity& a, const ZadIdentity& b);

// A journal kept open between reads, and how far it has been read.
struct OpenJournal {
  platform::FileHandle file;
  // Nothing once a read failed part-way.
  std::optional<uint64_t> position;
};

// Where a commit's blocks end: its journal and the bytes of it that the commit holds. A later
// commit of the same generation appends to that journal and leaves those bytes as they are.
struct JournalEnd {
  std::string blocks_file;
  uint64_t bytes = 0;
  // The journal as the read that ended here left it open, so that the next one goes on from
  // there instead of reading the bytes before again; used only under the load lock.
  std::shared_ptr<OpenJournal> open;
};

// What the cache reads from storage; the storage engine in the daemon, counting fakes in tests.
class ExplorerChainSource {
 public:
  struct LoadedChain {
    chain::ChainState chain;
    // Nothing for a chain that came from legacy storage.
    std::optional<ZadIdentity> identity;
    // Nothing when it could not be told: the next new block is then read whole.
    std::optional<JournalEnd> journal;
  };
  struct LoadedMempool {
    std::vector<chain::Transaction> mempool;
    std::optional<ZadIdentity> identity;
    std::optional<JournalEnd> journal;
  };
  // The blocks a commit added above the cached tip, that commit, and its journal left open
  // at the commit's end (when the source keeps it open).
  struct LoadedBlocks {
    std::vector<chain::Block> blocks;
    storage::FastStoragePointer pointer;
    std::shared_ptr<OpenJournal> open;
  };
  using CoinVisitor = std::function<void(chain::PersistedUtxo&&)>;

  virtual ~ExplorerChainSource() = default;
  // The live chain of the configured data directory in this process, or nothing.
  virtual std::optional<chain::ChainState> live_chain(const config::Config& config) = 0;
  // Nothing when neither pointer file exists.
  virtual Result<std::optional<ZadIdentity>> identity(const config::Config& config) = 0;
  // A read-only chain for a directory without an engine pointer.
  virtual Result<chain::ChainState> snapshot(const config::Config& config) = 0;
  // The whole committed chain with the identity of the commit it was read from.
  virtual Result<LoadedChain> chain_state(const config::Config& config) = 0;
  // Only the mempool of the current commit, with that commit's identity.
  virtual Result<LoadedMempool> chain_and_mempool(const config::Config& config) = 0;
  // The blocks above `cached` (ending at `end` of its journal) when the current commit
  // continues it in the same journal; nothing when it does not (another generation, no
  // higher tip) or when this source cannot tell.
  virtual Result<std::optional<LoadedBlocks>> blocks_after(const config::Config& config,
                                                           const ZadIdentity& cached,
                                                           const JournalEnd& end);
  // The state file of `pointer`, proved against it: its mempool, every coin given to `coin` as
  // it is decoded (`restart`: forget those given so far).
  virtual Result<std::vector<chain::Transaction>> committed_mempool(
      const config::Config& config, const storage::FastStoragePointer& pointer,
      const CoinVisitor& coin, const std::function<void()>& restart);
};

// The storage engine's reads (never writes, never replays).
std::shared_ptr<ExplorerChainSource> storage_chain_source();

struct ExplorerCacheEntry {
  ZadIdentity identity;
  ExplorerChainView view;
  // Where the view's blocks end in the engine's journal, when known.
  std::optional<JournalEnd> journal;
};

class ExplorerChainCache {
 public:
  explicit ExplorerChainCache(std::shared_ptr<ExplorerChainSource> source);
  ExplorerChainCache(const ExplorerChainCache&) = delete;
  ExplorerChainCache& operator=(const ExplorerChainCache&) = delete;

  // The view a chain-backed request reads: live chain, uncached snapshot without a pointer
  // file, cached view of the current identity, or a refill under the load lock.
  Result<ExplorerChainView> load(const config::Config& config);

  // A copy of the directory's entry (keyed by the data directory as configured).
  std::optional<ExplorerCacheEntry> cached_entry(const std::string& data_dir);

  // For the tests of a refill that failed half-way.
  PoisonMutex& load_lock() { return load_lock_; }
  PoisonMutex& cache_mutex() { return cache_mutex_; }

 private:
  Result<ExplorerChainView> refill(const config::Config& config);
  Result<ExplorerChainView> refill_locked(const config::Config& config);
  Result<ExplorerChainView> live_view(const config::Config& config, chain::ChainState live);
  std::optional<ExplorerChainView> extend(const config::Config& config, ExplorerCacheEntry entry);
  // The directory's entry taken out of the map when it still holds `chain`, so that no request
  // can take that view any more.
  void take_entry(const std::string& data_dir, const chain::ChainState* chain);
  void store(const std::string& data_dir, ExplorerCacheEntry entry);

  std::shared_ptr<ExplorerChainSource> source_;
  // Held for a whole refill, always before the cache mutex.
  PoisonMutex load_lock_{"explorer chain load lock"};
  // Held only for look-ups and stores, never while files are read.
  PoisonMutex cache_mutex_{"explorer cache"};
  std::unordered_map<std::string, ExplorerCacheEntry> entries_;
  // The index of the last live chain served per directory: the live chain itself is never
  // kept, but its index is extended block by block instead of rebuilt for every request.
  std::unordered_map<std::string, std::shared_ptr<const ExplorerIndex>> live_indexes_;
};

// The process-wide cache over the storage engine.
ExplorerChainCache& explorer_chain_cache();

// The process-wide cache's view for `config`.
Result<ExplorerChainView> load_explorer_chain(const config::Config& config);

}  // namespace orv::explorer
