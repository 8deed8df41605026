/*
 * Answers what must be known before a VUK transaction is built: what an address can still spend,
 * which wallet address can carry an action, what the sale lists and what a purchase owes. Every
 * query starts from the protocol state at the chain tip, and waiting transactions are layered over
 * it rather than written into it. The source search joins that VUK view with ordinary coin
 * selection, because one address has to satisfy both.
 */
#include "builders/vuk_views.h"

#include <memory>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk/vuk_pending.h"
#include "wallet/coin_selection.h"

namespace orv::builders {
namespace {

// A chain without a mempool counts as one with no waiting transactions, so callers need no null
// check. The span only views the chain's own list and must not outlive it.
std::span<const chain::Transaction> mempool_of(const chain::ChainState& chain) {
  if (!chain.mempool) return {};
  return *chain.mempool;
}

}  // namespace

Result<u128> vuk_balance_with_mempool(const chain::ChainState& chain,
                                      const config::Config& config, std::string_view address) {
  ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const protocols::ProtocolState> tip,
                       protocols::tip_protocol_state(chain, config));
  return protocols::vuk_balance_with_mempool_from(config, tip->vuk, chain.blocks->size(),
                                                  mempool_of(chain), address);
}

Result<VukSourceSelection> select_vuk_source_address(const wallet::WalletFile& wallet,
                                                     const chain::ChainState& chain,
                                                     const config::Config& config,
                                                     u128 vuk_needed, uint64_t orv_needed) {
  // Declared before the balances built from it, so that the state is destroyed after them. Both
  // sit outside the loop and serve every key.
  std::shared_ptr<const protocols::ProtocolState> tip;
  std::optional<protocols::PendingVukBalances> pending;  // built once, at the first key
  std::optional<std::string> short_of_orv;
  for (const wallet::WalletKey* key : wallet::ordered_wallet_keys(wallet)) {
    ORV_ASSIGN_OR_RETURN(const chain::Address address, chain::parse_address(key->address));
    // A key of another network ends the whole search; it is not skipped.
    if (address.hrp != config.network.address_prefix) return Error("address prefix mismatch");
    const std::string text = chain::address_to_string(address);
    if (!pending) {
      ORV_ASSIGN_OR_RETURN(tip, protocols::tip_protocol_state(chain, config));
      pending.emplace(config, tip->vuk, chain.blocks->size(), mempool_of(chain));
    }
    // A balance equal to the need is enough, and a need of zero lets every address through to the
    // coin check.
    if (pending->balance(text) < vuk_needed) continue;
    // The script limits selection to coins of this one address. A failed selection is not returned
    // to the caller: the loop moves on to the next key.
    auto coins = wallet::select_spendable_coins(wallet.keys, chain,
                                                config.consensus.coinbase_maturity, orv_needed,
                                                wallet::p2pkh_script_for_key(address));
    if (coins.ok()) {
      return VukSourceSelection{address, text, std::move(coins->coins), coins->total};
    }
    // Only the first such address is kept. If A and B both hold enough VUK but lack ORV, the error
    // names A; if a later key C has both, C is returned and this note is dropped.
    if (!short_of_orv) short_of_orv = text;
  }
  if (short_of_orv) {
    return Error(fmt::format(
        "VUK balance exists at {}, but that same source address has no spendable ORV dust for "
        "the on-chain marker/authorization; send a tiny ORV amount to {} and retry",
        *short_of_orv, *short_of_orv));
  }
  return Error("insufficient VUK balance on any local wallet address");
}

Result<std::vector<protocols::VukSaleListing>> vuk_sale_overview(const chain::ChainState& chain,
                                                                 const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const protocols::ProtocolState> tip,
                       protocols::tip_protocol_state(chain, config));
  const protocols::VukSaleState sold =
      protocols::pending_vuk_sale_state(tip->vuk.sale, chain, config, std::nullopt);
  // Listed for the next height because a purchase made now can enter the next block at the
  // earliest.
  return protocols::vuk_sale_listings(config, sold, chain::chain_next_height(chain));
}

Result<uint64_t> check_vuk_sale_purchase(const chain::Transaction& tx,
                                         const chain::ChainState& chain,
                                         const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const protocols::ProtocolState> tip,
                       protocols::tip_protocol_state(chain, config));
  // Passes the sale figures of the tip as they are, unlike vuk_sale_overview, which first folds in
  // the pending purchases. The chain goes along as a separate argument.
  return protocols::check_vuk_sale_buy_against(tx, tip->vuk.sale, chain,
                                               chain::chain_next_height(chain), config);
}

}  // namespace orv::builders
