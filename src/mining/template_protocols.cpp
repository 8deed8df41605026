/*
 * Answers for the on-chain protocols when no provider with their rules is installed, and decides
 * when a protocol counts as active. The inactive session refuses every pool share and fails
 * prepare_ordinary if some protocol is active at the height; otherwise ordinary transactions only
 * go through connect. The provider is one shared object without state, which
 * installed_template_protocols falls back to when the environment has none. Other providers can
 * delegate to it and name the rules they carry when asking for the first protocol that lacks them.
 */
#include "mining/template_protocols.h"

#include <fmt/format.h>

#include <string_view>

#include "util/environment.h"

namespace orv::mining {
namespace {

class InactiveSession final : public TemplateProtocolSession {
 public:
  // The configuration is held by reference, so the caller must keep it alive as long as the
  // session.
  InactiveSession(const config::Config& config, uint32_t height)
      : config_(config), height_(height) {}

  Status admit_share(const chain::Transaction&, const chain::UtxoView&) override {
    if (protocol_active_at(config_.pools.enabled, config_.pools.activation_height, height_)) {
      return Error(fmt::format("Pools is active at block #{} but its template rules are not installed",
                               height_));
    }
    return Error("pooled mining is not active");
  }
  Status prepare_ordinary() override {
    // The empty braces say that no template rules are carried, so one active protocol is enough to
    // fail the assembly.
    if (auto active = first_active_protocol_without_template_rules(config_, height_, {})) {
      return Error(fmt::format("{} is active at block #{} but its template rules are not installed",
                               *active, height_));
    }
    return {};
  }
  Status check_sale_policy(const chain::Transaction&) override { return {}; }
  Status admit_ordinary(const chain::Transaction&, uint64_t, const chain::UtxoView&,
                        const std::function<Status()>& connect) override {
    // No protocol check is needed here, because prepare_ordinary has already failed at heights
    // where one is active. What connect returns decides the transaction.
    return connect();
  }

 private:
  const config::Config& config_;
  uint32_t height_;
};

class InactiveTemplateProtocols final : public TemplateProtocols {
 public:
  Result<std::unique_ptr<TemplateProtocolSession>> begin(
      const chain::ChainState&, const config::Config& config, uint32_t height,
      const std::optional<std::string>&) const override {
    return std::unique_ptr<TemplateProtocolSession>(new InactiveSession(config, height));
  }
  Result<PoolTemplate> build_pool_template(const chain::ChainState& chain,
                                           const config::Config&,
                                           const chain::Hash32&) const override {
    return Error(fmt::format("Pools is active at block #{} but its template rules are not installed",
                             chain::chain_next_height(chain)));
  }
  Status precheck_pool_transaction(const chain::Transaction&, const chain::ChainState&,
                                   uint32_t height, const config::Config& config) const override {
    if (!config.features.pooled_mining_enabled || !config.pools.enabled) {
      return Error("pooled mining is disabled on this network");
    }
    // With activation at 200, height 150 gets the "activates at block #200" error, while height
    // 200 already falls through to the error below.
    if (height < config.pools.activation_height) {
      return Error(fmt::format("pooled mining activates at block #{}", config.pools.activation_height));
    }
    return Error(fmt::format("Pools is active at block #{} but its pool rules are not installed",
                             height));
  }
  std::optional<uint32_t> share_parent_height(const chain::Transaction&) const override {
    return std::nullopt;
  }
  std::optional<chain::Hash32> share_pool_id(const chain::Transaction&) const override {
    return std::nullopt;
  }
};

std::shared_ptr<const TemplateProtocols> inactive_shared() {
  static const auto protocols = std::make_shared<const InactiveTemplateProtocols>();
  return protocols;
}

}  // namespace

bool protocol_active_at(bool enabled, uint32_t activation_height, uint32_t height) {
  // The activation block itself counts: with activation at 100, height 99 is inactive and 100 is
  // active. The unscheduled marker is tested apart, so that reaching its number never switches a
  // protocol on.
  return enabled && activation_height != config::kUnscheduledHeight && height >= activation_height;
}

std::optional<std::string_view> first_active_protocol_without_template_rules(
    const config::Config& c, uint32_t h, const TemplateRulesCarried& carried) {
  // One flag stands for names, the VUK sale and the Library. If ONS starts at 50 and Pools at 80,
  // height 90 gives "ONS" with nothing carried and "Pools" once this flag is set.
  const bool names = carried.names_sale_and_library;
  if (!names && protocol_active_at(c.ons.enabled, c.ons.activation_height, h)) return "ONS";
  if (!carried.vuk && protocol_active_at(c.vuk.enabled, c.vuk.activation_height, h)) return "VUK";
  if (!names && protocol_active_at(c.vuk_swap.enabled, c.vuk_swap.activation_height, h)) {
    return "VUK sale";
  }
  if (!carried.pools && protocol_active_at(c.pools.enabled, c.pools.activation_height, h)) {
    return "Pools";
  }
  if (!names && protocol_active_at(c.library.enabled, c.library.activation_height, h)) {
    return "Library";
  }
  if (!carried.governance && protocol_active_at(c.verified_governance.enabled,
                                                c.verified_governance.activation_height, h)) {
    return "Verified governance";
  }
  return std::nullopt;
}

const TemplateProtocols& inactive_template_protocols() { return *inactive_shared(); }

std::shared_ptr<const TemplateProtocols> installed_template_protocols() {
  const std::shared_ptr<const Environment> env = environment();
  // The returned pointer shares ownership, so an assembly keeps its provider even if the
  // environment is replaced meanwhile.
  return env->template_protocols ? env->template_protocols : inactive_shared();
}

}  // namespace orv::mining
