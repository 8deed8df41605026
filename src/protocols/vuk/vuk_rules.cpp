/*
 * Applies the VUK effects of one transaction to a book: transfers first, then conversions, then
 * the ledger side of sale buys. The shorter validate_vuk_transaction reads the markers from the
 * outputs and hands them to the longer one, which checks heights, marker output values and
 * authorisation before it moves balances. Effects go straight into the book, so a later marker is
 * judged on the balances that earlier ones left. For sale buys this code moves units between
 * addresses; their price, buyer authorisation and remaining stock are judged in vuk_sale.cpp.
 */
#include "protocols/vuk/vuk_rules.h"

#include <fmt/format.h>

#include "protocols/auth/spends_from_address.h"
#include "protocols/vuk/sale_markers.h"

namespace orv::protocols {
namespace {

// amount plus a VUK fee, with the overflow text of the action.
Result<u128> debit_total(u128 amount, u128 fee, std::string_view fee_asset,
                         std::string_view overflow) {
  // A fee in another asset is no part of the VUK debit: amount 100 with fee 3 debits 103 when the
  // fee asset is VUK and 100 otherwise.
  if (fee_asset != "VUK") return amount;
  // The room left is compared before adding, because an unsigned sum would wrap silently; an
  // amount that exactly fills the range still passes.
  if (amount > ~static_cast<u128>(0) - fee) return Error(std::string(overflow));
  return amount + fee;
}

// Runs after the sender has been debited for the fee, so without a payout the fee has left the
// sender and no balance here receives it.
Status pay_fee(VukBook& book, u128 fee, std::string_view fee_asset,
               const std::optional<std::string>& payout) {
  if (fee_asset == "VUK" && payout && fee != 0) return book.credit(*payout, fee);
  return {};
}

// Adds to the running total that validate_vuk_transaction returns, which spans transfers and
// conversions alike. On overflow the total keeps its old value.
Status add_fee(u128& total, u128 fee, std::string_view fee_asset, std::string_view overflow) {
  if (fee_asset != "VUK") return {};
  if (total > ~static_cast<u128>(0) - fee) return Error(std::string(overflow));
  total += fee;
  return {};
}

// A lookup that fails and one that answers no give the same refusal text, so the cause of a failed
// lookup does not reach the caller.
Status require_authorised(const chain::Transaction& tx, const chain::UtxoView& utxos,
                          std::string_view from, const config::Config& config,
                          std::string_view refusal) {
  auto spends = spends_from_address_text(tx.inputs, utxos, from, config.network.address_prefix);
  if (!spends.ok() || !*spends) return Error(std::string(refusal));
  return {};
}

bool conversions_closed_on_mainnet(const config::Config& config, uint32_t height) {
  // Conversions end for good on the main network at this height, whatever the settings say.
  return config.network.name == "mainnet" && height >= kVukConversionsEndHeight;
}

}  // namespace

bool vuk_active_at(const config::Config& config, uint32_t height) {
  return config.vuk.enabled && config.features.vuk_native_coin_enabled &&
         height >= config.vuk.activation_height;
}

// With amount 100, a VUK fee of 2 and a payout, `from` loses 102, `to` gains 100 and the payout
// gains 2. The debit comes first, so a transfer to oneself is not funded by its own credit.
Status apply_vuk_transfer(VukBook& book, const VukTransferMarker& marker,
                          const std::optional<std::string>& payout) {
  ORV_ASSIGN_OR_RETURN(const u128 total, debit_total(marker.amount, marker.fee, marker.fee_asset,
                                                     "VUK fee overflow"));
  ORV_TRY(book.debit(marker.from, total));
  ORV_TRY(book.credit(marker.to, marker.amount));
  return pay_fee(book, marker.fee, marker.fee_asset, payout);
}

Status apply_vuk_conversion(VukBook& book, const VukConversionMarker& marker,
                            std::string_view protocol_address,
                            const std::optional<std::string>& payout) {
  // The total is worked out before the book is touched, so a fee overflow changes no balance.
  ORV_ASSIGN_OR_RETURN(const u128 total, debit_total(marker.amount, marker.fee, marker.fee_asset,
                                                     "VUK conversion fee overflow"));
  ORV_TRY(book.debit(marker.from, total));
  ORV_TRY(book.credit(protocol_address, marker.amount));
  return pay_fee(book, marker.fee, marker.fee_asset, payout);
}

Result<u128> validate_vuk_transaction(const chain::Transaction& tx, VukBook& book,
                                      const chain::UtxoView& utxos, uint32_t height,
                                      const config::Config& config,
                                      const std::optional<std::string>& payout) {
  return validate_vuk_transaction(
      tx, collect_vuk_transaction_markers(tx.outputs, config.network.address_prefix), book, utxos,
      height, config, payout);
}

Result<u128> validate_vuk_transaction(const chain::Transaction& tx,
                                      const VukTransactionMarkers& markers, VukBook& book,
                                      const chain::UtxoView& utxos, uint32_t height,
                                      const config::Config& config,
                                      const std::optional<std::string>& payout) {
  const std::vector<CollectedVukTransfer>& transfers = markers.transfers;
  const std::vector<CollectedVukConversion>& conversions = markers.conversions;
  const std::vector<VukSaleBuyMarker>& buys = markers.sale_buys;
  // A transaction without VUK markers passes with a zero fee at any height, so the activation
  // check below cannot refuse ordinary transactions.
  if (transfers.empty() && conversions.empty() && buys.empty()) return u128{0};
  if (!vuk_active_at(config, height)) {
    return Error(fmt::format("VUK activates at block #{}", config.vuk.activation_height));
  }
  u128 fees = 0;
  for (const CollectedVukTransfer& t : transfers) {
    if (t.output_value != config.vuk.marker_output_atoms) {
      return Error(fmt::format("VUK marker output must be exactly {} atom(s)",
                               config.vuk.marker_output_atoms));
    }
    // Authorisation is asked for each marker's own source, so transfers from two addresses need
    // inputs from both.
    ORV_TRY(require_authorised(tx, utxos, t.marker.from, config,
                               "VUK transfer is not authorized by a ORV input from the source address"));
    ORV_TRY(add_fee(fees, t.marker.fee, t.marker.fee_asset, "VUK fee overflow"));
    ORV_TRY(apply_vuk_transfer(book, t.marker, payout));
  }
  // The transfers are already in the book at this point, so a refusal here leaves them applied.
  if (!conversions.empty() && height < config.vuk.conversion_activation_height) {
    return Error(std::string(kVukConversionDisabled));
  }
  for (const CollectedVukConversion& c : conversions) {
    // Separate from the configured start height above: on mainnet a conversion at height 10719 can
    // still pass, while one at 10720 is refused.
    if (conversions_closed_on_mainnet(config, height)) {
      return Error(std::string(kVukConversionDisabled));
    }
    if (c.output_value != config.vuk.marker_output_atoms) {
      return Error(fmt::format("VUK conversion marker output must be exactly {} atom(s)",
                               config.vuk.marker_output_atoms));
    }
    ORV_TRY(require_authorised(
        tx, utxos, c.marker.from, config,
        "VUK conversion is not authorized by a ORV input from the source address"));
    ORV_TRY(add_fee(fees, c.marker.fee, c.marker.fee_asset, "VUK conversion fee overflow"));
    // The amount lands on the address that sale buys draw from, so a conversion adds to the
    // balance available to buys applied after it.
    ORV_TRY(apply_vuk_conversion(book, c.marker, config.vuk.protocol_address, payout));
  }
  if (!buys.empty()) {
    // The general VUK switches were tested at the top, so just the sale's own switch and height
    // remain.
    if (!config.vuk_swap.enabled || height < config.vuk_swap.activation_height) {
      return Error(
          fmt::format("VUK public sale activates at block #{}", config.vuk_swap.activation_height));
    }
    ORV_TRY(apply_vuk_sale_buys(book, buys, config));
  }
  // VUK fees of transfers and conversions only; sale buys add nothing to this total.
  return fees;
}

Status apply_vuk_sale_buys(VukBook& book, const std::vector<VukSaleBuyMarker>& buys,
                           const config::Config& config) {
  for (const VukSaleBuyMarker& buy : buys) {
    if (buy.output_value != config.vuk_swap.marker_output_atoms) {
      return Error(fmt::format("VUK sale marker output must be exactly {} atom(s)",
                               config.vuk_swap.marker_output_atoms));
    }
    // The debit precedes the credit, so a buyer gets no units unless the protocol address could be
    // debited for them.
    ORV_TRY(book.debit(config.vuk.protocol_address, buy.units));
    ORV_TRY(book.credit(buy.buyer, buy.units));
  }
  return {};
}

}  // namespace orv::protocols
