/*
 * Builds the set of pools by applying the create, top-up, commission and rename markers of blocks
 * in chain order. apply_pool_actions does the changes in place; replay_pool_registry runs it from
 * an empty registry over a whole chain, and apply_pool_block runs it for one block on a private
 * copy. The price functions serve that path, and pool_protocol_payment_atoms sums what a
 * transaction pays to the protocol address. Order matters, because later actions see the capacity,
 * commission and name left by earlier ones.
 */
#include "protocols/pools/pool_registry.h"

#include <algorithm>
#include <limits>

#include "chain/script.h"
#include "protocols/auth/parsed_address.h"
#include "protocols/block/block_marker_view.h"
#include "protocols/pools/pool_markers.h"
#include "records/address.h"
#include "records/hashing.h"

namespace orv::protocols {
namespace {

// Stops at the largest 64-bit value instead of wrapping to a small total.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// A cheap prefix test that decodes nothing. A false hit costs just a registry copy, but a tag
// absent from this list would make apply_pool_block skip its actions, so the list must cover every
// tag the decoders accept. Index 0, the coinbase, is left out as in apply_pool_actions.
bool any_pool_marker_tag(const chain::Block& block) {
  static constexpr std::string_view kTags[] = {"POOLCREATE1|", "POOLTOPUP1|", "POOLCOMMISSION1|",
                                               "POOLRENAME1|"};
  for (size_t i = 1; i < block.transactions.size(); ++i) {
    for (const chain::TxOut& out : block.transactions[i].outputs) {
      const std::string_view text(reinterpret_cast<const char*>(out.script_pubkey.data()),
                                  out.script_pubkey.size());
      for (std::string_view tag : kTags) {
        if (text.starts_with(tag)) return true;
      }
    }
  }
  return false;
}

}  // namespace

bool pooled_mining_enabled(const config::Config& config) {
  return config.pools.enabled && config.features.pooled_mining_enabled;
}

Result<uint64_t> pool_create_price(const config::Config& config, uint32_t capacity_slots) {
  const config::PoolsSettings& p = config.pools;
  // The order protects the arithmetic: the zero test comes before the modulo, and the lower bound
  // comes before the unsigned subtraction, which would otherwise wrap.
  if (p.capacity_step_slots == 0 || capacity_slots < p.base_capacity_slots ||
      capacity_slots > p.max_capacity_slots ||
      (capacity_slots - p.base_capacity_slots) % p.capacity_step_slots != 0) {
    return Error("invalid initial pool capacity slots");
  }
  // With a base of 100 slots for 1000 atoms and steps of 50 slots for 200 atoms, 250 slots make 3
  // steps and cost 600 + 1000 = 1600. Exactly the base capacity makes 0 steps and costs the base
  // price.
  const uint64_t steps = (capacity_slots - p.base_capacity_slots) / p.capacity_step_slots;
  uint64_t price = 0;
  if (__builtin_mul_overflow(steps, p.capacity_step_atoms, &price) ||
      __builtin_add_overflow(price, p.base_create_atoms, &price)) {
    return Error("pool create price overflow");
  }
  return price;
}

// Charges whole steps only: with a step of 50, adding 150 costs three times step_atoms and adding
// 120 is an error. The pool's maximum capacity plays no part in the price.
Result<uint64_t> pool_top_up_price(uint64_t step_atoms, uint32_t step_slots,
                                   uint32_t added_slots) {
  // A zero step is kept out by the configuration's validation; it names no valid count.
  if (step_slots == 0 || added_slots == 0 || added_slots % step_slots != 0) {
    return Error("invalid pool top-up capacity slots");
  }
  uint64_t price = 0;
  if (__builtin_mul_overflow(uint64_t{added_slots / step_slots}, step_atoms, &price)) {
    return Error("pool top-up price overflow");
  }
  return price;
}

Result<uint64_t> pool_protocol_payment_atoms(std::span<const chain::TxOut> outputs,
                                             const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(const chain::Address protocol,
                       parse_address_remembered(config.pools.protocol_address));
  if (protocol.hrp != config.network.address_prefix) return Error("address prefix mismatch");
  // Payments are recognised by comparing whole scripts, so an output paying the same address
  // through any other script form is not counted.
  const chain::Bytes script = chain::p2pkh_script(protocol.payload);
  uint64_t sum = 0;
  for (const chain::TxOut& out : outputs) {
    // Outputs are capped by the money supply, so a sum of a transaction's fits 64 bits only
    // after the sanity checks; saturating keeps an unchecked one from wrapping.
    if (out.script_pubkey == script) sum = saturating_add(sum, out.value);
  }
  return sum;
}

// Below the activation height or with mining switched off this succeeds without touching the
// registry. An error can come after earlier actions were already applied, so callers must discard
// the registry on failure; both callers here do.
Status apply_pool_actions(const config::Config& config, PoolRegistry& registry,
                          std::span<const chain::Transaction> transactions, uint32_t height,
                          const BlockMarkers* markers) {
  const config::PoolsSettings& p = config.pools;
  if (!pooled_mining_enabled(config) || height < p.activation_height) return {};
  // Starts past the coinbase. `t` is also the index given to pool_markers, so supplied markers
  // must belong to these same transactions.
  for (size_t t = 1; t < transactions.size(); ++t) {
    const chain::Transaction& tx = transactions[t];
    PoolTransactionMarkers collected;
    if (markers == nullptr) collected = collect_pool_transaction_markers(tx.outputs, config);
    const PoolTransactionMarkers& actions = markers != nullptr ? markers->pool_markers(t) : collected;
    const auto& creates = actions.creates;
    if (!creates.empty()) {
      const chain::Hash32 txid = chain::compute_txid(tx);
      for (const auto& create : creates) {
        const PoolCreateMarker& m = create.marker;
        ORV_ASSIGN_OR_RETURN(const uint64_t price, pool_create_price(config, m.capacity_slots));
        // The txid is the key, so a second create marker in the same transaction replaces the
        // first. The recorded payment is the computed price, not the value of the marker output.
        registry.pools[txid] = PoolEntry{txid,     m.name,    m.manager_address, m.capacity_slots,
                                         m.commission_bps, height, txid, price};
      }
    }
    for (const auto& top_up : actions.top_ups) {
      auto it = registry.pools.find(top_up.marker.pool_id);
      // An unknown pool is passed over before pricing, so a bad slot count fails the call only
      // when the pool exists.
      if (it == registry.pools.end()) continue;
      ORV_ASSIGN_OR_RETURN(const uint64_t price,
                           pool_top_up_price(p.capacity_step_atoms, p.capacity_step_slots,
                                             top_up.marker.added_slots));
      PoolEntry& pool = it->second;
      uint32_t grown = 0;
      // Clamping the sum before the min keeps a wrapped, small number from shrinking the pool.
      // With a maximum of 1000, a pool of 900 adding 200 ends at 1000, yet the price of all 200
      // goes into total_paid_atoms.
      if (__builtin_add_overflow(pool.capacity_slots, top_up.marker.added_slots, &grown)) {
        grown = std::numeric_limits<uint32_t>::max();
      }
      pool.capacity_slots = std::min(p.max_capacity_slots, grown);
      pool.total_paid_atoms = saturating_add(pool.total_paid_atoms, price);
    }
    for (const auto& change : actions.commissions) {
      auto it = registry.pools.find(change.marker.pool_id);
      if (it == registry.pools.end()) continue;
      // A commission only falls; a higher value is passed over.
      if (it->second.commission_bps >= change.marker.commission_bps) {
        it->second.commission_bps = change.marker.commission_bps;
      }
    }
    for (const auto& rename : actions.renames) {
      auto it = registry.pools.find(rename.marker.pool_id);
      if (it == registry.pools.end()) continue;
      // Compares the address text byte for byte, so another spelling of the same address leaves
      // the name unchanged.
      if (it->second.manager_address == rename.marker.manager_address) {
        it->second.name = rename.marker.name;
      }
    }
  }
  return {};
}

// The index in `blocks` is taken as the height, so the span must start at height 0; that first
// block is skipped. The first error ends the replay and no partial registry is returned.
Result<PoolRegistry> replay_pool_registry(const config::Config& config,
                                          std::span<const chain::Block> blocks) {
  PoolRegistry registry;
  if (!pooled_mining_enabled(config)) return registry;
  for (size_t h = 1; h < blocks.size(); ++h) {
    ORV_TRY(apply_pool_actions(config, registry, blocks[h].transactions, static_cast<uint32_t>(h)));
  }
  return registry;
}

// When the block cannot change anything the same pointer comes back, so unchanged tips share one
// registry. `before` must not be null, as it is dereferenced for the copy.
Result<std::shared_ptr<const PoolRegistry>> apply_pool_block(
    const config::Config& config, const std::shared_ptr<const PoolRegistry>& before,
    const chain::Block& block, uint32_t height, const BlockMarkers* markers) {
  if (!pooled_mining_enabled(config) || height < config.pools.activation_height || height == 0 ||
      !any_pool_marker_tag(block)) {
    return before;
  }
  // Working on a copy leaves holders of `before` unaffected, and if an action fails the
  // half-changed copy is dropped with the error.
  auto after = std::make_shared<PoolRegistry>(*before);
  ORV_TRY(apply_pool_actions(config, *after, block.transactions, height, markers));
  return std::shared_ptr<const PoolRegistry>(std::move(after));
}

}  // namespace orv::protocols
