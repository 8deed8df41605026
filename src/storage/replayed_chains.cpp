#include "storage/replayed_chains.h"

#include <map>
#include <mutex>
#include <utility>

#include "platform/file_ops.h"
#include "storage/fast_storage_json.h"
#include "storage/storage_counters.h"
#include "storage/zad_files.h"
#include "storage/zad_reader.h"

namespace orv::storage {
namespace {

// What a commit is known by, as its files stand.
struct CommitIdentity {
  std::string pointer_bytes;
  std::string state_file;
  uint64_t state_size = 0;
  std::string state_sha256;
  // Device, inode, size and modification time. A journal's committed prefix is never written
  // again, only appended to after it, so this tells a cut or a rewrite from the journal read.
  StateFileIdentity journal;
  friend bool operator==(const CommitIdentity&, const CommitIdentity&) = default;
};

struct RememberedChain {
  config::Config config;
  CommitIdentity identity;
  FastStoragePointer pointer;
  chain::ChainState chain;
  std::shared_ptr<const KnownStateFile> known;
  // The state file's stamp when its bytes last hashed to identity.state_sha256 (guarded by
  // the memory's mutex): a look that finds it unchanged need not hash the file again.
  mutable std::optional<FileStamp> proved;
};

// Each entry holds its chain's collections, so that no writer changes them in place (every
// writer copies a shared collection first): the remembered chain stays the replayed one. A
// process works on one or two data directories; tests make many, hence the bound.
constexpr size_t kRememberedChains = 4;

struct ChainMemory {
  std::mutex mutex;
  std::map<std::filesystem::path, std::shared_ptr<const RememberedChain>> chains;
};

// Never destroyed: detached workers may still load at exit.
ChainMemory& memory() {
  static auto* chains = new ChainMemory();
  return *chains;
}

std::shared_ptr<const RememberedChain> remembered(const std::filesystem::path& engine_dir) {
  ChainMemory& m = memory();
  std::lock_guard lock(m.mutex);
  auto it = m.chains.find(engine_dir);
  return it == m.chains.end() ? nullptr : it->second;
}

void store(const std::filesystem::path& engine_dir, RememberedChain entry) {
  auto shared = std::make_shared<const RememberedChain>(std::move(entry));
  ChainMemory& m = memory();
  std::lock_guard lock(m.mutex);
  if (m.chains.size() >= kRememberedChains && !m.chains.count(engine_dir))
    m.chains.erase(m.chains.begin());
  m.chains[engine_dir] = std::move(shared);
}

void forget(const std::filesystem::path& engine_dir) {
  ChainMemory& m = memory();
  std::lock_guard lock(m.mutex);
  m.chains.erase(engine_dir);
}

bool same_collections(const chain::ChainState& a, const chain::ChainState& b) {
  return a.blocks && a.utxos && a.blocks == b.blocks && a.utxos == b.utxos;
}

std::optional<std::string> read_current_bytes(const DataDirPaths& paths) {
  Result<std::string> bytes = platform::file_ops().read_file(paths.current_json, kMaxPointerFileBytes);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

std::optional<StateFileIdentity> journal_identity(const std::filesystem::path& engine_dir,
                                                  const FastStoragePointer& pointer) {
  Result<std::filesystem::path> path = zad_file_path(engine_dir, pointer.blocks_file);
  if (!path.ok()) return std::nullopt;
  Result<platform::FileInfo> info = platform::file_ops().stat(*path);
  if (!info.ok()) return std::nullopt;
  return state_file_identity(*info);
}

struct ObservedCommit {
  CommitIdentity identity;
  // The state file's own identity, for the known state of the next commit.
  StateFileIdentity state;
  // The state file's stamp under which its bytes hash to identity.state_sha256, when known.
  std::optional<FileStamp> stamp;
};

// A state file's SHA-256 (64 lowercase hexadecimal digits) as its bytes stood under `stamp`.
struct StampedHash {
  FileStamp stamp;
  std::string sha256;
};

// The files of the commit `pointer`, read as `bytes`, as they stand now: the state file is
// hashed whole, unless it still has the stamp under which `proved` hashed it. Nothing when
// one of them cannot be read.
std::optional<ObservedCommit> observe_commit(const std::filesystem::path& engine_dir,
                                             std::string bytes, const FastStoragePointer& pointer,
                                             const std::optional<StampedHash>& proved) {
  Result<std::filesystem::path> state_path = zad_file_path(engine_dir, pointer.state_file);
  if (!state_path.ok()) return std::nullopt;
  platform::FileOps& ops = platform::file_ops();
  Result<int> fd = ops.open_read(*state_path, kMaxStateFileBytes);
  if (!fd.ok()) return std::nullopt;
  platform::FileHandle file(ops, *fd);
  Result<platform::FileInfo> info = file.stat();
  if (!info.ok()) return std::nullopt;
  std::optional<std::string> sha256;
  std::optional<FileStamp> stamp;
  if (proved && proved->stamp == file_stamp(*info)) {
    sha256 = proved->sha256;
    stamp = proved->stamp;
  } else {
    sha256 = stream_sha256(file, info->size);
    // What was hashed is the file under its stamp only when nothing moved it meanwhile.
    Result<platform::FileInfo> after = file.stat();
    if (after.ok() && file_stamp(*after) == file_stamp(*info)) stamp = file_stamp(*info);
  }
  std::optional<StateFileIdentity> journal = journal_identity(engine_dir, pointer);
  if (!sha256 || !journal) return std::nullopt;
  return ObservedCommit{
      CommitIdentity{std::move(bytes), pointer.state_file, info->size, std::move(*sha256), *journal},
      state_file_identity(*info), stamp};
}

std::optional<StampedHash> proved_state_of(const RememberedChain& entry) {
  ChainMemory& m = memory();
  std::lock_guard lock(m.mutex);
  if (!entry.proved) return std::nullopt;
  return StampedHash{*entry.proved, entry.identity.state_sha256};
}

void note_proved_state(const RememberedChain& entry, const FileStamp& stamp) {
  ChainMemory& m = memory();
  std::lock_guard lock(m.mutex);
  entry.proved = stamp;
}

// The replayed chain a commit of this thread writes, if it is one connected onto a replayed
// chain; innermost first.
thread_local const ConnectedOntoReplayedChain* connected_chains = nullptr;

std::optional<config::Config> config_of_connected(const std::filesystem::path& engine_dir,
                                                  const chain::ChainState& chain) {
  for (const ConnectedOntoReplayedChain* c = connected_chains; c; c = c->outer()) {
    if (same_collections(c->chain(), chain) &&
        data_dir_paths(c->config().node.data_dir).engine_dir == engine_dir)
      return c->config();
  }
  return std::nullopt;
}

}  // namespace

std::optional<OpenedChain> replayed_chain_of_current(const config::Config& config,
                                                     const DataDirPaths& paths) {
  const std::shared_ptr<const RememberedChain> entry = remembered(paths.engine_dir);
  if (!entry || !(entry->config == config)) return std::nullopt;
  std::optional<std::string> bytes = read_current_bytes(paths);
  if (!bytes || *bytes != entry->identity.pointer_bytes) return std::nullopt;
  std::optional<ObservedCommit> seen =
      observe_commit(paths.engine_dir, std::move(*bytes), entry->pointer, proved_state_of(*entry));
  if (!seen || seen->identity != entry->identity) return std::nullopt;
  if (seen->stamp) note_proved_state(*entry, *seen->stamp);
  // The same bytes under another file (a copy put back) are proved again by the next commit.
  std::shared_ptr<const KnownStateFile> known = entry->known;
  if (known->identity != seen->state) {
    known = std::make_shared<const KnownStateFile>(
        KnownStateFile{known->state_file, seen->state, known->sha256_hex, known->head});
  }
  remember_state_file(paths.engine_dir, std::move(known));
  storage_counters().process_replay_hits.fetch_add(1);
  return OpenedChain{entry->chain, zad_commit_summary(entry->pointer)};
}

void remember_replayed_chain(const config::Config& config,
                             const std::filesystem::path& pointer_path,
                             const chain::ChainState& chain, const FastStoragePointer& pointer,
                             FastStorageState head, const std::optional<FileStamp>& state_stamp) {
  const DataDirPaths paths = data_dir_paths(config.node.data_dir);
  if (pointer_path != paths.current_json) return;
  std::optional<std::string> bytes = read_current_bytes(paths);
  if (!bytes) return;
  // A writer may have committed since the load read the pointer.
  Result<FastStoragePointer> now = read_fast_storage_pointer(*bytes);
  if (!now.ok() || *now != pointer) return;
  // The load hashed the state file as it read it and found the pointer's checksum.
  std::optional<StampedHash> loaded;
  if (state_stamp) loaded = StampedHash{*state_stamp, pointer.state_sha256};
  std::optional<ObservedCommit> seen = observe_commit(paths.engine_dir, std::move(*bytes), pointer, loaded);
  if (!seen || seen->identity.state_sha256 != pointer.state_sha256) return;
  head.mempool = *chain.mempool;
  auto known = std::make_shared<const KnownStateFile>(
      KnownStateFile{pointer.state_file, seen->state, pointer.state_sha256, std::move(head)});
  remember_state_file(paths.engine_dir, known);
  store(paths.engine_dir, RememberedChain{config, std::move(seen->identity), pointer, chain,
                                          std::move(known), seen->stamp});
}

bool is_replayed_chain(const config::Config& config, const chain::ChainState& chain) {
  const std::shared_ptr<const RememberedChain> entry =
      remembered(data_dir_paths(config.node.data_dir).engine_dir);
  return entry && entry->config == config && same_collections(entry->chain, chain);
}

struct LentReplayedChain {
  RememberedChain entry;
};

ReplayedChainLoan::ReplayedChainLoan(const config::Config& config, const chain::ChainState& chain)
    : engine_dir_(data_dir_paths(config.node.data_dir).engine_dir) {
  std::shared_ptr<const RememberedChain> entry;
  {
    ChainMemory& m = memory();
    std::lock_guard lock(m.mutex);
    auto it = m.chains.find(engine_dir_);
    if (it == m.chains.end() || !(it->second->config == config) ||
        !same_collections(it->second->chain, chain))
      return;
    entry = std::move(it->second);
    m.chains.erase(it);
  }
  // Everything but the collections, which stay with `chain` alone (a look that still holds
  // the entry keeps them shared, and the connect then copies them as before).
  std::optional<FileStamp> proved;
  if (std::optional<StampedHash> stamped = proved_state_of(*entry)) proved = stamped->stamp;
  lent_ = std::make_unique<LentReplayedChain>(LentReplayedChain{RememberedChain{
      entry->config, entry->identity, entry->pointer, chain::ChainState{}, entry->known, proved}});
}

ReplayedChainLoan::~ReplayedChainLoan() = default;

void ReplayedChainLoan::give_back(const chain::ChainState& chain) {
  if (!lent_) return;
  lent_->entry.chain = chain;
  auto shared = std::make_shared<const RememberedChain>(std::move(lent_->entry));
  lent_.reset();
  ChainMemory& m = memory();
  std::lock_guard lock(m.mutex);
  // A chain remembered since (another thread's commit) stands. Every look proves an entry
  // against the files as they are, so one given back after a commit of the directory misses.
  if (m.chains.count(engine_dir_)) return;
  if (m.chains.size() >= kRememberedChains) m.chains.erase(m.chains.begin());
  m.chains[engine_dir_] = std::move(shared);
}

ConnectedOntoReplayedChain::ConnectedOntoReplayedChain(const config::Config& config,
                                                       const chain::ChainState& chain)
    : config_(config), chain_(chain), outer_(connected_chains) {
  connected_chains = this;
}

ConnectedOntoReplayedChain::~ConnectedOntoReplayedChain() { connected_chains = outer_; }

void follow_commit(const std::filesystem::path& engine_dir, const chain::ChainState& chain,
                   const FastStoragePointer& pointer, std::string pointer_bytes,
                   std::shared_ptr<const KnownStateFile> known) {
  std::optional<config::Config> config = config_of_connected(engine_dir, chain);
  if (!config) {
    const std::shared_ptr<const RememberedChain> entry = remembered(engine_dir);
    if (entry && same_collections(entry->chain, chain)) config = entry->config;
  }
  std::optional<StateFileIdentity> journal;
  if (config && known && chain.network == config->network.name)
    journal = journal_identity(engine_dir, pointer);
  if (!journal) {
    forget(engine_dir);
    return;
  }
  CommitIdentity identity{std::move(pointer_bytes), pointer.state_file, known->identity.size,
                          pointer.state_sha256, *journal};
  store(engine_dir, RememberedChain{std::move(*config), std::move(identity), pointer, chain,
                                    std::move(known)});
}

void forget_replayed_chains() {
  ChainMemory& m = memory();
  std::lock_guard lock(m.mutex);
  m.chains.clear();
}

}  // namespace orv::storage
