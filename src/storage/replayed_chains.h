#pragma once
// The chains this process replayed from genesis, each remembered with the identity of the
// commit it came from, so that a command which loads its chain several times (itself, through
// its guards and before its commit) pays one replay: a load of a commit whose identity is
// unchanged takes the remembered chain. The identity is the pointer file's bytes, the state
// file's name, size and SHA-256 (hashed again at a look unless the file still has the stamp,
// status change time included, under which it last hashed so) and the journal's size and
// file identity, under an equal configuration. A commit of this process carries the memory on only
// when the chain it writes is the remembered one (another mempool at most) or one that a
// validated block connected onto it; any other commit of the directory forgets it. Everything
// else (another process's commit, a rewritten or replaced file, another configuration) misses
// and replays. Beyond the files and the configuration a replay depends only on the clock (a
// block too far in the future), which a later look passes while the clock does not go back.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "chain/chain_state.h"
#include "config/config.h"
#include "storage/commit_memory.h"
#include "storage/data_dir.h"
#include "storage/fast_storage_records.h"
#include "storage/opened_chain.h"

namespace orv::storage {

// The chain of the commit CURRENT.json names, when this process replayed exactly that commit
// under an equal configuration; nothing otherwise. Its state file becomes the known one of the
// next commit, which then proves it by its hash instead of parsing it.
std::optional<OpenedChain> replayed_chain_of_current(const config::Config& config,
                                                     const DataDirPaths& paths);

// Remembers `chain`, just replayed from the commit `pointer` read at `pointer_path` whose
// state held `head` besides the coins and the mempool, when that is the configured data
// directory's CURRENT.json and it still names that commit. Its state file becomes the known
// one of the next commit. `state_stamp` is the state file's stamp while the load read and
// hashed it, if it held still: a file that still has it is not hashed again.
void remember_replayed_chain(const config::Config& config,
                             const std::filesystem::path& pointer_path,
                             const chain::ChainState& chain, const FastStoragePointer& pointer,
                             FastStorageState head, const std::optional<FileStamp>& state_stamp);

// Whether `chain` holds the very block list and coins of the chain remembered for the
// configured data directory under an equal configuration.
bool is_replayed_chain(const config::Config& config, const chain::ChainState& chain);

struct LentReplayedChain;

// While it lives, the memory of the configured data directory holds none of the collections
// of `chain`, when `chain` is the remembered one: a block connected onto it then changes
// them in place instead of copying the whole block list and coin set. `give_back` returns the
// chain to the memory once it holds the replayed content again (the block was taken out),
// unless the memory has another chain by then. A commit of the connected chain fills the
// memory itself.
class ReplayedChainLoan {
 public:
  ReplayedChainLoan(const config::Config& config, const chain::ChainState& chain);
  ~ReplayedChainLoan();
  ReplayedChainLoan(const ReplayedChainLoan&) = delete;
  ReplayedChainLoan& operator=(const ReplayedChainLoan&) = delete;

  // Whether `chain` was the remembered chain (is_replayed_chain).
  bool taken() const { return lent_ != nullptr; }
  void give_back(const chain::ChainState& chain);

 private:
  std::filesystem::path engine_dir_;
  std::unique_ptr<LentReplayedChain> lent_;
};

// While it lives, `chain` (a replayed chain with one more block, validated as it was
// connected) counts as replayed for the commits of this thread in its data directory. The
// chain must outlive the object.
class ConnectedOntoReplayedChain {
 public:
  ConnectedOntoReplayedChain(const config::Config& config, const chain::ChainState& chain);
  ~ConnectedOntoReplayedChain();
  ConnectedOntoReplayedChain(const ConnectedOntoReplayedChain&) = delete;
  ConnectedOntoReplayedChain& operator=(const ConnectedOntoReplayedChain&) = delete;

  const config::Config& config() const { return config_; }
  const chain::ChainState& chain() const { return chain_; }
  const ConnectedOntoReplayedChain* outer() const { return outer_; }

 private:
  const config::Config& config_;
  const chain::ChainState& chain_;
  const ConnectedOntoReplayedChain* outer_;
};

// After `chain` was committed in `engine_dir` as `pointer`, written as `pointer_bytes`, with
// the state file `known`, while the writer lock is still held: the memory of the directory
// follows the commit when `chain` counts as replayed, and is forgotten otherwise.
void follow_commit(const std::filesystem::path& engine_dir, const chain::ChainState& chain,
                   const FastStoragePointer& pointer, std::string pointer_bytes,
                   std::shared_ptr<const KnownStateFile> known);

// Drops every remembered chain (tests).
void forget_replayed_chains();

}  // namespace orv::storage
