/*
 * Connects the chain's two rule interfaces to the protocol code: one judges and applies whole
 * blocks, the other checks single transactions against the state at the chain's tip. Block calls
 * receive a type-erased state, cast it back to ProtocolState and hand the part a rule needs to a
 * free function. Transaction calls mostly look for a marker first and fetch the tip state only
 * when one is present. That fetch goes through tip_protocol_state, which gives the block provider
 * to the chain and casts the answer back. Both providers are stateless singletons, so what changes
 * lives in the state objects passed in or in the chain.
 */
#include "protocols/protocol_rules_provider.h"

#include "protocols/block/marker_tag.h"
#include "protocols/classification.h"
#include "protocols/governance/governance_markers.h"
#include "protocols/library/library_state.h"
#include "protocols/ons/ons.h"
#include "protocols/pools/pool_registry.h"
#include "protocols/pools/pool_registry_cache.h"
#include "protocols/pools/pool_validation.h"
#include "chain/kept_protocol_states.h"
#include "protocols/pools/pool_block.h"
#include "protocols/protocol_state.h"
#include "protocols/vuk_pool_blocks.h"
#include "protocols/vuk/infusion.h"
#include "protocols/vuk/vuk_block_rules.h"
#include "protocols/vuk/vuk_markers.h"
#include "protocols/vuk/vuk_sale.h"
#include "protocols/zoviz/zoviz_rules.h"

namespace orv::protocols {
namespace {

using chain::Block;
using chain::Transaction;
using chain::TxOut;
using chain::UtxoSet;

// Returned as an error value when a cast to ProtocolState fails, so a state of another type fails
// the call instead of being read as the wrong type.
constexpr std::string_view kForeignState = "protocol state of another provider";

// Holds no data of its own; what a call needs arrives as an argument, so one shared const instance
// can serve all callers. The validate methods take the state as it stood before the block and
// leave it const; only the two apply methods write to it.
class MarkerRules final : public chain::ProtocolRules {
 public:
  uint8_t classify_marker_transaction(const config::Config& c,
                                      const Transaction& tx) const override {
    // The protocols:: prefix is needed here and in the other forwards of the same name:
    // unqualified, the name would find this member first and the call would recurse without end.
    return protocols::classify_marker_transaction(c, tx);
  }
  // Every rule of this provider reads only scripts framed with its own tag (outputs, and the
  // input of a Zoviz claim), so a transaction without a framed script is no action of any.
  bool may_act_on_transaction(const Transaction& tx) const override {
    // The first framed script settles the answer. An empty tag means the script carries no frame.
    for (const TxOut& output : tx.outputs) {
      if (!marker_tag(output.script_pubkey).empty()) return true;
    }
    // Inputs count too: a transaction whose outputs are all plain but whose one signature script
    // is framed still returns true. Scanning outputs alone would let a Zoviz claim be skipped.
    for (const chain::TxIn& input : tx.inputs) {
      if (!marker_tag(input.signature_script).empty()) return true;
    }
    return false;
  }
  Result<std::optional<uint64_t>> check_zoviz_rules(const Transaction& tx,
                                                    const chain::UtxoView& utxos, uint32_t h,
                                                    const config::Config& c) const override {
    return check_zoviz_transaction(tx, utxos, h, c);
  }

  Result<std::unique_ptr<chain::ProtocolStateBase>> initial_protocol_state(
      const config::Config& c) const override {
    // The state is built by value, so a failure returns its error before anything is allocated,
    // then it is moved to the heap behind the base type the chain works with.
    ORV_ASSIGN_OR_RETURN(ProtocolState state, protocols::initial_protocol_state(c));
    return std::unique_ptr<chain::ProtocolStateBase>(
        std::make_unique<ProtocolState>(std::move(state)));
  }
  // Changes the state in place, the Library first and then the other protocols. A failure part-way
  // does not undo the steps already done; for example, the pool registry is replaced before the
  // names are indexed. A caller must not go on using the state after an error.
  Status apply_protocol_block(chain::ProtocolStateBase& state, const Block& block,
                              std::span<const Block> below, uint32_t h,
                              const config::Config& c) const override {
    // The pointer form of dynamic_cast yields null on a mismatch where the reference form would
    // throw, so the fault can travel back as a Result.
    auto* ours = dynamic_cast<ProtocolState*>(&state);
    if (ours == nullptr) return Error(std::string(kForeignState));
    return protocols::apply_protocol_block(*ours, block, below, h, c);
  }

  // This check and the three fee methods after it take no protocol state: they are given only the
  // config, the outputs of one transaction and the height.
  Result<uint64_t> check_infusion_marker_rule(const config::Config& c,
                                              std::span<const TxOut> outputs,
                                              uint32_t h) const override {
    return protocols::check_infusion_marker_rule(c, outputs, h);
  }
  Result<uint64_t> ons_miner_split_fee(const config::Config& c, std::span<const TxOut> outputs,
                                       uint32_t h) const override {
    return protocols::ons_miner_split_fee(c, outputs, h);
  }
  Result<uint64_t> check_library_fees(const config::Config& c, std::span<const TxOut> outputs,
                                      uint32_t h) const override {
    return protocols::check_library_fees(c, outputs, h);
  }
  Result<uint64_t> vuk_swap_protocol_fee(const config::Config& c, std::span<const TxOut> outputs,
                                         uint32_t h) const override {
    return protocols::vuk_swap_protocol_fee(c, outputs, h);
  }
  Status validate_block_ons_rules(std::span<const Transaction> txs, const chain::ProtocolStateBase& before,
                                  uint32_t h, const config::Config& c) const override {
    // A foreign state returns its error here, before the pointer is read. The same line guards the
    // other validate methods.
    ORV_ASSIGN_OR_RETURN(const ProtocolState* state, ours(before));
    return validate_block_ons_rules_against(txs, state->ons, h, c);
  }
  Status validate_block_vuk_rules(std::span<const Transaction> txs, std::span<const Block> below,
                                  const chain::ProtocolStateBase& before,
                                  const UtxoSet& utxos, uint32_t h,
                                  const config::Config& c) const override {
    ORV_ASSIGN_OR_RETURN(const ProtocolState* state, ours(before));
    // Built from the registry as it stood below the block, so a pool registered in this very block
    // does not count yet; apply_protocol_block splits by the same registry. The registry pointer
    // is dereferenced, so a state must hold a non-null one.
    const ChainVukPoolBlocks pools(c, *state->pools, below);
    return protocols::validate_block_vuk_rules(txs, state->vuk, utxos, h, c, pools);
  }
  Status validate_block_vuk_sale_rules(std::span<const Transaction> txs,
                                       const chain::ProtocolStateBase& before, const UtxoSet& utxos,
                                       uint32_t h, const config::Config& c) const override {
    ORV_ASSIGN_OR_RETURN(const ProtocolState* state, ours(before));
    return validate_block_vuk_sale_rules_against(txs, state->vuk.sale, utxos, h, c);
  }
  Status validate_block_pool_rules(std::span<const Transaction> txs, std::span<const Block> below,
                                   const chain::ProtocolStateBase& before, const UtxoSet& utxos,
                                   uint32_t h, const config::Config& c) const override {
    ORV_ASSIGN_OR_RETURN(const ProtocolState* state, ours(before));
    // Passes the shared registry pointer itself, and neither input checks, share history nor
    // decoded markers, which the one-pass validate_protocol_block_rules does supply.
    return protocols::validate_block_pool_rules(txs, below, state->pools, utxos, h, c);
  }
  Status validate_block_library_rules(const Block& block, const chain::ProtocolStateBase& before,
                                      const UtxoSet& utxos, uint32_t h,
                                      const config::Config& c) const override {
    ORV_ASSIGN_OR_RETURN(const ProtocolState* state, ours(before));
    return state->library.validate_block(block, utxos, h, c);
  }
  // With the block's input checks every rule reads its coins through BlockCoins, which then
  // looks at nothing else.
  bool reads_coins_through_checks() const override { return true; }
  JudgedBlock judge_and_apply_protocol_block(chain::ProtocolStateBase& state, const Block& block,
                                             std::span<const Block> below, const UtxoSet& utxos,
                                             uint32_t h, const config::Config& c,
                                             const chain::BlockInputChecks& checks) const override {
    auto* ours = dynamic_cast<ProtocolState*>(&state);
    // The error goes into the rules half and the applied half stays default, so a caller has to
    // look at rules first. The same holds for a block that breaks a rule: application starts only
    // after all rules pass, and until then the state is untouched.
    if (ours == nullptr) return JudgedBlock{Error(std::string(kForeignState)), {}};
    return protocols::judge_and_apply_protocol_block(*ours, block, below, utxos, h, c, checks);
  }
  // The six rules above in one pass over this provider's state, taking the block's input
  // checks when block validation hands them over.
  Status validate_protocol_block_rules(const Block& block, std::span<const Block> below,
                                       const chain::ProtocolStateBase& before,
                                       const UtxoSet& utxos, uint32_t h, const config::Config& c,
                                       const chain::BlockInputChecks* checks) const override {
    ORV_ASSIGN_OR_RETURN(const ProtocolState* state, ours(before));
    // Decodes the block's markers once for all rules, then runs names, VUK, sale, pools, Library
    // and governance in that order. The first failure ends the pass, so the order decides which
    // error a block with several faults reports. A null checks pointer is allowed.
    return validate_protocol_block(*state, block, below, utxos, h, c, checks);
  }
  Status validate_block_governance_rules(std::span<const Transaction> txs,
                                         const chain::ProtocolStateBase& before, const UtxoSet& utxos,
                                         uint32_t h, const config::Config& c) const override {
    ORV_ASSIGN_OR_RETURN(const ProtocolState* state, ours(before));
    // Takes the whole state because governance reads three parts of it: its own, the VUK ledger
    // and the pool registry. A block with no governance marker after its coinbase passes before
    // any of them is used.
    return validate_block_governance_against(*state, txs, utxos, h, c);
  }

 private:
  // The chain hands back the state this provider made; anything else is a wiring fault.
  static Result<const ProtocolState*> ours(const chain::ProtocolStateBase& state) {
    // The pointer returned borrows from the argument and owns nothing, so it may be used only
    // while the caller's state is alive.
    const auto* found = dynamic_cast<const ProtocolState*>(&state);
    if (found == nullptr) return Error(std::string(kForeignState));
    return found;
  }
};

// Judges one transaction at a time, outside any block. The marker tests at the head of the checks
// are there for cost: without them, an ordinary payment would have to obtain the tip's protocol
// state only to pass.
class NameAndLibraryTransactionRules final : public TransactionProtocolRules {
 public:
  Result<std::shared_ptr<const PoolRegistry>> pool_registry_at_height(
      const config::Config& c, const std::vector<Block>& blocks) const override {
    return protocols::pool_registry_at_height(c, blocks);
  }
  // The tip's carried state holds the registry; the cache keeps it too, so that a later call
  // for the same blocks is an exact hit on it.
  Result<std::shared_ptr<const PoolRegistry>> pool_registry_at_tip(
      const config::Config& c, const chain::ChainState& chain) const override {
    // With pooled mining off the result is an empty registry and not a null pointer, so callers
    // can dereference it without a test, and no tip state is fetched.
    if (!pooled_mining_enabled(c)) return std::make_shared<const PoolRegistry>();
    ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const ProtocolState> state,
                         tip_protocol_state(chain, c));
    // The registry and the blocks must belong to the same tip, since the cache files one under the
    // other; both come from the same chain here.
    remember_pool_registry(c, *chain.blocks, state->pools);
    return state->pools;
  }
  Status validate_pool_transaction(PoolShareContext& context, const Transaction& tx,
                                   const std::vector<Block>& blocks, const UtxoSet& utxos,
                                   uint32_t h, uint64_t fee,
                                   const config::Config& c) const override {
    // The view is a temporary around the caller's set and lives until the call returns.
    return protocols::validate_pool_transaction(context, tx, blocks, chain::UtxoSetView(utxos), h,
                                                fee, c);
  }
  Result<u128> check_vuk_transaction(const Transaction& tx, const chain::ChainState& chain,
                                     uint32_t h, const config::Config& c) const override {
    // No VUK marker means zero and success, not an error, so the caller can use the result without
    // a special case.
    if (!has_vuk_marker(tx.outputs, c.network.address_prefix)) return u128{0};
    ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const ProtocolState> state,
                         tip_protocol_state(chain, c));
    // Shares the tip state's lifetime, which keys the kept mempool projection.
    const std::shared_ptr<const VukState> vuk(state, &state->vuk);
    // The pointer passed on owns the whole ProtocolState while pointing at its VUK part. Nothing
    // is copied, and the part cannot outlive the state it sits in.
    return protocols::check_vuk_transaction(tx, chain, vuk, h, c);
  }
  Status check_infusion_transaction(const Transaction& tx, const chain::ChainState& chain,
                                    uint32_t h, const config::Config& c) const override {
    if (collect_infusion_markers(tx.outputs, c.network.address_prefix).empty()) return {};
    ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const ProtocolState> state,
                         tip_protocol_state(chain, c));
    // Passed by reference into the tip state, which the local shared pointer keeps alive for the
    // length of the call.
    return protocols::check_infusion_transaction(tx, chain, state->vuk, h, c);
  }
  Result<uint64_t> check_vuk_sale_buy(const Transaction& tx, const chain::ChainState& chain,
                                      uint32_t h, const config::Config& c) const override {
    if (collect_vuk_sale_buy_markers(tx.outputs, c.network.address_prefix).empty()) {
      return uint64_t{0};
    }
    ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const ProtocolState> state,
                         tip_protocol_state(chain, c));
    // Only the sale's part of the VUK state is handed over, together with the chain.
    return check_vuk_sale_buy_against(tx, state->vuk.sale, chain, h, c);
  }
  // Without markers the rules pass before any state is read, as the replay forms do.
  Status check_ons_transaction(const Transaction& tx, const chain::ChainState& chain, uint32_t h,
                               const config::Config& c) const override {
    if (decode_ons_markers(tx.outputs, c).empty()) return {};
    ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const ProtocolState> state,
                         tip_protocol_state(chain, c));
    return check_ons_transaction_against(tx, state->ons, h, c);
  }
  Status check_library_transaction(const Transaction& tx, const chain::ChainState& chain,
                                   const UtxoSet& utxos, uint32_t h,
                                   const config::Config& c) const override {
    if (collect_library_markers(tx.outputs, c).empty()) return {};
    ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const ProtocolState> state,
                         tip_protocol_state(chain, c));
    return state->library.validate_transaction(tx, chain::UtxoSetView(utxos), h, c);
  }
  Status check_governance_transaction(const Transaction& tx, const chain::ChainState& chain,
                                      const UtxoSet& utxos, uint32_t h,
                                      const config::Config& c) const override {
    if (!has_governance_marker(tx.outputs, c)) return {};
    ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const ProtocolState> state,
                         tip_protocol_state(chain, c));
    // The ledger already has governance locks taken out: when a block raises an address's locked
    // sum from 30 to 50, applying it debits 20, and a fall back to 30 credits 20. The balances
    // read here are therefore what is still free to lock or spend. The pool lookup holds its own
    // share of the registry.
    return protocols::check_governance_transaction(tx, state->governance,
                                                   governance_spendable_vuk(*state), utxos, h, c,
                                                   governance_pool_lookup(*state));
  }
};

}  // namespace

// The function-local static is built once, on the first call, even if several threads arrive
// together; later calls share that object.
std::shared_ptr<const TransactionProtocolRules> protocol_transaction_rules_provider() {
  static const auto rules = std::make_shared<const NameAndLibraryTransactionRules>();
  return rules;
}

std::shared_ptr<const chain::ProtocolRules> protocol_rules_provider() {
  // Must stay static: tip_protocol_state dereferences the returned temporary, and this copy
  // guarantees that the provider outlives the call.
  static const auto rules = std::make_shared<const MarkerRules>();
  return rules;
}

namespace {

// Turns the chain's base-typed answer into this provider's type. It takes the Result by value so
// that an error can be moved out unchanged.
Result<std::shared_ptr<const ProtocolState>> as_ours(
    Result<std::shared_ptr<const chain::ProtocolStateBase>> state) {
  if (!state.ok()) return std::move(state).error();
  // The cast shares ownership with the original pointer, so the state is not copied. A null state
  // pointer also casts to null and ends in the error below.
  auto ours = std::dynamic_pointer_cast<const ProtocolState>(*state);
  if (!ours) return Error("protocol state of another provider");
  return ours;
}

}  // namespace

Result<std::shared_ptr<const ProtocolState>> tip_protocol_state(const chain::ChainState& chain,
                                                                const config::Config& config) {
  // The chain is const here and the provider is lent by reference for this call only.
  return as_ours(chain::chain_protocol_state(chain, config, *protocol_rules_provider()));
}

Result<std::shared_ptr<const ProtocolState>> keep_tip_protocol_state(chain::ChainState& chain,
                                                                     const config::Config& config) {
  // Here the provider goes in as a shared pointer, so the chain can hold on to it along with the
  // state. The chain must be mutable, because this call stores the state in it.
  return as_ours(chain::keep_tip_protocol_state(chain, config, protocol_rules_provider()));
}

}  // namespace orv::protocols
