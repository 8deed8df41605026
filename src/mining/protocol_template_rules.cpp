#include "mining/protocol_template_rules.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "protocols/library/library_state.h"
#include "protocols/ons/ons.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk/infusion.h"
#include "protocols/vuk/vuk_block_rules.h"
#include "protocols/vuk/vuk_rules.h"
#include "protocols/vuk/vuk_sale.h"
#include "records/address.h"
#include "records/hashing.h"
#include "util/clock.h"

namespace orv::mining {
namespace {

class NameAndLibrarySession final : public TemplateProtocolSession {
 public:
  NameAndLibrarySession(const chain::ChainState& chain, const config::Config& config,
                        uint32_t height, const std::optional<std::string>& payout_address,
                        std::unique_ptr<TemplateProtocolSession> inactive)
      : chain_(chain),
        config_(config),
        height_(height),
        payout_(canonical_payout(payout_address)),
        inactive_(std::move(inactive)) {}

  Status admit_share(const chain::Transaction& share, const chain::UtxoView& working) override {
    return inactive_->admit_share(share, working);
  }

  Status prepare_ordinary() override {
    // VUK's rules are carried here too; the list names the protocols whose rules are not.
    config::Config others = config_;
    others.vuk.enabled = false;
    if (auto active = first_active_protocol_without_template_rules(others, height_, true)) {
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
    return protocols::carry_vuk_state_to_height(config_, *vuk_book_, infusion_,
                                                chain::chain_tip_height(chain_), height_);
  }

  Status check_sale_policy(const chain::Transaction& tx) override {
    return protocols::check_vuk_sale_mempool_policy(tx.outputs, config_);
  }

  Status admit_ordinary(const chain::Transaction& tx, uint64_t, const chain::UtxoView& working,
                        const std::function<Status()>& connect) override {
    std::unordered_set<std::string> claimed = claimed_;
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
  std::unique_ptr<TemplateProtocolSession> inactive_;
  std::shared_ptr<const protocols::ProtocolState> vuk_tip_;  // keeps the ledger the book reads
  protocols::VukLedger vuk_changes_;
  std::optional<protocols::VukBook> vuk_book_;
  protocols::InfusionState infusion_;
  protocols::OnsIndex names_;
  std::unordered_set<std::string> claimed_;  // names taken by the template so far
  protocols::LibraryState library_;
  protocols::VukSaleState sold_;  // by the tip and the template's purchases so far
};

class NameAndLibraryTemplateRules final : public TemplateProtocols {
 public:
  Result<std::unique_ptr<TemplateProtocolSession>> begin(
      const chain::ChainState& chain, const config::Config& config, uint32_t height,
      const std::optional<std::string>& payout_address) const override {
    ORV_ASSIGN_OR_RETURN(std::unique_ptr<TemplateProtocolSession> inactive,
                         inactive_template_protocols().begin(chain, config, height, payout_address));
    return std::unique_ptr<TemplateProtocolSession>(
        new NameAndLibrarySession(chain, config, height, payout_address, std::move(inactive)));
  }
  Result<PoolTemplate> build_pool_template(const chain::ChainState& chain,
                                           const config::Config& config,
                                           const chain::Hash32& pool_id) const override {
    return inactive_template_protocols().build_pool_template(chain, config, pool_id);
  }
  Status precheck_pool_transaction(const chain::Transaction& tx, const chain::ChainState& chain,
                                   uint32_t height, const config::Config& config) const override {
    return inactive_template_protocols().precheck_pool_transaction(tx, chain, height, config);
  }
  std::optional<uint32_t> share_parent_height(const chain::Transaction& share) const override {
    return inactive_template_protocols().share_parent_height(share);
  }
  std::optional<chain::Hash32> share_pool_id(const chain::Transaction& share) const override {
    return inactive_template_protocols().share_pool_id(share);
  }
};

}  // namespace

std::shared_ptr<const TemplateProtocols> protocol_template_rules() {
  static const auto rules = std::make_shared<const NameAndLibraryTemplateRules>();
  return rules;
}

}  // namespace orv::mining
