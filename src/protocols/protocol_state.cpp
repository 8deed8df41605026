#include "protocols/protocol_state.h"

#include <functional>

#include "protocols/block_markers.h"
#include "protocols/governance/governance_markers.h"
#include "protocols/vuk/vuk_block_rules.h"
#include "protocols/vuk/vuk_book.h"
#include "protocols/vuk/vuk_rules.h"
#include "protocols/vuk/vuk_ledger.h"
#include "protocols/vuk/vuk_sale.h"
#include "protocols/pools/pool_block.h"
#include "protocols/pools/pool_registry.h"
#include "protocols/pools/pool_validation.h"
#include "protocols/vuk_pool_blocks.h"

namespace orv::protocols {

Result<ProtocolState> initial_protocol_state(const config::Config& config) {
  ProtocolState state;
  ORV_ASSIGN_OR_RETURN(state.ons, reserved_ons_index(config));
  state.vuk = initial_vuk_state(config);
  return state;
}

const VukLedger& governance_spendable_vuk(const ProtocolState& state) { return state.vuk.ledger; }

GovernancePoolLookup governance_pool_lookup(const ProtocolState& state) {
  // The registry is shared, so the lookup stays valid whatever becomes of `state`.
  return [pools = state.pools]() -> Result<std::shared_ptr<const PoolRegistry>> { return pools; };
}

std::optional<std::string> governance_vuk_fee_payee(std::span<const chain::Transaction> transactions,
                                                    const config::Config& config) {
  // A pool block's VUK fees are split among its pool's miners only after its last
  // transaction, so no transaction of it sees them.
  if (coinbase_pool_block_id(transactions)) return std::nullopt;
  return coinbase_payout_address(config.network.address_prefix, transactions);
}

namespace {

// One transaction's VUK effects on the governance working balances, applied whole or not at
// all: a pending transaction that fails part-way must not leave a credit that will never be
// mined, as the VUK projection keeps none either.
Status governance_vuk_effects(const chain::Transaction& tx, const VukTransactionMarkers& markers,
                              VukBook& ledger, const chain::UtxoView& utxos, uint32_t height,
                              const config::Config& config,
                              const std::optional<std::string>& payee) {
  VukBook scratch = VukBook::over(ledger);
  const Result<u128> fee =
      validate_vuk_transaction(tx, markers, scratch, utxos, height, config, payee);
  if (!fee.ok()) return fee.error();
  std::move(scratch).commit_to(ledger);
  return {};
}

// governance_vuk_step within a block whose markers were read already: each of its
// transactions takes its own, any other transaction is read afresh. A failure fails the
// block, whose working balances are then dropped, so its own transactions need no scratch.
GovernanceVukStep block_governance_vuk_step(const config::Config& config,
                                            std::optional<std::string> payee,
                                            std::span<const chain::Transaction> transactions,
                                            const BlockMarkers& markers) {
  return [&config, &markers, transactions, payee = std::move(payee)](
             const chain::Transaction& tx, VukBook& ledger, const chain::UtxoView& utxos,
             uint32_t height) -> Status {
    const std::less<const chain::Transaction*> before;
    const chain::Transaction* first = transactions.data();
    if (!before(&tx, first) && before(&tx, first + transactions.size())) {
      const Result<u128> fee =
          validate_vuk_transaction(tx, markers.vuk_markers(static_cast<size_t>(&tx - first)),
                                   ledger, utxos, height, config, payee);
      if (!fee.ok()) return fee.error();
      return {};
    }
    return governance_vuk_effects(
        tx, collect_vuk_transaction_markers(tx.outputs, config.network.address_prefix), ledger,
        utxos, height, config, payee);
  };
}

}  // namespace

GovernanceVukStep governance_vuk_step(const config::Config& config,
                                      std::optional<std::string> payee) {
  return [&config, payee = std::move(payee)](const chain::Transaction& tx, VukBook& ledger,
                                             const chain::UtxoView& utxos,
                                             uint32_t height) -> Status {
    return governance_vuk_effects(
        tx, collect_vuk_transaction_markers(tx.outputs, config.network.address_prefix), ledger,
        utxos, height, config, payee);
  };
}

Status validate_block_governance_against(const ProtocolState& state,
                                         std::span<const chain::Transaction> transactions,
                                         const chain::UtxoSet& utxos, uint32_t height,
                                         const config::Config& config,
                                         const chain::BlockInputChecks* checks,
                                         const BlockMarkers* markers) {
  // Blocks without an action cost the scan alone, before any ledger is derived.
  bool any = markers != nullptr && markers->any_governance();
  for (size_t t = 1; markers == nullptr && t < transactions.size() && !any; ++t) {
    any = has_governance_marker(transactions[t].outputs, config);
  }
  if (!any) return {};
  std::optional<std::string> payee = governance_vuk_fee_payee(transactions, config);
  return validate_block_governance_rules(
      transactions, state.governance, governance_spendable_vuk(state), utxos, height, config,
      governance_pool_lookup(state),
      markers != nullptr
          ? block_governance_vuk_step(config, std::move(payee), transactions, *markers)
          : governance_vuk_step(config, std::move(payee)),
      checks, markers);
}

namespace {

// The block rules that come before the Library's, in the network's order: names, VUK, the
// sale, pools.
Status validate_rules_before_library(const ProtocolState& state, const chain::Block& block,
                                     std::span<const chain::Block> below,
                                     const chain::UtxoSet& utxos, uint32_t height,
                                     const config::Config& config,
                                     const chain::BlockInputChecks* checks,
                                     const BlockMarkers* markers) {
  const ChainVukPoolBlocks pool_blocks(config, *state.pools, below);
  ORV_TRY(validate_block_ons_rules_against(block.transactions, state.ons, height, config,
                                           markers));
  ORV_TRY(validate_block_vuk_rules(block.transactions, state.vuk, utxos, height, config,
                                   pool_blocks, checks, markers));
  ORV_TRY(validate_block_vuk_sale_rules_against(block.transactions, state.vuk.sale, utxos, height,
                                                config, checks, markers));
  return validate_block_pool_rules(block.transactions, below, state.pools, utxos, height, config,
                                   checks, state.pool_shares.get(), markers);
}

// The locks a block took out of the spendable balances, and those that ended at it back in.
Status carry_governance_locks(VukLedger& ledger,
                              const std::unordered_map<std::string, LockSum>& before,
                              const std::unordered_map<std::string, LockSum>& after) {
  for (const auto& [address, sum] : after) {
    const auto old = before.find(address);
    const u128 was = old == before.end() ? 0 : old->second.saturated();
    const u128 now = sum.saturated();
    if (now > was) ORV_TRY(debit_vuk_balance(ledger, address, now - was));
    if (now < was) ORV_TRY(credit_vuk_balance(ledger, address, was - now));
  }
  for (const auto& [address, sum] : before) {
    if (after.count(address) == 0) ORV_TRY(credit_vuk_balance(ledger, address, sum.saturated()));
  }
  return {};
}

bool changes_governance_locks(const GovernanceState& state, const chain::Block& block,
                              uint32_t height, const config::Config& config,
                              const BlockMarkers* markers) {
  if (!state.active_lock_ends.empty() && state.active_lock_ends.begin()->first <= height) {
    return true;
  }
  if (markers != nullptr) return markers->any_governance();
  for (size_t t = 1; t < block.transactions.size(); ++t) {
    if (has_governance_marker(block.transactions[t].outputs, config)) return true;
  }
  return false;
}

// Everything of a block but the Library, applied as the replays do; `markers` and `txids`
// (both or neither) are the block's own, decoded and hashed before.
Status apply_all_but_library(ProtocolState& state, const chain::Block& block,
                             std::span<const chain::Block> below, uint32_t height,
                             const config::Config& config, const BlockMarkers* markers = nullptr,
                             std::span<const chain::Hash32> txids = {}) {
  // A pool block's VUK fees split by the pools registered below it.
  const std::shared_ptr<const PoolRegistry> pools_below = state.pools;
  const ChainVukPoolBlocks pool_blocks(config, *pools_below, below);
  ORV_ASSIGN_OR_RETURN(state.pools,
                       apply_pool_block(config, state.pools, block, height, markers));
  state.pool_shares = carry_pool_share_history(std::move(state.pool_shares), block, height, config);
  ORV_TRY(index_ons_block(state.ons, block, height, config, markers, txids));
  ORV_TRY(apply_vuk_block(state.vuk, block, height, config, pool_blocks, markers));
  ORV_TRY(apply_vuk_sale_block(state.vuk.sale, block, height, config));
  if (!changes_governance_locks(state.governance, block, height, config, markers)) {
    return apply_governance_block(state.governance, block, height, config, markers, txids);
  }
  const std::unordered_map<std::string, LockSum> locked = state.governance.active_lock_units;
  ORV_TRY(apply_governance_block(state.governance, block, height, config, markers, txids));
  return carry_governance_locks(state.vuk.ledger, locked, state.governance.active_lock_units);
}

}  // namespace

Status connect_protocol_block(ProtocolState& state, const chain::Block& block,
                              std::span<const chain::Block> below, const chain::UtxoSet& utxos,
                              uint32_t height, const config::Config& config,
                              const chain::BlockInputChecks* checks) {
  ORV_TRY(validate_rules_before_library(state, block, below, utxos, height, config, checks,
                                        nullptr));
  // The Library judges and applies in one pass; governance reads nothing of it.
  ORV_TRY(state.library.connect_block(block, utxos, height, config, checks));
  ORV_TRY(validate_block_governance_against(state, block.transactions, utxos, height, config,
                                            checks));
  return apply_all_but_library(state, block, below, height, config);
}

namespace {

Status validate_with_markers(const ProtocolState& state, const chain::Block& block,
                             std::span<const chain::Block> below, const chain::UtxoSet& utxos,
                             uint32_t height, const config::Config& config,
                             const chain::BlockInputChecks* checks,
                             const DecodedBlockMarkers& markers) {
  ORV_TRY(validate_rules_before_library(state, block, below, utxos, height, config, checks,
                                        &markers));
  ORV_TRY(state.library.validate_block(block, utxos, height, config, checks, &markers));
  return validate_block_governance_against(state, block.transactions, utxos, height, config,
                                           checks, &markers);
}

Status apply_with(ProtocolState& state, const chain::Block& block,
                  std::span<const chain::Block> below, uint32_t height,
                  const config::Config& config, const BlockMarkers* markers,
                  std::span<const chain::Hash32> txids) {
  ORV_TRY(state.library.apply_block(block, height, config, markers, txids));
  return apply_all_but_library(state, block, below, height, config, markers, txids);
}

}  // namespace

Status validate_protocol_block(const ProtocolState& state, const chain::Block& block,
                               std::span<const chain::Block> below, const chain::UtxoSet& utxos,
                               uint32_t height, const config::Config& config,
                               const chain::BlockInputChecks* checks) {
  // Every rule reads the block's markers decoded once here.
  const DecodedBlockMarkers markers(block.transactions, config);
  return validate_with_markers(state, block, below, utxos, height, config, checks, markers);
}

Status apply_protocol_block(ProtocolState& state, const chain::Block& block,
                            std::span<const chain::Block> below, uint32_t height,
                            const config::Config& config) {
  return apply_with(state, block, below, height, config, nullptr, {});
}

chain::ProtocolRules::JudgedBlock judge_and_apply_protocol_block(
    ProtocolState& state, const chain::Block& block, std::span<const chain::Block> below,
    const chain::UtxoSet& utxos, uint32_t height, const config::Config& config,
    const chain::BlockInputChecks& checks) {
  // The rules and the application read the same decoded markers and the checks' txids.
  const DecodedBlockMarkers markers(block.transactions, config);
  chain::ProtocolRules::JudgedBlock judged;
  judged.rules = validate_with_markers(state, block, below, utxos, height, config, &checks,
                                       markers);
  if (judged.rules.ok()) {
    judged.applied = apply_with(state, block, below, height, config, &markers, checks.txids());
  }
  return judged;
}

}  // namespace orv::protocols
