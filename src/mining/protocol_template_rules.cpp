#include "mining/protocol_template_rules.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "chain/script.h"
#include "mempool/share_context.h"
#include "mining/pool_template.h"
#include "protocols/governance/governance_markers.h"
#include "protocols/governance/governance_rules.h"
#include "protocols/library/library_state.h"
#include "protocols/pools/pool_share.h"
#include "protocols/pools/pool_markers.h"
#include "protocols/pools/pool_validation.h"
#include "protocols/ons/ons.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk/infusion.h"
#include "protocols/vuk/vuk_block_rules.h"
#include "protocols/vuk/vuk_markers.h"
#include "protocols/vuk/vuk_rules.h"
#include "protocols/vuk/vuk_sale.h"
#include "records/address.h"
#include "protocols/protocol_tx_rules.h"
#include "records/hashing.h"
#include "util/clock.h"

namespace orv::mining {
namespace {

class NameAndLibrarySession final : public TemplateProtocolSession {
 public:
  NameAndLibrarySession(const chain::ChainState& chain, const config::Config& config,
                        uint32_t height, const std::optional<std::string>& payout_address,
                        protocols::PoolShareContext shares)
      : chain_(chain),
        config_(config),
        height_(height),
        payout_(canonical_payout(payout_address)),
        shares_(std::move(shares)) {}

  // The share context records the share, so later shares of the template meet it as the
  // block rule will.
  Status admit_share(const chain::Transaction& share, const chain::UtxoView& working) override {
    return protocols::validate_pool_transaction(shares_, share, *chain_.blocks, working, height_,
                                                0, config_);
  }

  Status prepare_ordinary() override {
    if (auto active = first_active_protocol_without_template_rules(
            config_, height_, {.names_sale_and_library = true, .vuk = true, .pools = true,
                               .governance = true})) {
      return Error(fmt::format("{} is active at block #{} but its template rules are not installed",
                               *active, height_));
    }
    ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const protocols::ProtocolState> state,
                         protocols::tip_protocol_state(chain_, config_));
    // With the name service off every registration is refused before the index is read.
    if (config_.ons.enabled) names_ = state->ons;
    library_ = state->library.state();
    sold_ = state->vuk.sale;
    vuk_tip_ = state;
    vuk_book_ = protocols::VukBook::over(state->vuk.ledger, vuk_changes_);
    infusion_ = state->vuk.infusion;
    governance_book_ =
        protocols::VukBook::over(protocols::governance_spendable_vuk(*state), governance_changes_);
    governance_ = state->governance;
    pools_ = protocols::governance_pool_lookup(*state);
    vuk_step_ = protocols::governance_vuk_step(config_);
    return protocols::carry_vuk_state_to_height(config_, *vuk_book_, infusion_,
                                                chain::chain_tip_height(chain_), height_);
  }

  Status check_sale_policy(const chain::Transaction& tx) override {
    return protocols::check_vuk_sale_mempool_policy(tx.outputs, config_);
  }

  Status admit_ordinary(const chain::Transaction& tx, uint64_t fee, const chain::UtxoView& working,
                        const std::function<Status()>& connect) override {
    std::unordered_set<std::string> claimed = claimed_;
    // A pool action changes the context's registry; it is kept only when the whole check
    // passes, so a transaction refused further on leaves no action behind.
    std::optional<protocols::PoolShareContext> pools;
    if (protocols::count_pool_actions(tx.outputs, config_) != 0) {
      pools = shares_;
      ORV_TRY(protocols::validate_pool_transaction(*pools, tx, *chain_.blocks, working, height_,
                                                   fee, config_));
    }
    ORV_TRY(protocols::validate_ons_registration(tx, height_, names_, claimed, config_));
    // The VUK effects of the transaction land on a scratch book kept only when all passes.
    protocols::VukBook vuk_scratch = protocols::VukBook::over(*vuk_book_);
    protocols::InfusionState infusion = infusion_;
    ORV_TRY(protocols::validate_vuk_transaction(tx, vuk_scratch, working, height_, config_,
                                                payout_));
    ORV_TRY(protocols::validate_infusion_transaction(tx, vuk_scratch, infusion, working, height_,
                                                     config_));
    protocols::VukSaleState sold = sold_;
    ORV_TRY(protocols::validate_vuk_sale_buy(
        protocols::collect_vuk_sale_buy_markers(tx.outputs, config_.network.address_prefix), tx,
        working, sold, height_, config_));
    ORV_TRY(protocols::validate_library_transaction(tx, library_, working, height_, config_));
    // Once a block holds a governance action, its rule judges every transaction's VUK
    // transfers, conversions and buys again in block order, with the locks of the block's
    // earlier actions taken out: the template keeps to that view as well as to the VUK rule's.
    // Both are kept only when the whole transaction passes.
    std::optional<protocols::GovernanceState> governance;
    std::optional<protocols::VukBook> governance_scratch;
    const bool acts = protocols::has_governance_marker(tx.outputs, config_);
    if (acts || protocols::has_vuk_marker(tx.outputs, config_.network.address_prefix)) {
      if (acts) governance = governance_;
      governance_scratch = protocols::VukBook::over(*governance_book_);
      ORV_TRY(vuk_step_(tx, *governance_scratch, working, height_));
      ORV_TRY(protocols::validate_governance_transaction(tx, governance ? *governance : governance_,
                                                         *governance_scratch, working, pools_,
                                                         height_, config_));
    }
    ORV_TRY(connect());
    const std::vector<protocols::LibraryMarker> actions =
        protocols::collect_library_markers(tx.outputs, config_);
    if (!actions.empty()) {
      // The action set changes the state only once all of it has passed, so a refusal
      // leaves the state as the transactions before this one made it.
      ORV_TRY(protocols::check_library_action_set(library_,
                                                  chain::hash32_to_hex(chain::compute_txid(tx)),
                                                  height_, unix_time_now(), actions, config_));
    }
    claimed_ = std::move(claimed);
    sold_ = std::move(sold);
    std::move(vuk_scratch).commit_to(*vuk_book_);
    infusion_ = infusion;
    if (pools) shares_ = std::move(*pools);
    if (governance_scratch) std::move(*governance_scratch).commit_to(*governance_book_);
    if (governance) governance_ = std::move(*governance);
    return {};
  }

 private:
  // The VUK fee payee of a solo block: the coinbase's first output, as the block rule reads it.
  static std::optional<std::string> canonical_payout(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto address = chain::parse_address(*text);
    if (!address.ok()) return std::nullopt;
    return chain::address_to_string(*address);
  }

  const chain::ChainState& chain_;
  const config::Config& config_;
  uint32_t height_;
  std::optional<std::string> payout_;
  std::shared_ptr<const protocols::ProtocolState> vuk_tip_;  // keeps the ledger the book reads
  protocols::VukLedger vuk_changes_;
  std::optional<protocols::VukBook> vuk_book_;
  protocols::InfusionState infusion_;
  protocols::PoolShareContext shares_;
  protocols::OnsIndex names_;
  std::unordered_set<std::string> claimed_;  // names taken by the template so far
  protocols::LibraryState library_;
  protocols::VukSaleState sold_;  // by the tip and the template's purchases so far
  protocols::VukLedger governance_changes_;
  std::optional<protocols::VukBook> governance_book_;  // the governance rule's view of VUK
  protocols::GovernanceState governance_;
  protocols::GovernancePoolLookup pools_;
  protocols::GovernanceVukStep vuk_step_;
};

class NameAndLibraryTemplateRules final : public TemplateProtocols {
 public:
  Result<std::unique_ptr<TemplateProtocolSession>> begin(
      const chain::ChainState& chain, const config::Config& config, uint32_t height,
      const std::optional<std::string>& payout_address) const override {
    ORV_ASSIGN_OR_RETURN(protocols::PoolShareContext shares,
                         mempool::build_pool_share_context(config, chain, height));
    return std::unique_ptr<TemplateProtocolSession>(
        new NameAndLibrarySession(chain, config, height, payout_address, std::move(shares)));
  }
  Result<PoolTemplate> build_pool_template(const chain::ChainState& chain,
                                           const config::Config& config,
                                           const chain::Hash32& pool_id) const override {
    ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const protocols::PoolRegistry> registry,
                         protocols::installed_transaction_protocol_rules()->pool_registry_at_height(
                             config, *chain.blocks));
    return mining::build_pool_template(chain, config, pool_id, *registry);
  }
  // The share context with the mempool's other shares, the input checks, then the pool rules.
  Status precheck_pool_transaction(const chain::Transaction& tx, const chain::ChainState& chain,
                                   uint32_t height, const config::Config& config) const override {
    // The pool rules at the tip, with the shares waiting in the mempool known as admission
    // knows them.
    ORV_ASSIGN_OR_RETURN(protocols::PoolShareContext context,
                         mempool::build_pool_share_context(config, chain, height));
    mempool::index_mempool_pool_shares(context, config.pools.share_stale_blocks, *chain.blocks,
                                       *chain.mempool, height, chain::compute_txid(tx));
    uint64_t fee = 0;
    if (!chain::is_pool_share_transaction(tx)) {
      ORV_ASSIGN_OR_RETURN(fee, chain::verify_transaction_inputs(tx, *chain.utxos, height, config));
    }
    return protocols::installed_transaction_protocol_rules()->validate_pool_transaction(
        context, tx, *chain.blocks, *chain.utxos, height, fee, config);
  }
  std::optional<uint32_t> share_parent_height(const chain::Transaction& share) const override {
    auto decoded = protocols::decode_pool_share_marker(share);
    if (!decoded) return std::nullopt;
    return decoded->parent_height;
  }
  std::optional<chain::Hash32> share_pool_id(const chain::Transaction& share) const override {
    auto decoded = protocols::decode_pool_share_marker(share);
    if (!decoded) return std::nullopt;
    return decoded->pool_id;
  }
};

}  // namespace

std::shared_ptr<const TemplateProtocols> protocol_template_rules() {
  static const auto rules = std::make_shared<const NameAndLibraryTemplateRules>();
  return rules;
}

}  // namespace orv::mining
