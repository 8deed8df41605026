#pragma once
// The one seam through which block validation reaches the rules of the on-chain protocols
// (names, the second asset and its sale, pools, the Library, governance, Zoviz vaults, the
// marker classes that order transactions). The daemon puts the protocols subsystem's
// provider in the process environment at start-up; without one the process runs with the
// inactive-protocols provider, which is exact for configurations where no protocol is active
// at the height being checked (plain regtest) and refuses blocks where one is. It reads no
// marker: it classes every transaction but pool shares as unmarked and sees no Zoviz claim,
// so a claim fails as an unsigned spend.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "chain/transaction_rules.h"
#include "config/config.h"
#include "records/records.h"
#include "util/result.h"

namespace orv::chain {

class BlockInputChecks;

// The on-chain protocols' state after one block: opaque to the chain, which keeps it beside
// the UTXO set and hands it back to the provider that made it. A state held by a
// `ChainState` is never changed; a block is connected onto a private copy.
class ProtocolStateBase {
 public:
  virtual ~ProtocolStateBase() = default;
  virtual std::unique_ptr<ProtocolStateBase> clone() const = 0;
};

class ProtocolRules {
 public:
  virtual ~ProtocolRules() = default;

  // Per transaction, given its outputs and the block height.
  // ORV atoms destroyed by the transaction's melt marker (0 otherwise).
  virtual Result<uint64_t> check_infusion_marker_rule(const config::Config& config,
                                                      std::span<const TxOut> outputs,
                                                      uint32_t height) const = 0;
  // Block fees the transaction owes to the miner for name registrations, Library actions
  // and sale purchases.
  virtual Result<uint64_t> ons_miner_split_fee(const config::Config& config,
                                               std::span<const TxOut> outputs,
                                               uint32_t height) const = 0;
  virtual Result<uint64_t> check_library_fees(const config::Config& config,
                                              std::span<const TxOut> outputs,
                                              uint32_t height) const = 0;
  virtual Result<uint64_t> vuk_swap_protocol_fee(const config::Config& config,
                                                 std::span<const TxOut> outputs,
                                                 uint32_t height) const = 0;

  // Whether the four rules above (given `tx`'s outputs) and check_zoviz_rules may answer
  // `tx` with anything but 0 and nothing: when false a caller takes those answers without
  // asking, which spares a block's plain spends five rule calls each. By default true.
  virtual bool may_act_on_transaction(const Transaction&) const { return true; }

  // The marker class of `tx`, the first member of its ordering key; never fails. By default
  // the inactive provider's answer (pool share or unmarked).
  virtual uint8_t classify_marker_transaction(const config::Config& config,
                                              const Transaction& tx) const;
  // The Zoviz rules of `tx` at `height`: the vault outputs it creates and, when its one input
  // claims a vault, the claim (which spends without a signature). Gives the claim's fee (0),
  // or nothing when `tx` claims no vault and its inputs are checked as ordinary spends. By
  // default nothing: no vault or claim is recognised.
  virtual Result<std::optional<uint64_t>> check_zoviz_rules(const Transaction& tx,
                                                            const UtxoView& utxos,
                                                            uint32_t height,
                                                            const config::Config& config) const;

  // The state before any block, of this provider's own kind. By default an empty state.
  virtual Result<std::unique_ptr<ProtocolStateBase>> initial_protocol_state(
      const config::Config& config) const;
  // Applies `block` at `height` to `state` (this provider's, that of the blocks below it)
  // without judging it: for blocks that passed the block rules, and for deriving the state
  // of a chain whose blocks were validated. On failure `state` is left part-changed. By
  // default nothing changes.
  virtual Status apply_protocol_block(ProtocolStateBase& state, const Block& block,
                                      std::span<const Block> below, uint32_t height,
                                      const config::Config& config) const;

  // Per block: `before` is this provider's state of the blocks below `height`, `utxos` the
  // set before the block. Neither is changed.
  virtual Status validate_block_ons_rules(std::span<const Transaction> transactions,
                                          const ProtocolStateBase& before, uint32_t height,
                                          const config::Config& config) const = 0;
  // `below` are the blocks of heights 0 to `height` - 1: a pool block's VUK fees are split by
  // the shares among them.
  virtual Status validate_block_vuk_rules(std::span<const Transaction> transactions,
                                          std::span<const Block> below,
                                          const ProtocolStateBase& before, const UtxoSet& utxos,
                                          uint32_t height, const config::Config& config) const = 0;
  virtual Status validate_block_vuk_sale_rules(std::span<const Transaction> transactions,
                                               const ProtocolStateBase& before,
                                               const UtxoSet& utxos, uint32_t height,
                                               const config::Config& config) const = 0;
  // `below` are the blocks of heights 0 to height - 1: shares name their parents there and
  // the payout counts the shares of the window below.
  virtual Status validate_block_pool_rules(std::span<const Transaction> transactions,
                                           std::span<const Block> below,
                                           const ProtocolStateBase& before, const UtxoSet& utxos,
                                           uint32_t height, const config::Config& config) const = 0;
  virtual Status validate_block_library_rules(const Block& block, const ProtocolStateBase& before,
                                              const UtxoSet& utxos, uint32_t height,
                                              const config::Config& config) const = 0;
  virtual Status validate_block_governance_rules(std::span<const Transaction> transactions,
                                                 const ProtocolStateBase& before,
                                                 const UtxoSet& utxos, uint32_t height,
                                                 const config::Config& config) const = 0;

  // validate_protocol_block_rules with `checks`, then, when it passed, apply_protocol_block
  // onto `state`: each step's answer (`applied` stays ok when the rules failed). By default
  // the two calls; a provider may share what both read of the block.
  struct JudgedBlock {
    Status rules;
    Status applied;
  };
  virtual JudgedBlock judge_and_apply_protocol_block(ProtocolStateBase& state, const Block& block,
                                                     std::span<const Block> below,
                                                     const UtxoSet& utxos, uint32_t height,
                                                     const config::Config& config,
                                                     const BlockInputChecks& checks) const;

  // Whether validate_protocol_block_rules, given `checks`, reads the coins only through them
  // and never `utxos`: a replay may then judge a block while it connects later ones. By
  // default false.
  virtual bool reads_coins_through_checks() const { return false; }

  // Every block rule above in validation's order; the first failure is the answer. `checks`,
  // when given, holds what the block's input checks found (they passed but for the ECDSA
  // checks on the block's batch), for the rules to take instead of checking inputs again. By
  // default the six rules one after the other, which check for themselves.
  virtual Status validate_protocol_block_rules(const Block& block, std::span<const Block> below,
                                               const ProtocolStateBase& before,
                                               const UtxoSet& utxos, uint32_t height,
                                               const config::Config& config,
                                               const BlockInputChecks* checks) const;
};

// rules.validate_protocol_block_rules for `block` at `height` against `before`.
// `below` are the blocks under it (heights 0 to height - 1).
Status check_protocol_block_rules(const ProtocolRules& rules, const Block& block,
                                  std::span<const Block> below, const ProtocolStateBase& before,
                                  const UtxoSet& utxos, uint32_t height,
                                  const config::Config& config,
                                  const BlockInputChecks* checks = nullptr);
// Those rules, then the block applied to a copy of `before`: the state after the block, or
// the block's error. `before` is left as it was.
Result<std::shared_ptr<const ProtocolStateBase>> connect_protocol_block(
    const ProtocolRules& rules, const ProtocolStateBase& before, const Block& block,
    std::span<const Block> below, const UtxoSet& utxos, uint32_t height,
    const config::Config& config);
// The state after blocks[0..] of a validated chain, rebuilt from the initial state.
Result<std::unique_ptr<ProtocolStateBase>> replay_protocol_state(const ProtocolRules& rules,
                                                                 std::span<const Block> blocks,
                                                                 const config::Config& config);

// The provider for configurations in which no protocol is active: every fee and burn is 0
// and every block rule passes while the protocol is disabled, unscheduled or not yet at its
// activation height; at or past it the rule fails with "<protocol> is active at block #<h>
// but its block rules are not installed". Its state is empty and no block changes it.
const ProtocolRules& inactive_protocol_rules();

// Marker classes of the ordering key that the chain itself knows.
inline constexpr uint8_t kMarkerClassPoolShare = 0;
inline constexpr uint8_t kMarkerClassNone = 16;

// (marker class, txid as 64 lowercase hexadecimal digits), the class from the installed
// provider. Compute it once per transaction before sorting: it serialises and hashes it.
using TransactionSortKey = std::pair<uint8_t, std::string>;
TransactionSortKey transaction_sort_key(const config::Config& config, const Transaction& tx);

// The environment's provider (util/environment.h), the inactive-protocols provider unless
// another was installed; callers keep the pointer for the duration of one replay.
std::shared_ptr<const ProtocolRules> installed_protocol_rules();

}  // namespace orv::chain
