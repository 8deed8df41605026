/*
 * Judges one transaction by the pooled-mining rules and, when a pool action passes, puts its
 * effect into the context's registry. The entry point parts shares from actions, applies the
 * limits common to all actions, then hands the single action to its validator. Changes to an
 * existing pool first go through managed_pool, which ties them to the pool's manager; create and
 * top-up must also pay a price. Validators make their change last, through change_pool, so a
 * refusal leaves the registry as it was. Transactions must come in block order, since each is
 * judged by the registry the earlier ones left.
 */
#include "protocols/pools/pool_validation.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "protocols/auth/parsed_address.h"
#include "protocols/auth/spends_from_address.h"
#include "protocols/ons/ons.h"
#include "protocols/pools/pool_markers.h"
#include "protocols/pools/pool_registry.h"
#include "protocols/vuk/vuk_markers.h"
#include "records/address.h"
#include "records/amount.h"
#include "chain/script.h"
#include "chain/validation.h"
#include "records/hashing.h"

namespace orv::protocols {
namespace {

// An amount above the money supply cannot be written as a coin amount, and then the
// message is that fact instead.
Error underpayment(std::string_view action, uint64_t need, uint64_t paid) {
  if (need > chain::kMaxMoney || paid > chain::kMaxMoney) return Error("amount exceeds MAX_MONEY");
  return Error(fmt::format("pool {} underpayment: need {} ORV to protocol, paid {} ORV", action,
                           chain::format_orv_amount(need), chain::format_orv_amount(paid)));
}

// Half the price, rounded down, to the protocol address in this transaction; the rest, one
// atom more for an odd price, left as fee for the block's miner. Overpaying either is fine.
Status check_price_split(std::string_view action, uint64_t price, const chain::Transaction& tx,
                         uint64_t fee, const config::Config& config) {
  // For a price of 7 the protocol address must get 3 atoms and the fee must be at least 4. The
  // miner's part is taken by subtraction, so the two parts add up to the price whether it is odd
  // or even.
  const uint64_t protocol_share = price / 2;
  const uint64_t miner_share = price - protocol_share;
  ORV_ASSIGN_OR_RETURN(const uint64_t paid, pool_protocol_payment_atoms(tx.outputs, config));
  if (paid < protocol_share) return underpayment(action, protocol_share, paid);
  if (fee < miner_share) {
    return Error(fmt::format("pool {} miner split underpayment: required {} atoms as block fee, got {}",
                             action, miner_share, fee));
  }
  return {};
}

// The amount is exact, not a minimum: a marker output above the configured value is refused too.
Status check_marker_value(std::string_view action, uint64_t value, const config::Config& config) {
  if (value != config.pools.marker_output_atoms) {
    return Error(fmt::format("pool {} marker output must be exactly {} atom(s)", action,
                             config.pools.marker_output_atoms));
  }
  return {};
}

// The registered pool an action names, its manager text matched byte for byte (both sides
// trimmed by the decoder) and proved by one of the transaction's inputs.
struct ManagedAction {
  // The refusals of managed_pool, in the order it can give them, worded by the calling action.
  std::string_view unknown_text;
  std::string_view mismatch_text;
  std::string_view unauthorized_text;
};

// The pointer returned leads into `registry`, so it is good only while that registry lives.
// Callers finish reading it before change_pool, which may drop the last reference to the registry
// it came from.
Result<const PoolEntry*> managed_pool(const PoolRegistry& registry, const chain::Hash32& pool_id,
                                      std::string_view manager, const ManagedAction& texts,
                                      const chain::Transaction& tx, const chain::UtxoView& utxos,
                                      const config::Config& config) {
  const PoolEntry* pool = registry.find(pool_id);
  if (pool == nullptr) return Error(std::string(texts.unknown_text));
  if (pool->manager_address != manager) return Error(std::string(texts.mismatch_text));
  ORV_ASSIGN_OR_RETURN(const chain::Address address,
                       parse_address_with_prefix_remembered(manager, config.network.address_prefix));
  // Anyone can copy the manager's address into a marker, so the matching text proves nothing by
  // itself; the spent input does.
  if (!spends_from_address(tx.inputs, utxos, address)) {
    return Error(std::string(texts.unauthorized_text));
  }
  return pool;
}

// Capacity goes up in whole steps from the base. With base 10, step 5 and maximum 30, 10, 15 and
// 30 pass, while 12 fails because 2 is left over. The order of the tests matters: the zero step is
// ruled out before the modulo, and slots below the base before the unsigned subtraction, which
// would wrap.
bool valid_capacity(const config::PoolsSettings& p, uint32_t slots) {
  return p.capacity_step_slots != 0 && slots >= p.base_capacity_slots &&
         slots <= p.max_capacity_slots &&
         (slots - p.base_capacity_slots) % p.capacity_step_slots == 0;
}

// ONS markers are decoded from the output list as a whole, VUK markers output by output; the first
// hit of either kind settles it.
bool carries_ons_or_vuk_marker(const chain::Transaction& tx, const config::Config& config) {
  if (!decode_ons_markers(tx.outputs, config).empty()) return true;
  for (const chain::TxOut& out : tx.outputs) {
    if (decode_vuk_transfer_marker(out.script_pubkey, config.network.address_prefix) ||
        decode_vuk_conversion_marker(out.script_pubkey, config.network.address_prefix)) {
      return true;
    }
  }
  return false;
}

// The registry with one pool changed: shared registries are never written, so the context
// gets its own copy.
void change_pool(PoolShareContext& context, const chain::Hash32& pool_id,
                 const std::function<void(PoolEntry&)>& change) {
  // The copy is changed first and swapped in afterwards, so whoever still holds the old registry
  // goes on seeing the old state. An unknown `pool_id` gets a fresh entry here, which create
  // relies on; the other actions come only after managed_pool has found the pool.
  auto copy = std::make_shared<PoolRegistry>(*context.registry);
  change(copy->pools[pool_id]);
  context.registry = std::move(copy);
}

// Needs no UTXO view, unlike the other actions, because the named manager is not checked against
// the inputs.
Status validate_create(PoolShareContext& context, const CollectedPoolAction<PoolCreateMarker>& action,
                       const chain::Transaction& tx, uint32_t height, uint64_t fee,
                       const config::Config& config) {
  const config::PoolsSettings& p = config.pools;
  const PoolCreateMarker& m = action.marker;
  ORV_TRY(check_marker_value("create", action.value, config));
  // Consensus as written: pools are never removed, so this bounds every pool ever created.
  if (context.registry->size() >= p.max_active_pools) return Error("max active pools reached");
  if (m.commission_bps > p.max_commission_bps) return Error("pool commission exceeds max");
  // Checked before the price is worked out, since the price is computed from the slots.
  if (!valid_capacity(p, m.capacity_slots)) return Error("invalid pool capacity");
  ORV_ASSIGN_OR_RETURN(const uint64_t price, pool_create_price(config, m.capacity_slots));
  ORV_TRY(check_price_split("create", price, tx, fee, config));
  // Consensus as written: whoever pays may name any manager; no input of it is asked for.
  const chain::Hash32 txid = chain::compute_txid(tx);
  // The txid of the creating transaction becomes the pool's key, and later actions must name the
  // pool by it. The price is what gets stored, not the amount paid, so an overpayment leaves no
  // trace in the entry.
  change_pool(context, txid, [&](PoolEntry& pool) {
    pool = PoolEntry{txid, m.name, m.manager_address, m.capacity_slots, m.commission_bps,
                     height, txid, price};
  });
  return {};
}

// Adds slots to an existing pool for a price based on the added slots alone. Everything that can
// fail, both sums included, is done before the registry changes.
Status validate_top_up(PoolShareContext& context, const CollectedPoolAction<PoolTopUpMarker>& action,
                       const chain::Transaction& tx, const chain::UtxoView& utxos, uint64_t fee,
                       const config::Config& config) {
  const config::PoolsSettings& p = config.pools;
  const PoolTopUpMarker& m = action.marker;
  ORV_TRY(check_marker_value("top-up", action.value, config));
  ORV_ASSIGN_OR_RETURN(
      const PoolEntry* pool,
      managed_pool(*context.registry, m.pool_id, m.manager_address,
                   {"unknown pool_id for top-up", "pool top-up manager mismatch",
                    "pool top-up is not authorized by a manager-owned input"},
                   tx, utxos, config));
  // The added slots must be whole steps, which keeps a capacity that started on the step grid on
  // it. With a step of 5, adding 10 passes and adding 7 does not. A zero step is caught before the
  // modulo.
  if (m.added_slots == 0 || p.capacity_step_slots == 0 || m.added_slots % p.capacity_step_slots != 0) {
    return Error("invalid pool top-up capacity");
  }
  uint32_t capacity = 0;
  // A wrapped sum could slip under the maximum below: 20 slots plus 4294967290 would come out as
  // 14 in 32 bits.
  if (__builtin_add_overflow(pool->capacity_slots, m.added_slots, &capacity)) {
    return Error("pool capacity overflow");
  }
  if (capacity > p.max_capacity_slots) return Error("pool capacity exceeds max_capacity_slots");
  ORV_ASSIGN_OR_RETURN(const uint64_t price,
                       pool_top_up_price(p.capacity_step_atoms, p.capacity_step_slots, m.added_slots));
  ORV_TRY(check_price_split("top-up", price, tx, fee, config));
  // The running total grows by the price due, not by what the transaction paid over it.
  uint64_t paid = 0;
  if (__builtin_add_overflow(pool->total_paid_atoms, price, &paid)) {
    return Error("pool paid overflow");
  }
  // `capacity` and `paid` were worked out from the old entry above; the callback only stores them,
  // as `pool` must not be read once the registry is replaced.
  change_pool(context, m.pool_id, [&](PoolEntry& entry) {
    entry.capacity_slots = capacity;
    entry.total_paid_atoms = paid;
  });
  return {};
}

Status validate_commission(PoolShareContext& context,
                           const CollectedPoolAction<PoolCommissionMarker>& action,
                           const chain::Transaction& tx, const chain::UtxoView& utxos,
                           const config::Config& config) {
  const PoolCommissionMarker& m = action.marker;
  ORV_TRY(check_marker_value("commission", action.value, config));
  ORV_ASSIGN_OR_RETURN(
      const PoolEntry* pool,
      managed_pool(*context.registry, m.pool_id, m.manager_address,
                   {"unknown pool_id for commission update", "pool commission manager mismatch",
                    "pool commission update is not authorized by a manager-owned input"},
                   tx, utxos, config));
  // Keeping the same rate is accepted: from 300, an update to 300 or 200 passes and one to 301 is
  // refused.
  if (m.commission_bps > pool->commission_bps) return Error("pool commission can only decrease");
  if (m.commission_bps > config.pools.max_commission_bps) {
    return Error("pool commission exceeds max");
  }
  change_pool(context, m.pool_id, [&](PoolEntry& entry) { entry.commission_bps = m.commission_bps; });
  return {};
}

Status validate_rename(PoolShareContext& context, const CollectedPoolAction<PoolRenameMarker>& action,
                       const chain::Transaction& tx, const chain::UtxoView& utxos,
                       const config::Config& config) {
  const PoolRenameMarker& m = action.marker;
  ORV_TRY(check_marker_value("rename", action.value, config));
  // Only the checks matter here; the entry found is not needed, because a rename does not depend
  // on the pool's present name.
  ORV_TRY(managed_pool(*context.registry, m.pool_id, m.manager_address,
                       {"unknown pool_id for rename", "pool rename manager mismatch",
                        "pool rename is not authorized by a manager-owned input"},
                       tx, utxos, config));
  // The text returned by the validator is what gets stored, not the marker's own. It is validated
  // before the registry is copied, so a bad name changes nothing.
  ORV_ASSIGN_OR_RETURN(std::string name, validate_pool_name(m.name, config.pools.max_name_chars,
                                                            config.pools.max_name_bytes));
  change_pool(context, m.pool_id, [&](PoolEntry& entry) { entry.name = std::move(name); });
  return {};
}

}  // namespace

// Reads the markers itself, for callers that have not collected them, and leaves every decision to
// the overload below.
Status validate_pool_transaction(PoolShareContext& context, const chain::Transaction& tx,
                                 std::span<const chain::Block> blocks,
                                 const chain::UtxoView& utxos, uint32_t height, uint64_t fee,
                                 const config::Config& config) {
  // A share's outputs are never read as actions.
  const PoolTransactionMarkers actions = chain::is_pool_share_transaction(tx)
                                             ? PoolTransactionMarkers{}
                                             : collect_pool_transaction_markers(tx.outputs, config);
  return validate_pool_transaction(context, tx, actions, blocks, utxos, height, fee, config);
}

// The order of the checks decides which error is reported when several apply, so moving one
// changes the answer for such a transaction.
Status validate_pool_transaction(PoolShareContext& context, const chain::Transaction& tx,
                                 const PoolTransactionMarkers& actions,
                                 std::span<const chain::Block> blocks,
                                 const chain::UtxoView& utxos, uint32_t height, uint64_t fee,
                                 const config::Config& config) {
  // Asked again here because `actions` comes from the caller; a share goes to the share rules
  // whatever that argument holds.
  const bool share = chain::is_pool_share_transaction(tx);
  // Comes before the network switch, so ordinary transactions still pass where pooled mining is
  // off.
  if (!share && actions.count() == 0) return {};
  if (!pooled_mining_enabled(config)) return Error("pooled mining is disabled on this network");
  // Shares leave here, so the activation height and the limits below bind actions only.
  if (share) return validate_pool_share_rules(context, tx, blocks, utxos, height, config);

  // The activation height itself is already allowed; only lower heights are refused.
  if (height < config.pools.activation_height) {
    return Error(fmt::format("pool transaction before activation height {}",
                             config.pools.activation_height));
  }
  if (chain::is_coinbase_shaped(tx)) return Error("coinbase cannot contain pool protocol actions");
  // No actions at all returned early, so this refuses two or more, even of the same kind.
  if (actions.count() != 1) {
    return Error("a transaction may contain exactly one pool protocol action");
  }
  if (carries_ons_or_vuk_marker(tx, config)) {
    return Error(
        "pool protocol actions cannot be mixed with ONS/VUK protocol markers in the same "
        "transaction");
  }
  if (!actions.creates.empty()) {
    return validate_create(context, actions.creates.front(), tx, height, fee, config);
  }
  if (!actions.top_ups.empty()) {
    return validate_top_up(context, actions.top_ups.front(), tx, utxos, fee, config);
  }
  if (!actions.commissions.empty()) {
    return validate_commission(context, actions.commissions.front(), tx, utxos, config);
  }
  // One action was counted and the other three lists are empty, so it must be a rename and
  // `front()` has an element.
  return validate_rename(context, actions.renames.front(), tx, utxos, config);
}

}  // namespace orv::protocols
