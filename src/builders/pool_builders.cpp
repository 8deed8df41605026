/*
 * Turns a request to create, top up or rename a mining pool, or to lower its commission, into a
 * signed transaction, and serves the pool registry read that these actions rest on. Creation may
 * spend any coin of the wallet; the other three first look the pool up at the tip and then spend
 * only coins locked to its manager's script. Each builder works out a target sum that includes the
 * fee, selects coins for it, lays out the outputs with change last, and hands over to
 * sign_and_precheck. The fee is never an output: it is whatever the outputs leave over.
 */
#include "builders/pool_builders.h"

#include <fmt/format.h>

#include <functional>

#include "chain/script.h"
#include "protocols/pools/pool_markers.h"
#include "protocols/pools/pool_registry.h"
#include "protocols/protocol_rules_provider.h"
#include "records/amount.h"
#include "wallet/coin_selection.h"
#include "wallet/signing.h"

namespace orv::builders {
namespace {

Result<chain::TxOut> capped_output(uint64_t value, chain::Bytes script) {
  if (value > chain::kMaxMoney) return Error("amount exceeds MAX_MONEY");
  return chain::TxOut{value, std::move(script)};
}

// The marker text is the whole script, byte for byte, with no opcode or length in front of it.
chain::Bytes text_script(const std::string& text) { return chain::Bytes(text.begin(), text.end()); }

// The height judged is that of the next block, the earliest one that can hold the transaction:
// with activation at 100, a next height of 99 is refused and 100 passes. The network switch comes
// first, so a disabled network never names an activation block.
Status check_pooled_mining_open(const config::Config& config, uint32_t next_height) {
  if (!protocols::pooled_mining_enabled(config)) {
    return Error("pooled mining is disabled on this network");
  }
  if (next_height < config.pools.activation_height) {
    return Error(fmt::format("pooled mining activates at block #{}", config.pools.activation_height));
  }
  return {};
}

Result<chain::Address> network_address(std::string_view text, const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(chain::Address address, chain::parse_address(text));
  if (address.hrp != config.network.address_prefix) return Error("address prefix mismatch");
  return address;
}

// Coins the selection passes over because a mempool transaction spends them would make a
// transaction that admission refuses as a double spend, so they are left out here too.
Result<wallet::CoinSelection> select_coins(std::span<const wallet::WalletKey> keys,
                                           const chain::ChainState& chain,
                                           const config::Config& config, uint64_t target,
                                           const std::optional<chain::Bytes>& required_script,
                                           std::string_view insufficient_text) {
  auto selection = wallet::select_spendable_coins(keys, chain, config.consensus.coinbase_maturity,
                                                  target, required_script);
  // The shortage is recognised by the start of the wallet's message, so that wording and this test
  // have to change together. Other errors go through as they are.
  if (!selection.ok() && selection.error().message().starts_with("insufficient")) {
    return Error(std::string(insufficient_text));
  }
  return selection;
}

// Inputs from the coins, every one signed, then the pool rules' own verdict at the next
// height: a transaction they refuse is never handed out.
Result<chain::Transaction> sign_and_precheck(chain::Transaction tx,
                                             const wallet::CoinSelection& selection,
                                             std::span<const wallet::WalletKey> keys,
                                             const chain::ChainState& chain,
                                             const config::Config& config, uint32_t next_height) {
  tx.inputs = wallet::txins_from_selected_coins(selection.coins);
  ORV_ASSIGN_OR_RETURN(tx, wallet::sign_transaction_inputs(std::move(tx), selection.coins, keys));
  // Runs last, on the signed transaction, since a later change to inputs or outputs would escape
  // the check.
  ORV_TRY(wallet::precheck_pool_transaction(tx, chain, next_height, config));
  return tx;
}

chain::Transaction empty_transaction() {
  chain::Transaction tx;
  tx.version = 1;
  tx.locktime = 0;
  return tx;
}

// What the manager's builders share: the pool at the tip, its manager's address and script.
// Markers name the manager exactly as the pool registered it, since the rules compare the
// texts byte for byte.
struct ManagedPool {
  protocols::PoolEntry entry;
  chain::Address manager;
  // Serves twice: as the filter for the coins that may pay, and as the destination of the change.
  chain::Bytes manager_script;
};

Result<protocols::PoolEntry> registered_pool(const config::Config& config,
                                             const chain::ChainState& chain,
                                             const chain::Hash32& pool_id) {
  // Must come before the lookup: on a network without pooled mining the tip registry is empty, and
  // every id would be reported as unknown instead of pooled mining as disabled.
  ORV_TRY(check_pooled_mining_open(config, chain::chain_next_height(chain)));
  ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const protocols::PoolRegistry> registry,
                       tip_pool_registry(config, chain));
  const protocols::PoolEntry* pool = registry->find(pool_id);
  if (pool == nullptr) return Error("unknown pool_id");
  // Returned as a copy because the pointer leads into a registry that is held here only by the
  // local shared pointer.
  return *pool;
}

Result<ManagedPool> managed(protocols::PoolEntry entry, const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(chain::Address manager, network_address(entry.manager_address, config));
  chain::Bytes script = wallet::p2pkh_script_for_key(manager);
  return ManagedPool{std::move(entry), std::move(manager), std::move(script)};
}

// The marker, then change back to the manager; paid by the manager's coins alone.
Result<chain::Transaction> build_managed_action(std::span<const wallet::WalletKey> keys,
                                                const chain::ChainState& chain,
                                                const config::Config& config,
                                                const ManagedPool& pool, const std::string& marker,
                                                uint64_t fee, std::string_view overflow_text,
                                                std::string_view insufficient_text,
                                                const std::function<Status()>& after_selection) {
  const uint64_t marker_atoms = config.pools.marker_output_atoms;
  uint64_t target = 0;
  // The target is what leaves the manager's coins for good: with a marker of 10 and a fee of 5 it
  // is 15, so coins worth 100 give 85 as change.
  if (__builtin_add_overflow(marker_atoms, fee, &target)) return Error(std::string(overflow_text));
  ORV_ASSIGN_OR_RETURN(const wallet::CoinSelection selection,
                       select_coins(keys, chain, config, target, pool.manager_script,
                                    insufficient_text));
  if (marker_atoms > chain::kMaxMoney) return Error("amount exceeds MAX_MONEY");
  // A hook for checks that should rank behind a shortage of coins; an error from it ends the build
  // before anything is signed.
  ORV_TRY(after_selection());
  chain::Transaction tx = empty_transaction();
  tx.outputs.push_back(chain::TxOut{marker_atoms, text_script(marker)});
  // The subtraction relies on a successful selection holding at least the target, since an
  // unsigned result below zero would wrap to a huge change.
  ORV_TRY(wallet::append_change_output(tx.outputs, config, selection.total - target,
                                       pool.manager_script));
  return sign_and_precheck(std::move(tx), selection, keys, chain, config,
                           chain::chain_next_height(chain));
}

}  // namespace

Result<std::shared_ptr<const protocols::PoolRegistry>> tip_pool_registry(
    const config::Config& config, const chain::ChainState& chain) {
  // An empty registry, not an error, so that callers who only read see a network with no pools;
  // the protocol state is not consulted.
  if (!protocols::pooled_mining_enabled(config)) {
    return std::make_shared<const protocols::PoolRegistry>();
  }
  ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const protocols::ProtocolState> state,
                       protocols::tip_protocol_state(chain, config));
  return state->pools;
}

// Name, commission and addresses are checked before coins are selected; then marker, price and fee
// are added up and funded together. The manager is written into the marker and does not limit
// which coins pay.
Result<chain::Transaction> build_pool_create_transaction(const wallet::WalletFile& wallet,
                                                         const chain::ChainState& chain,
                                                         const config::Config& config,
                                                         std::string_view name,
                                                         const chain::Address& manager,
                                                         uint16_t commission_bps,
                                                         uint32_t capacity_slots, uint64_t fee) {
  const config::PoolsSettings& p = config.pools;
  const uint32_t next_height = chain::chain_next_height(chain);
  ORV_TRY(check_pooled_mining_open(config, next_height));
  if (manager.hrp != config.network.address_prefix) {
    return Error("pool manager address network mismatch");
  }
  ORV_ASSIGN_OR_RETURN(const std::string valid_name,
                       protocols::validate_pool_name(name, p.max_name_chars, p.max_name_bytes));
  if (commission_bps > p.max_commission_bps) return Error("commission exceeds max_commission_bps");
  ORV_ASSIGN_OR_RETURN(const chain::Address protocol, network_address(p.protocol_address, config));
  ORV_ASSIGN_OR_RETURN(const uint64_t price, protocols::pool_create_price(config, capacity_slots));
  uint64_t total = 0;
  if (__builtin_add_overflow(p.marker_output_atoms, price, &total) ||
      __builtin_add_overflow(total, fee, &total)) {
    return Error("pool create payment overflow");
  }
  ORV_ASSIGN_OR_RETURN(const wallet::CoinSelection selection,
                       select_coins(wallet.keys, chain, config, total, std::nullopt,
                                    "insufficient spendable balance for pool creation"));
  // Half the price, rounded down, to the protocol; the other half stays as the miner's fee.
  const uint64_t protocol_share = price / 2;
  chain::Transaction tx = empty_transaction();
  ORV_ASSIGN_OR_RETURN(chain::TxOut pay,
                       capped_output(protocol_share, chain::p2pkh_script(protocol.payload)));
  tx.outputs.push_back(std::move(pay));
  const std::string marker = protocols::pool_create_marker_text(
      valid_name, chain::address_to_string(manager), commission_bps, capacity_slots);
  ORV_ASSIGN_OR_RETURN(chain::TxOut marker_output,
                       capped_output(p.marker_output_atoms, text_script(marker)));
  tx.outputs.push_back(std::move(marker_output));
  // With a price of 1001, a marker of 10 and a fee of 5, `total` is 1016. The outputs so far hold
  // 500 and 10, so once the change is added 506 stays unassigned for the miner: the larger half of
  // the price, 501, and the fee.
  ORV_TRY(wallet::append_default_key_change_output(tx.outputs, wallet, config,
                                                   selection.total - total));
  return sign_and_precheck(std::move(tx), selection, wallet.keys, chain, config, next_height);
}

Result<chain::Transaction> build_pool_top_up_transaction(std::span<const wallet::WalletKey> keys,
                                                         const chain::ChainState& chain,
                                                         const config::Config& config,
                                                         const chain::Hash32& pool_id,
                                                         uint32_t added_slots, uint64_t fee) {
  const config::PoolsSettings& p = config.pools;
  ORV_ASSIGN_OR_RETURN(protocols::PoolEntry entry, registered_pool(config, chain, pool_id));
  ORV_ASSIGN_OR_RETURN(const ManagedPool pool, managed(std::move(entry), config));
  ORV_ASSIGN_OR_RETURN(const chain::Address protocol, network_address(p.protocol_address, config));
  uint32_t capacity = 0;
  // A wrapped sum would slip under the limit below: 4294967295 slots plus 1 gives 0. The sum
  // serves these two checks only, while the marker carries the slots added.
  if (__builtin_add_overflow(pool.entry.capacity_slots, added_slots, &capacity)) {
    return Error("pool capacity overflow");
  }
  if (capacity > p.max_capacity_slots) return Error("pool capacity exceeds max_capacity_slots");
  // Priced by the added slots alone; capacity the pool already has is not charged again.
  ORV_ASSIGN_OR_RETURN(const uint64_t price, protocols::pool_top_up_price(
                                                 p.capacity_step_atoms, p.capacity_step_slots,
                                                 added_slots));
  uint64_t target = 0;
  if (__builtin_add_overflow(price, p.marker_output_atoms, &target) ||
      __builtin_add_overflow(target, fee, &target)) {
    return Error("pool top-up payment overflow");
  }
  ORV_ASSIGN_OR_RETURN(const wallet::CoinSelection selection,
                       select_coins(keys, chain, config, target, pool.manager_script,
                                    "insufficient manager-owned spendable balance for pool top-up"));
  chain::Transaction tx = empty_transaction();
  // As with creation, half the price is paid out and the rest stays in the fee: a price of 301
  // pays 150 and leaves 151 to the miner on top of `fee`.
  ORV_ASSIGN_OR_RETURN(chain::TxOut pay,
                       capped_output(price / 2, chain::p2pkh_script(protocol.payload)));
  tx.outputs.push_back(std::move(pay));
  const std::string marker =
      protocols::pool_top_up_marker_text(pool_id, pool.entry.manager_address, added_slots);
  ORV_ASSIGN_OR_RETURN(chain::TxOut marker_output,
                       capped_output(p.marker_output_atoms, text_script(marker)));
  tx.outputs.push_back(std::move(marker_output));
  // Change goes back to the manager's script, not to the wallet's default key, so it can pay for
  // the manager's next action.
  ORV_TRY(wallet::append_change_output(tx.outputs, config, selection.total - target,
                                       pool.manager_script));
  return sign_and_precheck(std::move(tx), selection, keys, chain, config,
                           chain::chain_next_height(chain));
}

Result<chain::Transaction> build_pool_rename_transaction(std::span<const wallet::WalletKey> keys,
                                                         const chain::ChainState& chain,
                                                         const config::Config& config,
                                                         const chain::Hash32& pool_id,
                                                         std::string_view name, uint64_t fee) {
  const config::PoolsSettings& p = config.pools;
  ORV_ASSIGN_OR_RETURN(protocols::PoolEntry entry, registered_pool(config, chain, pool_id));
  ORV_ASSIGN_OR_RETURN(const std::string valid_name,
                       protocols::validate_pool_name(name, p.max_name_chars, p.max_name_bytes));
  ORV_ASSIGN_OR_RETURN(const ManagedPool pool, managed(std::move(entry), config));
  const std::string marker =
      protocols::pool_rename_marker_text(pool_id, pool.entry.manager_address, valid_name);
  // A rename has no price: the manager pays the marker output and the fee. It also has nothing to
  // check after coin selection, so the hook just succeeds.
  return build_managed_action(keys, chain, config, pool, marker, fee,
                              "pool rename tx payment overflow",
                              "insufficient manager-owned spendable balance for pool rename",
                              [] { return Status{}; });
}

Result<chain::Transaction> build_pool_commission_transaction(
    std::span<const wallet::WalletKey> keys, const chain::ChainState& chain,
    const config::Config& config, const chain::Hash32& pool_id, uint16_t commission_bps,
    uint64_t fee) {
  ORV_ASSIGN_OR_RETURN(protocols::PoolEntry entry, registered_pool(config, chain, pool_id));
  // Compared with the commission the pool has now: at 500, a request for 501 is refused while 500
  // or 300 goes on. It reads the entry, so it has to stand above the move into `managed`.
  if (commission_bps > entry.commission_bps) return Error("pool commission can only decrease");
  ORV_ASSIGN_OR_RETURN(const ManagedPool pool, managed(std::move(entry), config));
  const std::string marker =
      protocols::pool_commission_marker_text(pool_id, pool.entry.manager_address, commission_bps);
  return build_managed_action(
      keys, chain, config, pool, marker, fee, "pool commission tx payment overflow",
      "insufficient manager-owned spendable balance for pool commission update", [&]() -> Status {
        // Can only fail when the pool's own commission is already above the configured maximum,
        // since a value higher than the pool's was refused above. It then shows up only once the
        // coins suffice.
        if (commission_bps > config.pools.max_commission_bps) {
          return Error("commission exceeds max_commission_bps");
        }
        return {};
      });
}

}  // namespace orv::builders
