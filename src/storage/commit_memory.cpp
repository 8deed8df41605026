/*
 * Lets a commit start from what the process kept of the one before. Three separate stores, each
 * behind its own mutex, hold the coins, the total work, and the files last written per engine
 * directory. Coins and work carry the tip they were made for: a chain that still holds that block
 * at that height is brought forward from it, otherwise the value is built again from the chain
 * itself. The file store just hands back what was recorded, so comparing it with the disk is left
 * to the caller.
 */
#include "storage/commit_memory.h"

#include <map>
#include <vector>

#include "chain/transaction_rules.h"
#include "records/hashing.h"

namespace orv::storage {
namespace {

// A chain by its tip: a later chain that holds this block at this height extends it, since a
// header hash commits to every block before it.
struct ChainTip {
  bool valid = false;
  uint32_t height = 0;
  chain::Hash32 hash{};
};

// Height is the index of the last block, so a chain of 5 blocks gives 4. An absent or empty chain
// gives an invalid tip, which extends() matches to nothing.
ChainTip tip_of(const chain::ChainState& chain) {
  if (!chain.blocks || chain.blocks->empty()) return {};
  return {true, static_cast<uint32_t>(chain.blocks->size() - 1),
          chain::block_header_hash(chain.blocks->back().header)};
}

// The size check comes before the indexing, so a chain shorter than the tip is simply no
// extension. The very same chain counts as one, with no blocks to add.
bool extends(const chain::ChainState& chain, const ChainTip& tip) {
  return tip.valid && chain.blocks && tip.height < chain.blocks->size() &&
         chain::block_header_hash((*chain.blocks)[tip.height].header) == tip.hash;
}

struct CoinsMemory {
  std::mutex mutex;
  // Whether a lease was taken before, and whether `coins` holds the coins of `tip`.
  bool leased = false;
  bool built = false;
  ChainTip tip;
  StateCoins coins;
};

// `work` is the total up to and including the block of `tip`; the two must change together under
// the mutex.
struct WorkMemory {
  std::mutex mutex;
  ChainTip tip;
  chain::BigUint work;
};

// Engine directories are few in a process; tests make many, hence the bound.
constexpr size_t kRememberedDirectories = 16;

// With 16 directories held, a 17th empties the map and then stands alone, while a new value for
// one of the 16 leaves the others in place. The caller holds the mutex of the map.
template <typename Value>
void remember_bounded(std::map<std::filesystem::path, Value>& memory,
                      const std::filesystem::path& engine_dir, Value value) {
  if (memory.size() >= kRememberedDirectories && !memory.count(engine_dir)) memory.clear();
  memory[engine_dir] = std::move(value);
}

// The two maps are bounded separately, so a directory may be found in one and already dropped from
// the other.
struct FileMemory {
  std::mutex mutex;
  std::map<std::filesystem::path, std::shared_ptr<const KnownStateFile>> files;
  std::map<std::filesystem::path, KnownPointerFile> current_pointers;
};

// Never destroyed: detached workers may still ask at exit.
CoinsMemory& coins_memory() {
  static auto* memory = new CoinsMemory();
  return *memory;
}
WorkMemory& work_memory() {
  static auto* memory = new WorkMemory();
  return *memory;
}
FileMemory& file_memory() {
  static auto* memory = new FileMemory();
  return *memory;
}

}  // namespace

std::shared_ptr<const KnownStateFile> known_state_file(const std::filesystem::path& engine_dir) {
  FileMemory& memory = file_memory();
  std::lock_guard lock(memory.mutex);
  auto it = memory.files.find(engine_dir);
  // The shared pointer is copied under the lock, so the record outlives a replacement or clearing
  // of its entry by another thread.
  return it == memory.files.end() ? nullptr : it->second;
}

std::optional<KnownPointerFile> known_current_pointer(const std::filesystem::path& engine_dir) {
  FileMemory& memory = file_memory();
  std::lock_guard lock(memory.mutex);
  auto it = memory.current_pointers.find(engine_dir);
  if (it == memory.current_pointers.end()) return std::nullopt;
  return it->second;
}

void remember_current_pointer(const std::filesystem::path& engine_dir, KnownPointerFile known) {
  FileMemory& memory = file_memory();
  std::lock_guard lock(memory.mutex);
  remember_bounded(memory.current_pointers, engine_dir, std::move(known));
}

void remember_state_file(const std::filesystem::path& engine_dir,
                         std::shared_ptr<const KnownStateFile> known) {
  FileMemory& memory = file_memory();
  std::lock_guard lock(memory.mutex);
  remember_bounded(memory.files, engine_dir, std::move(known));
}

Result<chain::BigUint> remembered_chain_work(const chain::ChainState& chain) {
  static const std::vector<chain::Block> kNoBlocks;
  const std::vector<chain::Block>& blocks = chain.blocks ? *chain.blocks : kNoBlocks;
  WorkMemory& memory = work_memory();
  std::lock_guard lock(memory.mutex);
  // From a remembered tip at height 100, a chain up to 103 adds the work of blocks 101 to 103.
  Result<chain::BigUint> work = extends(chain, memory.tip)
                                    ? chain::add_chain_work(memory.work, blocks, memory.tip.height + 1)
                                    : chain::compute_chain_work(blocks);
  // A failure leaves the old tip and work standing, which still belong together.
  if (!work.ok()) return work;
  memory.tip = tip_of(chain);
  memory.work = *work;
  return work;
}

namespace {

// Whether bringing the remembered coins forward by the blocks above `from_height` touches
// fewer coins than the chain's set holds: a long run of blocks (a downloaded tail) over a
// small set is cheaper rebuilt from the set than replayed coin by coin.
bool cheaper_to_advance(const chain::ChainState& chain, uint32_t from_height) {
  if (!chain.blocks || !chain.utxos) return false;
  const auto& blocks = *chain.blocks;
  const size_t coins = chain.utxos->size();
  size_t touched = 0;
  // Widened before the addition, so that the largest 32-bit height cannot wrap to 0.
  for (size_t h = static_cast<size_t>(from_height) + 1; h < blocks.size(); ++h) {
    for (const chain::Transaction& tx : blocks[h].transactions) {
      touched += tx.inputs.size() + tx.outputs.size();
      // A tie is rebuilt: with 1000 coins, 400 inputs and 600 outputs already give false. With no
      // blocks above the tip the loop never runs and the answer is true.
      if (touched >= coins) return false;
    }
  }
  return true;
}

}  // namespace

StateCoinsLease::StateCoinsLease(const chain::ChainState& chain)
    : lock_(coins_memory().mutex) {
  CoinsMemory& memory = coins_memory();
  // The order matters: advance_state_coins changes the coins in place, so it runs last, and
  // whatever it leaves on failure is replaced in the branch below.
  const bool advanced = memory.built && extends(chain, memory.tip) &&
                        cheaper_to_advance(chain, memory.tip.height) &&
                        advance_state_coins(memory.coins, chain, memory.tip.height);
  if (!advanced) {
    static const chain::UtxoSet kNoCoins;
    // `leased` is still false during the first lease, which therefore builds nothing; a later one
    // rebuilds.
    memory.built = memory.leased;
    if (memory.built) {
      memory.coins.assign(chain.utxos ? *chain.utxos : kNoCoins);
    } else {
      memory.coins = StateCoins();
    }
  }
  memory.leased = true;
  memory.tip = tip_of(chain);
  // Points into the shared memory, so it may be read only while this lease, and with it `lock_`,
  // lives.
  coins_ = memory.built ? &memory.coins : nullptr;
}

// Spends and creates in block and transaction order, so a coin made by one transaction can be
// spent by a later one. The coins and the blocks must fit at each step, and the result is then
// compared with the chain's set.
bool advance_state_coins(StateCoins& coins, const chain::ChainState& chain, uint32_t from_height) {
  if (!chain.blocks || !chain.utxos) return false;
  const auto& blocks = *chain.blocks;
  const chain::UtxoSet& utxos = *chain.utxos;
  struct Created {
    chain::OutPoint outpoint;
    chain::CoinRecord coin;
  };
  std::vector<Created> created;
  std::vector<chain::OutPoint> spent;
  for (size_t h = static_cast<size_t>(from_height) + 1; h < blocks.size(); ++h) {
    const auto& txs = blocks[h].transactions;
    for (size_t i = 0; i < txs.size(); ++i) {
      const chain::Transaction& tx = txs[i];
      if (chain::is_pool_share_transaction(tx)) continue;
      // The first transaction of a block has no inputs to take from the coins; its outputs carry
      // the `i == 0` flag instead.
      if (i != 0) {
        for (const chain::TxIn& input : tx.inputs) {
          if (!coins.erase(input.previous_output)) return false;
          spent.push_back(input.previous_output);
        }
      }
      const chain::Hash32 txid = chain::compute_txid(tx);
      for (size_t v = 0; v < tx.outputs.size(); ++v) {
        Created c{{txid, static_cast<uint32_t>(v)},
                  {tx.outputs[v], static_cast<uint32_t>(h), i == 0}};
        // An outpoint already present means that the coins do not belong to the chain below these
        // blocks.
        if (coins.contains(c.outpoint)) return false;
        coins.put(c.outpoint, c.coin);
        created.push_back(std::move(c));
      }
    }
  }
  // The chain's own set decides: every coin the blocks touched must agree with it, and so
  // must the count of the rest.
  if (coins.size() != utxos.size()) return false;
  for (const chain::OutPoint& outpoint : spent) {
    if (utxos.count(outpoint) && !coins.contains(outpoint)) return false;
  }
  // A created coin may have been spent again further up, so absence is fine when both sides agree
  // on it; where the coin is present, its content must match too.
  for (const Created& c : created) {
    auto it = utxos.find(c.outpoint);
    if ((it != utxos.end()) != coins.contains(c.outpoint)) return false;
    if (it != utxos.end() && !(it->second == c.coin)) return false;
  }
  return true;
}

// The mutexes are taken one after another, never two together. It waits for a lease still alive,
// so a thread that holds one must not call it. Clearing `leased` makes the next lease act as the
// first of the process.
void forget_commit_memory() {
  {
    CoinsMemory& memory = coins_memory();
    std::lock_guard lock(memory.mutex);
    memory.leased = false;
    memory.built = false;
    memory.tip = {};
    memory.coins = StateCoins();
  }
  {
    WorkMemory& memory = work_memory();
    std::lock_guard lock(memory.mutex);
    memory.tip = {};
    memory.work = chain::BigUint();
  }
  FileMemory& memory = file_memory();
  std::lock_guard lock(memory.mutex);
  memory.files.clear();
  memory.current_pointers.clear();
}

}  // namespace orv::storage
