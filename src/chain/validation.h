#pragma once
// Consensus checks of blocks and the replay of a whole chain from genesis. Pure functions of
// their arguments: they take no locks and never change a set they are given as const. The
// present (`now`, whole Unix seconds as unix_time_now() gives them) is an argument, read once
// by the caller at its entry point; the overloads without a `rules` argument use the
// environment's protocol rules.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "chain/protocol_rules.h"
#include "chain/transaction_rules.h"
#include "config/config.h"
#include "records/hashing.h"
#include "records/records.h"
#include "util/mutex.h"
#include "util/result.h"

namespace orv::chain {

struct PreparedBlock;
struct CheckedBlock;

// The coins of `base` that the block's transactions after the coinbase touch (every spent and
// every created outpoint), copied once: lookups and connects of those transactions on it
// behave as on a full copy of `base`, at the cost of the block's size rather than the set's.
UtxoSet block_working_set(const Block& block, const UtxoSet& base);
// The same for a block's transactions whose txids (block order) the caller holds.
UtxoSet block_working_set(std::span<const Transaction> transactions,
                          std::span<const Hash32> txids, const UtxoSet& base);

// The fifteen checks of one block against its parent hash, its expected bits and the UTXO
// set before it (left unchanged). Gives the set of the block's txids.
Result<TxidSet> check_block_contextual(const Block& block, const UtxoSet& utxos,
                                       const Hash32& expected_prev_hash, uint32_t height,
                                       uint32_t expected_bits, const config::Config& config,
                                       uint32_t now);

// The per-block sequence for the block at height prefix.size() (at least 1): its bits, the
// HF133 median-time rule, check_block_contextual, the protocol block rules against
// `protocol_state` (the state of `rules` after the prefix), the fork-safety checkpoint, then
// every transaction connected into `utxos` (the set before the block) and the block applied
// to `protocol_state`. On error `utxos` and `protocol_state` may be partly changed; callers
// discard them. Gives the block's txids.
Result<TxidSet> validate_and_connect_block(std::span<const Block> prefix, const Block& block,
                                           UtxoSet& utxos, ProtocolStateBase& protocol_state,
                                           const config::Config& config,
                                           const ProtocolRules& rules, uint32_t now);
// The same with the protocol state of the prefix rebuilt first, at the cost of the prefix:
// for one-off checks, not for a run of blocks.
Result<TxidSet> validate_and_connect_block(std::span<const Block> prefix, const Block& block,
                                           UtxoSet& utxos, const config::Config& config,
                                           const ProtocolRules& rules, uint32_t now);
Result<TxidSet> validate_and_connect_block(std::span<const Block> prefix, const Block& block,
                                           UtxoSet& utxos, const config::Config& config,
                                           uint32_t now);

// Validates blocks[from], blocks[from + 1], ... (index = height) each onto the blocks before
// it and connects them into `utxos`, the coins after blocks[from - 1], with the signature
// checks of several blocks in flight as a replay has them. The error is the one that checking
// block after block gives: the first failing block's. Checks cancellation before each block.
// On error `utxos` may be partly changed; callers discard it.
Status validate_and_connect_blocks(std::span<const Block> blocks, size_t from, UtxoSet& utxos,
                                   const config::Config& config, uint32_t now);
// The same with the protocol state after blocks[from - 1] given, as `rules` made it; on
// success it is the state after the last block.
Status validate_and_connect_blocks(std::span<const Block> blocks, size_t from, UtxoSet& utxos,
                                   ProtocolStateBase& protocol_state,
                                   const config::Config& config, const ProtocolRules& rules,
                                   uint32_t now);

// Replays `blocks` (index = height) from the configured genesis and requires the result to
// equal `stored_utxos`. Checks cancellation of the calling thread's operation before the
// genesis comparison and before each block. Every block is held against the one `now`.
Status validate_chain_from_genesis(std::span<const Block> blocks, const UtxoSet& stored_utxos,
                                   const config::Config& config, uint32_t now);

// The same replay taken block by block as the blocks arrive (a journal still being read):
// add() the chain so far, its last block the next one, then finish() with the whole chain,
// whose blocks not yet added it replays itself. Every given block must stay at its address
// until finish() returns. The answer and its text are validate_chain_from_genesis's.
class ChainReplay {
 public:
  // `expected_utxos`: the size of the set the replay is to end with, to reserve it. With
  // `consult_known_signatures` (a chain the data directory stored) a signature check that
  // the directory's signature results hold passes without being run; the answer is the same.
  // `known_loaded`, when given, waits until those results are loaded: the signature checks
  // start after it returned, while the blocks' other checks go on meanwhile. `known_ready`,
  // when given, tells without waiting whether they are: until then the blocks' rule checks
  // go on too, their signature checks kept for the results.
  ChainReplay(const config::Config& config, uint32_t now, size_t expected_utxos,
              bool consult_known_signatures = false,
              std::function<void()> known_loaded = nullptr,
              std::function<bool()> known_ready = nullptr);
  ~ChainReplay();
  ChainReplay(const ChainReplay&) = delete;
  ChainReplay& operator=(const ChainReplay&) = delete;

  // Replays blocks.back() onto the blocks before it, which are those replayed so far. False
  // once a block failed (finish() tells why) or when `blocks` is not the next step. With
  // `prepared` (made from blocks.back()) its hashes are taken instead of computed on this
  // thread, and its inputs are taken from it; it is not kept past the call.
  bool add(std::span<const Block> blocks, PreparedBlock* prepared = nullptr);
  // Replays what `blocks` holds beyond the added ones and compares the result with
  // `stored_utxos`; waits for every signature check.
  Status finish(std::span<const Block> blocks, const UtxoSet& stored_utxos);
  // Waits for the signature checks still running and ends the replay, for a caller about to
  // drop the blocks it added.
  void stop();
  // After a finish() that passed: the protocol state of the replayed chain's tip, which the
  // replay gives up, made by protocol_rules(); null otherwise.
  std::shared_ptr<const ProtocolStateBase> take_protocol_state();
  std::shared_ptr<const ProtocolRules> protocol_rules() const;
  // What the replay's memory holds once it has answered: the coins it ended with (after a
  // finish() that passed, equal to the stored ones), and the coins it spent and kept for
  // reuse with the blocks' checks that point at them. On a long chain, thousands of
  // allocations or many more.
  struct Leftovers {
    UtxoSet coins;
    std::vector<UtxoSet::node_type> spare;
    std::vector<std::shared_ptr<CheckedBlock>> checked;
    size_t pieces() const { return coins.size() + spare.size() + checked.size(); }
  };
  // After finish(): the leftovers, for the caller to free where it likes. Ends the replay's
  // own thread.
  Leftovers take_leftovers();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Replays this process has started (each ChainReplay, and so each
// validate_chain_from_genesis, counts one).
uint64_t chain_replays_started();

// "chain mutex poisoned", for every operation that finds the chain mutex poisoned. Releases
// the guard when one is still held; the mutex stays marked poisoned.
Error chain_mutex_poisoned_error(std::optional<PoisonMutex::Guard> held = std::nullopt);

}  // namespace orv::chain
