/*
 * Adds the name rules on top of the inactive provider while a template is assembled. A session
 * hands shares, preparation and sale policy straight to an inner inactive session, but checks an
 * ordinary transaction with name markers first against the tip's index and the names the template
 * already took. New names are kept only once the inner session has admitted the transaction. The
 * session's begin must succeed before its other calls, because it creates that inner session. Pool
 * requests made outside a session go directly to the inactive provider.
 */
#include "mining/protocol_templates.h"

#include <string>
#include <unordered_set>
#include <utility>

#include "protocols/ons/ons.h"

namespace orv::mining {
namespace {

// The inactive provider judges everything but names: it is asked with names switched off,
// so it still refuses to assemble where another protocol without template rules is active.
config::Config without_names(const config::Config& config) {
  config::Config copy = config;
  copy.ons.enabled = false;
  return copy;
}

class NameSession final : public TemplateProtocolSession {
 public:
  NameSession(const chain::ChainState& chain, const config::Config& config, uint32_t height)
      : chain_(chain), config_(config), others_config_(without_names(config)), height_(height) {}

  Status begin(const std::optional<std::string>& payout_address) {
    // The inner session keeps a reference to the configuration it gets, so it is given this
    // object's own member and not a temporary. The session must stay at one address from here on,
    // which the heap allocation in ProtocolTemplates::begin provides.
    ORV_ASSIGN_OR_RETURN(others_, inactive_template_protocols().begin(chain_, others_config_,
                                                                      height_, payout_address));
    return {};
  }

  Status admit_share(const chain::Transaction& share, const chain::UtxoView& working) override {
    return others_->admit_share(share, working);
  }
  Status prepare_ordinary() override { return others_->prepare_ordinary(); }
  Status check_sale_policy(const chain::Transaction& tx) override {
    return others_->check_sale_policy(tx);
  }
  Status admit_ordinary(const chain::Transaction& tx, uint64_t fee,
                        const chain::UtxoView& working,
                        const std::function<Status()>& connect) override {
    // Validation works on a copy, so a transaction refused by any later step leaves names_ as it
    // was and its name stays free for another one in the same template.
    std::unordered_set<std::string> names = names_;
    if (!protocols::decode_ons_markers(tx.outputs, config_).empty()) {
      // Built on the first registration only: most templates carry none.
      if (!index_) {
        // A failed build returns with index_ still empty, so the next registration tries again.
        // Once built, the index stays at the tip; names taken by the template are tracked in
        // names_ instead.
        ORV_ASSIGN_OR_RETURN(protocols::OnsIndex index,
                             protocols::build_ons_index(config_, *chain_.blocks));
        index_ = std::move(index);
      }
      ORV_TRY(protocols::validate_ons_registration(tx, height_, *index_, names, config_));
    }
    // This runs connect, so it has to follow the name check: a refused name must not leave UTXO
    // changes staged.
    ORV_TRY(others_->admit_ordinary(tx, fee, working, connect));
    names_ = std::move(names);
    return {};
  }

 private:
  const chain::ChainState& chain_;
  const config::Config& config_;
  const config::Config others_config_;
  const uint32_t height_;
  std::unique_ptr<TemplateProtocolSession> others_;
  std::optional<protocols::OnsIndex> index_;
  std::unordered_set<std::string> names_;  // registered by the template so far
};

class ProtocolTemplates final : public TemplateProtocols {
 public:
  Result<std::unique_ptr<TemplateProtocolSession>> begin(
      const chain::ChainState& chain, const config::Config& config, uint32_t height,
      const std::optional<std::string>& payout_address) const override {
    auto session = std::make_unique<NameSession>(chain, config, height);
    ORV_TRY(session->begin(payout_address));
    return std::unique_ptr<TemplateProtocolSession>(std::move(session));
  }
  Result<PoolTemplate> build_pool_template(const chain::ChainState& chain,
                                           const config::Config& config,
                                           const chain::Hash32& pool_id) const override {
    return inactive().build_pool_template(chain, config, pool_id);
  }
  Status precheck_pool_transaction(const chain::Transaction& tx, const chain::ChainState& chain,
                                   uint32_t height, const config::Config& config) const override {
    return inactive().precheck_pool_transaction(tx, chain, height, config);
  }
  std::optional<uint32_t> share_parent_height(const chain::Transaction& share) const override {
    return inactive().share_parent_height(share);
  }
  std::optional<chain::Hash32> share_pool_id(const chain::Transaction& share) const override {
    return inactive().share_pool_id(share);
  }

 private:
  static const TemplateProtocols& inactive() { return inactive_template_protocols(); }
};

}  // namespace

std::shared_ptr<const TemplateProtocols> protocol_template_protocols() {
  static const auto protocols = std::make_shared<const ProtocolTemplates>();
  return protocols;
}

}  // namespace orv::mining
