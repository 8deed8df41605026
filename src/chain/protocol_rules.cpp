/*
 * Supplies the fallback answers block validation gets when no protocol provider is installed, and
 * the default bodies a real provider inherits. The fallback derives each fee and block rule answer
 * from the configuration and the height alone: zero or a pass while the protocol is inactive, an
 * error once it is active. The free functions drive whichever provider they are given: connecting
 * judges a block against the state below it and then applies it to a copy, while replaying applies
 * blocks in height order without judging them. The environment decides which provider is used, and
 * it is asked again on each call.
 */
#include "chain/protocol_rules.h"

#include <string_view>

#include <fmt/format.h>

#include "records/hashing.h"
#include "util/environment.h"

namespace orv::chain {
namespace {

// The activation height itself counts as active: with activation at 100, height 99 gives false and
// height 100 gives true. The unscheduled value is tested on its own so that no block height,
// however large, can reach it and switch the protocol on.
bool active_at(bool enabled, uint32_t activation_height, uint32_t height) {
  return enabled && activation_height != config::kUnscheduledHeight && height >= activation_height;
}

Status refuse_if_active(std::string_view protocol, bool active, uint32_t height) {
  if (!active) return {};
  return Error(fmt::format("{} is active at block #{} but its block rules are not installed",
                           protocol, height));
}

// The zero is reached only when the refusal passed, since ORV_TRY returns the error first. A fee
// of 0 therefore means the protocol is inactive, not that its outputs were read and found free.
Result<uint64_t> zero_unless_active(std::string_view protocol, bool active, uint32_t height) {
  ORV_TRY(refuse_if_active(protocol, active, height));
  return uint64_t{0};
}

// Shared by the infusion marker rule and the VUK block rules, so both begin refusing at the same
// height.
bool vuk_active(const config::Config& c, uint32_t h) {
  return active_at(c.vuk.enabled, c.vuk.activation_height, h);
}

// What the inactive provider carries from block to block: nothing.
class EmptyProtocolState final : public ProtocolStateBase {
 public:
  // There are no fields to copy, so a fresh object equals the old one.
  std::unique_ptr<ProtocolStateBase> clone() const override {
    return std::make_unique<EmptyProtocolState>();
  }
};

// Holds no data, so one const instance can serve all callers and threads at once. The outputs,
// transactions, states and coins are left unnamed because no answer depends on them.
class InactiveProtocolRules final : public ProtocolRules {
 public:
  Result<uint64_t> check_infusion_marker_rule(const config::Config& c, std::span<const TxOut>,
                                              uint32_t h) const override {
    return zero_unless_active("VUK", vuk_active(c, h), h);
  }
  Result<uint64_t> ons_miner_split_fee(const config::Config& c, std::span<const TxOut>,
                                       uint32_t h) const override {
    return zero_unless_active("ONS", active_at(c.ons.enabled, c.ons.activation_height, h), h);
  }
  Result<uint64_t> check_library_fees(const config::Config& c, std::span<const TxOut>,
                                      uint32_t h) const override {
    return zero_unless_active(
        "Library", active_at(c.library.enabled, c.library.activation_height, h), h);
  }
  Result<uint64_t> vuk_swap_protocol_fee(const config::Config& c, std::span<const TxOut>,
                                         uint32_t h) const override {
    // The sale has its own switch and activation height, so it can be refused at a height where
    // VUK itself is still inactive, and the other way round.
    return zero_unless_active(
        "VUK sale", active_at(c.vuk_swap.enabled, c.vuk_swap.activation_height, h), h);
  }

  Status validate_block_ons_rules(std::span<const Transaction>, const ProtocolStateBase&,
                                  uint32_t h, const config::Config& c) const override {
    return refuse_if_active("ONS", active_at(c.ons.enabled, c.ons.activation_height, h), h);
  }
  Status validate_block_vuk_rules(std::span<const Transaction>, std::span<const Block>,
                                  const ProtocolStateBase&,
                                  const UtxoSet&, uint32_t h,
                                  const config::Config& c) const override {
    return refuse_if_active("VUK", vuk_active(c, h), h);
  }
  Status validate_block_vuk_sale_rules(std::span<const Transaction>, const ProtocolStateBase&,
                                       const UtxoSet&, uint32_t h,
                                       const config::Config& c) const override {
    return refuse_if_active("VUK sale",
                            active_at(c.vuk_swap.enabled, c.vuk_swap.activation_height, h), h);
  }
  Status validate_block_pool_rules(std::span<const Transaction>, std::span<const Block>,
                                   const ProtocolStateBase&,
                                   const UtxoSet&, uint32_t h,
                                   const config::Config& c) const override {
    return refuse_if_active("Pools", active_at(c.pools.enabled, c.pools.activation_height, h),
                            h);
  }
  Status validate_block_library_rules(const Block&, const ProtocolStateBase&, const UtxoSet&,
                                      uint32_t h, const config::Config& c) const override {
    return refuse_if_active("Library",
                            active_at(c.library.enabled, c.library.activation_height, h), h);
  }
  Status validate_block_governance_rules(std::span<const Transaction>, const ProtocolStateBase&,
                                         const UtxoSet&, uint32_t h,
                                         const config::Config& c) const override {
    return refuse_if_active("Verified governance",
                            active_at(c.verified_governance.enabled,
                                      c.verified_governance.activation_height, h),
                            h);
  }
};

// The function's static keeps a reference for the life of the process, which is what lets
// inactive_protocol_rules() return a plain reference. Its initialisation is thread-safe, so
// concurrent first calls still create one instance.
std::shared_ptr<const ProtocolRules> inactive_shared() {
  static const auto rules = std::make_shared<const InactiveProtocolRules>();
  return rules;
}

}  // namespace

uint8_t ProtocolRules::classify_marker_transaction(const config::Config&,
                                                   const Transaction& tx) const {
  return is_pool_share_transaction(tx) ? kMarkerClassPoolShare : kMarkerClassNone;
}

Result<std::optional<uint64_t>> ProtocolRules::check_zoviz_rules(const Transaction&,
                                                                 const UtxoView&, uint32_t,
                                                                 const config::Config&) const {
  // An empty optional inside a successful result, which differs from a fee of 0: 0 would tell the
  // caller that the transaction is a claim and needs no signature.
  return std::optional<uint64_t>();
}

Result<std::unique_ptr<ProtocolStateBase>> ProtocolRules::initial_protocol_state(
    const config::Config&) const {
  return std::unique_ptr<ProtocolStateBase>(std::make_unique<EmptyProtocolState>());
}

// A provider whose state depends on blocks has to override this along with the initial state,
// otherwise connecting and replaying pass the initial state on unchanged.
Status ProtocolRules::apply_protocol_block(ProtocolStateBase&, const Block&, std::span<const Block>,
                                           uint32_t,
                                           const config::Config&) const {
  return {};
}

// The input checks are ignored here, so the rules get the coins from `utxos`. A provider that
// keeps this body must also keep reads_coins_through_checks() false, or a replay could judge a
// block against the wrong set.
Status ProtocolRules::validate_protocol_block_rules(const Block& block,
                                                   std::span<const Block> below,
                                                   const ProtocolStateBase& before,
                                                   const UtxoSet& utxos, uint32_t h,
                                                   const config::Config& config,
                                                   const BlockInputChecks*) const {
  const std::span<const Transaction> txs(block.transactions);
  ORV_TRY(validate_block_ons_rules(txs, before, h, config));
  ORV_TRY(validate_block_vuk_rules(txs, below, before, utxos, h, config));
  ORV_TRY(validate_block_vuk_sale_rules(txs, before, utxos, h, config));
  ORV_TRY(validate_block_pool_rules(txs, below, before, utxos, h, config));
  ORV_TRY(validate_block_library_rules(block, before, utxos, h, config));
  return validate_block_governance_rules(txs, before, utxos, h, config);
}

ProtocolRules::JudgedBlock ProtocolRules::judge_and_apply_protocol_block(
    ProtocolStateBase& state, const Block& block, std::span<const Block> below,
    const UtxoSet& utxos, uint32_t height, const config::Config& config,
    const BlockInputChecks& checks) const {
  JudgedBlock judged;
  // `state` must still be the one below the block while the rules read it, so applying has to come
  // second. No copy is made: if applying fails, the caller's state may be part-changed.
  judged.rules =
      validate_protocol_block_rules(block, below, state, utxos, height, config, &checks);
  // `applied` also stays ok when this is skipped, so a caller has to look at `rules` first to know
  // whether the state moved on.
  if (judged.rules.ok()) judged.applied = apply_protocol_block(state, block, below, height, config);
  return judged;
}

Status check_protocol_block_rules(const ProtocolRules& rules, const Block& block,
                                  std::span<const Block> below, const ProtocolStateBase& before,
                                  const UtxoSet& utxos, uint32_t h, const config::Config& config,
                                  const BlockInputChecks* checks) {
  return rules.validate_protocol_block_rules(block, below, before, utxos, h, config, checks);
}

Result<std::shared_ptr<const ProtocolStateBase>> connect_protocol_block(
    const ProtocolRules& rules, const ProtocolStateBase& before, const Block& block,
    std::span<const Block> below, const UtxoSet& utxos, uint32_t height,
    const config::Config& config) {
  ORV_TRY(check_protocol_block_rules(rules, block, below, before, utxos, height, config));
  // Cloned only after the rules passed, so a refused block costs no copy. If applying fails, the
  // part-changed copy is dropped with the error and `before` is untouched.
  std::unique_ptr<ProtocolStateBase> after = before.clone();
  ORV_TRY(rules.apply_protocol_block(*after, block, below, height, config));
  return std::shared_ptr<const ProtocolStateBase>(std::move(after));
}

Result<std::unique_ptr<ProtocolStateBase>> replay_protocol_state(const ProtocolRules& rules,
                                                                 std::span<const Block> blocks,
                                                                 const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(std::unique_ptr<ProtocolStateBase> state,
                       rules.initial_protocol_state(config));
  // The index serves as the height, so `blocks` must start at height 0. At h = 3, first(3) hands
  // over blocks 0, 1 and 2 as those below; at h = 0 the span is empty. With no blocks the initial
  // state is returned.
  for (size_t h = 0; h < blocks.size(); ++h) {
    ORV_TRY(rules.apply_protocol_block(*state, blocks[h], blocks.first(h), static_cast<uint32_t>(h),
                                       config));
  }
  return state;
}

const ProtocolRules& inactive_protocol_rules() { return *inactive_shared(); }

std::shared_ptr<const ProtocolRules> installed_protocol_rules() {
  // Held locally so the environment stays alive while its provider pointer is copied; the returned
  // pointer then owns the provider independently.
  const std::shared_ptr<const Environment> env = environment();
  return env->protocol_rules ? env->protocol_rules : inactive_shared();
}

// Pairs compare by class first, so a pool share (0, "ff...") sorts before an unmarked transaction
// (16, "00..."), and the txid only orders transactions within a class.
TransactionSortKey transaction_sort_key(const config::Config& config, const Transaction& tx) {
  return {installed_protocol_rules()->classify_marker_transaction(config, tx),
          hash32_to_hex(compute_txid(tx))};
}

}  // namespace orv::chain
