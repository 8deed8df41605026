#include "mining/protocol_template_rules.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "protocols/governance/governance_markers.h"
#include "protocols/governance/governance_rules.h"
#include "protocols/library/library_state.h"
#include "protocols/ons/ons.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk/vuk_markers.h"
#include "records/hashing.h"
#include "util/clock.h"

namespace orv::mining {
namespace {

class NameAndLibrarySession final : public TemplateProtocolSession {
 public:
  NameAndLibrarySession(const chain::ChainState& chain, const config::Config& config,
                        uint32_t height, std::unique_ptr<TemplateProtocolSession> inactive)
      : chain_(chain), config_(config), height_(height), inactive_(std::move(inactive)) {}

  Status admit_share(const chain::Transaction& share, const chain::UtxoView& working) override {
    return inactive_->admit_share(share, working);
  }

  Status prepare_ordinary() override {
    auto active = first_active_protocol_without_template_rules(config_, height_, true);
    // Governance has its rules here.
    if (active && *active == "Verified governance") active.reset();
    if (active) {
      return Error(fmt::format("{} is active at block #{} but its template rules are not installed",
                               *active, height_));
    }
    ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const protocols::ProtocolState> state,
                         protocols::tip_protocol_state(chain_, config_));
    // With the name service off every registration is refused before the index is read.
    if (config_.ons.enabled) names_ = state->ons;
    library_ = state->library.state();
    governance_ = state->governance;
    ORV_ASSIGN_OR_RETURN(spendable_, protocols::governance_spendable_vuk(*state, height_, config_));
    pools_ = protocols::governance_pool_lookup(*state);
    vuk_step_ = protocols::governance_vuk_step(*state, nullptr);
    return {};
  }

  Status check_sale_policy(const chain::Transaction&) override { return {}; }

  Status admit_ordinary(const chain::Transaction& tx, uint64_t, const chain::UtxoView& working,
                        const std::function<Status()>& connect) override {
    std::unordered_set<std::string> claimed = claimed_;
    ORV_TRY(protocols::validate_ons_registration(tx, height_, names_, claimed, config_));
    ORV_TRY(protocols::validate_library_transaction(tx, library_, working, height_, config_));
    // Governance actions are judged after the VUK effects of the template's earlier
    // transactions, as the block rule judges them; copies are kept only when the whole
    // transaction passes.
    std::optional<protocols::GovernanceState> governance;
    std::optional<protocols::VukLedger> spendable;
    if (protocols::has_governance_marker(tx.outputs, config_) ||
        protocols::has_vuk_marker(tx.outputs, config_.network.address_prefix)) {
      governance = governance_;
      spendable = spendable_;
      ORV_TRY(vuk_step_(tx, *spendable, working, height_));
      ORV_TRY(protocols::validate_governance_transaction(tx, *governance, *spendable, working,
                                                         pools_, height_, config_));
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
    if (governance) {
      governance_ = std::move(*governance);
      spendable_ = std::move(*spendable);
    }
    return {};
  }

 private:
  const chain::ChainState& chain_;
  const config::Config& config_;
  uint32_t height_;
  std::unique_ptr<TemplateProtocolSession> inactive_;
  protocols::OnsIndex names_;
  std::unordered_set<std::string> claimed_;  // names taken by the template so far
  protocols::LibraryState library_;
  protocols::GovernanceState governance_;
  protocols::VukLedger spendable_;
  protocols::GovernancePoolLookup pools_;
  protocols::GovernanceVukStep vuk_step_;
};

class NameAndLibraryTemplateRules final : public TemplateProtocols {
 public:
  Result<std::unique_ptr<TemplateProtocolSession>> begin(
      const chain::ChainState& chain, const config::Config& config, uint32_t height,
      const std::optional<std::string>& payout_address) const override {
    ORV_ASSIGN_OR_RETURN(std::unique_ptr<TemplateProtocolSession> inactive,
                         inactive_template_protocols().begin(chain, config, height, payout_address));
    return std::unique_ptr<TemplateProtocolSession>(
        new NameAndLibrarySession(chain, config, height, std::move(inactive)));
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
