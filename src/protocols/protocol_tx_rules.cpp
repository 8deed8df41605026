/*
 * Supplies the fallback used for admission when the process environment holds no rules provider.
 * Each check scans the output scripts for a protocol's tags, works out from the config whether
 * that protocol is active at the given height, and hands both answers to one helper that passes or
 * refuses. Nothing is judged against chain state, UTXOs or mempool, so those parameters stay
 * unnamed. The provider has no state of its own, which lets one shared instance serve all callers.
 */
#include "protocols/protocol_tx_rules.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include <fmt/format.h>

#include "util/environment.h"

namespace orv::protocols {
namespace {

// The activation block itself counts: activation at 100 gives false at 99 and true at 100. The
// separate test for the unscheduled value keeps a protocol off even at a height equal to that
// value.
bool active_at(bool enabled, uint32_t activation_height, uint32_t height) {
  return enabled && activation_height != config::kUnscheduledHeight && height >= activation_height;
}

// True when an output script starts with one of the tags and "|".
bool has_tagged_output(const chain::Transaction& tx, std::initializer_list<std::string_view> tags) {
  for (const chain::TxOut& output : tx.outputs) {
    const chain::Bytes& s = output.script_pubkey;
    for (std::string_view tag : tags) {
      // The strict size test comes first because it guarantees that the byte at index tag.size()
      // exists: a script of just "ONS1" does not match, while "ONS1|" does. Requiring the
      // separator also keeps "VUK1" from matching a longer tag such as "VUK10|".
      if (s.size() > tag.size() && std::memcmp(s.data(), tag.data(), tag.size()) == 0 &&
          s[tag.size()] == '|') {
        return true;
      }
    }
  }
  return false;
}

Status refuse_if_active(std::string_view protocol, bool carries_markers, bool active,
                        uint32_t height) {
  if (!carries_markers || !active) return {};
  return Error(fmt::format("{} is active at block #{} but its transaction rules are not installed",
                           protocol, height));
}

class DefaultTransactionRules final : public TransactionProtocolRules {
 public:
  Result<std::shared_ptr<const PoolRegistry>> pool_registry_at_height(
      const config::Config&, const std::vector<chain::Block>&) const override {
    // Built on the first call and shared by later ones; the pointee is const, so no caller can add
    // a pool to it.
    static const auto empty = std::make_shared<const PoolRegistry>();
    return empty;
  }
  Status validate_pool_transaction(PoolShareContext&, const chain::Transaction& tx,
                                   const std::vector<chain::Block>&, const chain::UtxoSet&,
                                   uint32_t h, uint64_t, const config::Config& c) const override {
    // Shares are recognised by a test of their own, beside the four action tags. The share context
    // is left untouched, so no share is recorded here.
    const bool pool_tx =
        chain::is_pool_share_transaction(tx) ||
        has_tagged_output(tx, {"POOLCREATE1", "POOLTOPUP1", "POOLCOMMISSION1", "POOLRENAME1"});
    return refuse_if_active("Pools", pool_tx,
                            active_at(c.pools.enabled, c.pools.activation_height, h), h);
  }
  Result<u128> check_vuk_transaction(const chain::Transaction& tx, const chain::ChainState&,
                                     uint32_t h, const config::Config& c) const override {
    ORV_TRY(refuse_if_active("VUK", has_tagged_output(tx, {"VUK1"}),
                             active_at(c.vuk.enabled, c.vuk.activation_height, h), h));
    return u128{0};
  }
  Status check_infusion_transaction(const chain::Transaction& tx, const chain::ChainState&,
                                    uint32_t h, const config::Config& c) const override {
    // Infusion has its own tag but follows the VUK switch and activation height here.
    return refuse_if_active("VUK infusion", has_tagged_output(tx, {"RIDIZA1"}),
                            active_at(c.vuk.enabled, c.vuk.activation_height, h), h);
  }
  Result<uint64_t> check_vuk_sale_buy(const chain::Transaction& tx, const chain::ChainState&,
                                      uint32_t h, const config::Config& c) const override {
    ORV_TRY(refuse_if_active("VUK sale", has_tagged_output(tx, {"VUKSWAP1"}),
                             active_at(c.vuk_swap.enabled, c.vuk_swap.activation_height, h), h));
    return uint64_t{0};
  }
  Status check_ons_transaction(const chain::Transaction& tx, const chain::ChainState&,
                               uint32_t h, const config::Config& c) const override {
    return refuse_if_active("ONS", has_tagged_output(tx, {"ONS1"}),
                            active_at(c.ons.enabled, c.ons.activation_height, h), h);
  }
  Status check_library_transaction(const chain::Transaction& tx, const chain::ChainState&,
                                   const chain::UtxoSet&, uint32_t h,
                                   const config::Config& c) const override {
    return refuse_if_active("Library", has_tagged_output(tx, {"LIB1"}),
                            active_at(c.library.enabled, c.library.activation_height, h), h);
  }
  Status check_governance_transaction(const chain::Transaction& tx,
                                      const chain::ChainState&, const chain::UtxoSet&,
                                      uint32_t h, const config::Config& c) const override {
    return refuse_if_active("Verified governance", has_tagged_output(tx, {"VGOV1"}),
                            active_at(c.verified_governance.enabled,
                                      c.verified_governance.activation_height, h),
                            h);
  }
};

// The static pointer holds a reference for the rest of the process, which is why
// default_transaction_protocol_rules can hand out a plain reference.
std::shared_ptr<const TransactionProtocolRules> default_shared() {
  static const auto rules = std::make_shared<const DefaultTransactionRules>();
  return rules;
}

}  // namespace

const TransactionProtocolRules& default_transaction_protocol_rules() { return *default_shared(); }

std::shared_ptr<const TransactionProtocolRules> installed_transaction_protocol_rules() {
  // The local pointer keeps the environment alive while its member is tested and copied; the
  // returned pointer then shares ownership of the provider itself.
  const std::shared_ptr<const Environment> env = environment();
  return env->transaction_rules ? env->transaction_rules : default_shared();
}

}  // namespace orv::protocols
