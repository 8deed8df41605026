#pragma once
// What this process remembers of its own commits, so that the next one costs about its bytes:
// the state file it wrote last in each engine directory (proved again by its identity and hash
// instead of a parse), the coins of the last committed chain in file order with their text,
// and that chain's work. Each is checked against the chain or file at hand before use; a chain
// or file that does not match is handled from scratch, as without any memory.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "chain/chain_state.h"
#include "chain/difficulty.h"
#include "storage/fast_storage_records.h"
#include "storage/state_coins.h"
#include "storage/zad_files.h"
#include "util/result.h"

namespace orv::storage {

// A state file this process wrote: its bare name, identity and SHA-256, and its members
// other than the coins.
struct KnownStateFile {
  std::string state_file;
  StateFileIdentity identity;
  std::string sha256_hex;
  FastStorageState head;
};

// The state file last written in `engine_dir` by this process, if any.
std::shared_ptr<const KnownStateFile> known_state_file(const std::filesystem::path& engine_dir);
void remember_state_file(const std::filesystem::path& engine_dir,
                         std::shared_ptr<const KnownStateFile> known);

// A pointer file this process wrote and flushed: its identity and bytes. While the file still
// has that identity its bytes are on disk, so a hard link can make it PREVIOUS.json without
// writing and flushing them again.
struct KnownPointerFile {
  StateFileIdentity identity;
  std::string bytes;
};

// The CURRENT.json last written in `engine_dir` by this process, if any.
std::optional<KnownPointerFile> known_current_pointer(const std::filesystem::path& engine_dir);
void remember_current_pointer(const std::filesystem::path& engine_dir, KnownPointerFile known);

// The total work of `chain`'s blocks, from the work remembered for a chain it extends when
// there is one. Fails as compute_chain_work does.
Result<chain::BigUint> remembered_chain_work(const chain::ChainState& chain);

// The coins of `chain` in file order, held (and kept from other commits of the process) until
// the lease ends: brought there from those of the last chain leased by the blocks it added,
// or rebuilt from `chain.utxos` when it does not extend that chain or the two disagree. The
// first lease of a process keeps nothing: its commit writes straight from `chain.utxos`
// (coins() is null), so that a process that commits once never builds the text of every
// coin, and the next lease builds it.
class StateCoinsLease {
 public:
  explicit StateCoinsLease(const chain::ChainState& chain);
  StateCoinsLease(const StateCoinsLease&) = delete;
  StateCoinsLease& operator=(const StateCoinsLease&) = delete;
  const StateCoins* coins() const { return coins_; }

 private:
  std::unique_lock<std::mutex> lock_;
  const StateCoins* coins_ = nullptr;
};

// Brings `coins`, the coins of a chain whose tip is chain.blocks[from_height], to the coins of
// `chain` by the blocks above that height, as connecting them does. False when the result is
// not exactly chain.utxos (`coins` is then left in between).
bool advance_state_coins(StateCoins& coins, const chain::ChainState& chain, uint32_t from_height);

// Drops everything remembered (tests).
void forget_commit_memory();

}  // namespace orv::storage
