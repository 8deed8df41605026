/*
 * Builds the texts and transactions behind the second-asset windows from the strings typed into
 * them. Previews load the configuration and the chain, work on the next block's state and return
 * lines without sending anything. The sending functions load the configuration themselves and go
 * through send_through_frame, which hands the loaded chain and wallet to a build callback, so
 * amounts are parsed inside that callback. The thread bodies wrap these functions and turn a
 * Result into one message, with an error flattened to its full text. No state is kept here between
 * calls.
 */
#include "desktop/screens/vuk_workers.h"

#include <fmt/format.h>

#include "builders/vuk_builders.h"
#include "builders/vuk_views.h"
#include "chain/chain_state.h"
#include "config/config.h"
#include "desktop/base/formatters.h"
#include "desktop/data/node_config.h"
#include "desktop/wallet/send_worker.h"
#include "protocols/vuk/infusion.h"
#include "protocols/vuk/sale_markers.h"
#include "protocols/vuk/vuk_amounts.h"
#include "protocols/vuk/vuk_sale.h"
#include "records/amount.h"
#include "records/vuk_units.h"
#include "storage/load_chain.h"
#include "sync/tx/transaction_frame.h"
#include "util/text.h"

namespace orv::desktop {
namespace {

// One ORV is 100,000,000 atoms. The constant is u128 so that products with VUK units stay in
// 128-bit arithmetic, where the overflow checks below apply.
constexpr u128 kAtomsPerOrv = 100'000'000;

Result<config::Config> load_config(const NodeConfigSource& source) {
  return load_gui_node_config(source.config_path, source.installed_daemon_data_dir);
}

std::string vuk(u128 units) { return protocols::format_vuk_amount(units); }

// A window's transaction down the daemon's road. `outbox_pass_first`: the outbox's
// transactions that fell out of the mempool go back in before coins are chosen, so that this
// one never spends what they spend; nothing of that pass stops the transaction.
Result<GuiTxSubmitted> send_through_frame(const config::Config& config, std::string_view origin,
                                          bool outbox_pass_first, const sync::TransactionBuild& build) {
  // The guard comes before everything else: when it refuses, neither the outbox pass nor the build
  // callback runs.
  ORV_TRY(sync::guard_before_transaction(config));
  if (outbox_pass_first) (void)sync::reconcile_outbox_into_saved_chain(config);
  // The callback runs inside this call, so the lambdas below may capture their request and
  // configuration by reference.
  ORV_ASSIGN_OR_RETURN(const sync::SentTransaction sent, sync::run_transaction_frame(config, origin, build, {}));
  return gui_tx_submitted(sent);
}

// The build callbacks call this first, so a wallet without keys is reported before any complaint
// about the typed amounts.
Status need_local_key(const wallet::WalletFile& wallet) {
  if (wallet.keys.empty()) return Error("wallet has no local private key");
  return {};
}

template <typename T>
void send_outcome(Sender<WorkerOutcome<T>>& out, Result<T> result) {
  // Exactly one of the two branches sends, which gives the one message per worker that the windows
  // wait for.
  if (result.ok()) {
    out.send(std::move(result).value());
  } else {
    out.send(WorkerFailure{result.error().full_text()});
  }
}

// Appends the five infusion lines to the six common ones. An infusion must give every ORV atom the
// same whole number of VUK base units. With a supply of 1,000 atoms, 3,000 units pass and add 3
// units per atom, which is 300,000,000 units per ORV; 3,500 units are refused.
Result<std::vector<std::string>> infuse_lines(const protocols::InfusionState& state, u128 per_orv,
                                              const InfusionPreviewRequest& r, std::vector<std::string> lines) {
  ORV_ASSIGN_OR_RETURN(const u128 amount, protocols::parse_vuk_amount(r.amount));
  if (amount == 0) return Error("VUK infusion amount must be non-zero");
  const u128 supply = state.true_max_orv_atoms;
  // Must precede the division below, which would otherwise divide by zero.
  if (supply == 0) return Error("cannot infuse VUK after all ORV has been melted");
  // One base unit for every true ORV atom is the least exact step.
  lines.push_back(fmt::format("Minimum/current exact infusion step: {} VUK", vuk(supply)));
  const u128 quotient = amount / supply;
  // Integer division drops the remainder, so multiplying back gives the amount only when it is an
  // exact multiple: 3,500 / 1,000 is 3, and 3 * 1,000 is not 3,500. The product cannot exceed the
  // amount, so it needs no overflow check.
  if (quotient * supply != amount) {
    return Error(fmt::format(
        "amount must be a multiple of {} VUK so every current ORV atom receives an exact increment", vuk(supply)));
  }
  u128 delta = 0;
  // The quotient counts units per atom, and the display wants units per ORV. An increase that does
  // not fit in 128 bits ends the preview instead of showing a wrapped number.
  if (__builtin_mul_overflow(quotient, kAtomsPerOrv, &delta)) return Error("per-ORV delta overflow");
  lines.push_back(fmt::format("Infuse amount: {} VUK", vuk(amount)));
  lines.push_back(fmt::format("Per-ORV increase after confirmation: +{} VUK/ORV", vuk(delta)));
  u128 projected = 0;
  // The caller's current backing and the increase are both per ORV here, so they can be added
  // directly.
  if (__builtin_add_overflow(per_orv, delta, &projected)) return Error("per-ORV projection overflow");
  lines.push_back(fmt::format("Projected per-ORV backing: {} VUK/ORV", vuk(projected)));
  lines.push_back(
      "Native VUK Coin is debited from the signing ORV address and credited into the ORV/VUK infusion vault.");
  return lines;
}

// Appends the six melt lines to the common ones. Here the typed amount is ORV, not VUK, and the
// payout comes from the same quote_melt call that run_infuse_melt uses, so preview and transaction
// follow one calculation for the same chain.
Result<std::vector<std::string>> melt_lines(const config::Config& config, const chain::ChainState& chain,
                                            const protocols::InfusionState& state, const InfusionPreviewRequest& r,
                                            std::vector<std::string> lines) {
  ORV_ASSIGN_OR_RETURN(const uint64_t atoms, chain::parse_amount(r.amount));
  if (atoms == 0) return Error("ORV melt amount must be non-zero");
  ORV_ASSIGN_OR_RETURN(const u128 payout, builders::quote_melt(config, chain, atoms));
  // The full quoted payout is the guard unless the user typed a minimum other than zero. For a
  // quote of 50 VUK, an empty field or 0 gives a guard of 50, a typed 40 gives 40, and a typed 60
  // is refused.
  u128 guard = payout;
  if (!r.min_payout.empty()) {
    ORV_ASSIGN_OR_RETURN(const u128 minimum, protocols::parse_vuk_amount(r.min_payout));
    if (minimum != 0 && minimum > payout) {
      return Error(
          fmt::format("current payout {} VUK is below the minimum guard {} VUK", vuk(payout), vuk(minimum)));
    }
    if (minimum != 0) guard = minimum;
  }
  // Both projections stop at zero, because these unsigned subtractions would otherwise wrap to
  // huge numbers when the melt or its payout exceeds what the state holds.
  const uint64_t supply_after = state.true_max_orv_atoms > atoms ? state.true_max_orv_atoms - atoms : 0;
  const u128 active_after =
      state.active_infused_vuk_units > payout ? state.active_infused_vuk_units - payout : u128{0};
  lines.push_back(fmt::format("Melt amount: {} ORV", chain::format_orv_amount(atoms)));
  lines.push_back(fmt::format("Expected native VUK payout: {} VUK", vuk(payout)));
  lines.push_back(fmt::format("Minimum VUK guard used by transaction: {} VUK", vuk(guard)));
  lines.push_back(fmt::format("Projected true max ORV supply: {} ORV", chain::format_orv_amount(supply_after)));
  lines.push_back(fmt::format("Projected active VUK inside ORV: {} VUK", vuk(active_after)));
  lines.push_back(
      "The melted ORV is removed from true max ORV supply; native VUK Coin is credited to the same ORV address "
      "after confirmation.");
  return lines;
}

}  // namespace

// ---- Infusion and melt ------------------------------------------------------------------

Result<std::vector<std::string>> infusion_preview_lines(const config::Config& config, const chain::ChainState& chain,
                                                        const InfusionPreviewRequest& r) {
  // Activation is judged for the block that could include the transaction, one above the tip, not
  // for the tip itself.
  const uint32_t next = chain::chain_next_height(chain);
  if (!protocols::is_vuk_infusion_active(config, next)) {
    // Affects only the wording of the refusal. Outside mainnet it names the largest 32-bit height.
    const uint32_t activation = config.network.name == "mainnet" ? protocols::kInfusionBootstrapHeight : 4294967295u;
    return Error(
        fmt::format("ORV/VUK infusion activates at block #{}; local next block would be #{}", activation, next));
  }
  // The backing and supply shown are those of the next block, the same height the activation check
  // used.
  ORV_ASSIGN_OR_RETURN(const protocols::InfusionState state, builders::next_block_infusion_state(config, chain));
  ORV_ASSIGN_OR_RETURN(const uint64_t fee, chain::parse_amount(r.fee));
  // Checked before the supply is formatted as an ORV amount below and before the melt branch
  // stores its difference in 64 bits.
  if (state.true_max_orv_atoms > chain::kMaxMoney) return Error("amount exceeds MAX_MONEY");
  u128 per_orv = 0;
  // The state keeps the backing per atom. 3 units per atom become 300,000,000 units per ORV.
  if (__builtin_mul_overflow(state.units_per_orv_atom, kAtomsPerOrv, &per_orv)) {
    return Error("per-ORV display overflow");
  }
  std::vector<std::string> lines = {
      fmt::format("Activation: #{} | local next spend height: #{}", protocols::kInfusionBootstrapHeight, next),
      fmt::format("Active VUK inside ORV: {} VUK", vuk(state.active_infused_vuk_units)),
      fmt::format("Lifetime infused VUK: {} VUK", vuk(state.lifetime_infused_vuk_units)),
      fmt::format("True max ORV supply: {} ORV", chain::format_orv_amount(state.true_max_orv_atoms)),
      fmt::format("Current per-ORV backing: {} VUK/ORV", vuk(per_orv)),
      fmt::format("Extra ORV miner fee: {} ORV", chain::format_orv_amount(fee)),
  };
  // Both branches take over the six lines built so far. A refusal in either one discards them, and
  // the caller gets the error alone.
  if (r.melt) return melt_lines(config, chain, state, r, std::move(lines));
  return infuse_lines(state, per_orv, r, std::move(lines));
}

InfusionPreview compute_infusion_preview(const InfusionPreviewRequest& request) {
  // The ORV_ macros return early from the function they stand in. The lambda gives them a Result
  // to return, so every failure is collected in one place and still leaves with the request's key.
  Result<std::vector<std::string>> lines = [&]() -> Result<std::vector<std::string>> {
    ORV_ASSIGN_OR_RETURN(const config::Config config, load_config(request.source));
    ORV_ASSIGN_OR_RETURN(const chain::ChainState chain, storage::load_chain(config));
    return infusion_preview_lines(config, chain, request);
  }();
  // The key goes back unchanged, so the receiver can tell which inputs an answer belongs to. The
  // empty failure is only a placeholder that both branches below replace.
  InfusionPreview preview{request.key, WorkerFailure{}};
  if (lines.ok()) {
    preview.lines = std::move(lines).value();
  } else {
    preview.lines = WorkerFailure{lines.error().full_text()};
  }
  return preview;
}

void run_infusion_preview_worker(Sender<InfusionPreview> out, InfusionPreviewRequest request) {
  out.send(compute_infusion_preview(request));
}

// Sends an infusion or a melt, depending on r.melt, which also picks the outbox origin. The typed
// texts are parsed afresh and the melt is quoted against the chain the frame loaded, so nothing
// from an earlier preview is reused.
Result<GuiTxSubmitted> run_infuse_melt(const InfuseMeltRequest& r) {
  ORV_ASSIGN_OR_RETURN(const config::Config config, load_config(r.source));
  return send_through_frame(
      config, r.melt ? kMeltOrigin : kInfuseOrigin, true,
      [&](const chain::ChainState& chain, const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
        ORV_TRY(need_local_key(wallet));
        if (!r.melt) {
          // For an infusion the amount is VUK, read in 128 bits; the melt branch below reads the
          // same field as ORV atoms. The fee is ORV in both.
          ORV_ASSIGN_OR_RETURN(const u128 units, protocols::parse_vuk_amount(r.amount));
          ORV_ASSIGN_OR_RETURN(const uint64_t fee, chain::parse_amount(r.fee));
          return builders::build_vuk_infusion_transaction(wallet, chain, config, units, fee);
        }
        ORV_ASSIGN_OR_RETURN(const uint64_t atoms, chain::parse_amount(r.amount));
        // Quoted for the block that judges the melt: at the bootstrap's edge the tip alone
        // reads no backing, and the melt would go out with a minimum of nothing.
        ORV_ASSIGN_OR_RETURN(const u128 expected, builders::quote_melt(config, chain, atoms));
        // The same choice of guard as in melt_lines: empty or zero means the full quote. A typed
        // minimum is handed to the builder as it stands, without being compared with the quote
        // here.
        u128 minimum = expected;
        if (!r.min_payout.empty()) {
          ORV_ASSIGN_OR_RETURN(const u128 typed, protocols::parse_vuk_amount(r.min_payout));
          if (typed != 0) minimum = typed;
        }
        ORV_ASSIGN_OR_RETURN(const uint64_t fee, chain::parse_amount(r.fee));
        return builders::build_melt_transaction(wallet, chain, config, atoms, fee, minimum);
      });
}

void run_infuse_melt_worker(Sender<WorkerOutcome<GuiTxSubmitted>> out, InfuseMeltRequest request) {
  send_outcome(out, run_infuse_melt(request));
}

// ---- Conversion to the token --------------------------------------------------------------

Result<GuiTxSubmitted> run_vuk_conversion(const ConversionRequest& r) {
  // Loaded before the frame starts, so a configuration that cannot be read fails before the outbox
  // is touched.
  ORV_ASSIGN_OR_RETURN(const config::Config config, load_config(r.source));
  return send_through_frame(
      config, kGuiTransactionOrigin, true,
      [&](const chain::ChainState& chain, const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
        ORV_TRY(need_local_key(wallet));
        // The fee may be in either asset, so parsing it needs the asset's name as well as the
        // number. The result has an ORV part and a VUK part, and both go to the builder together
        // with the name.
        ORV_ASSIGN_OR_RETURN(const builders::FeeInAsset fee, builders::parse_fee_in_asset(r.fee_asset, r.fee));
        ORV_ASSIGN_OR_RETURN(const u128 amount, protocols::parse_vuk_amount(r.amount));
        return builders::build_vuk_token_conversion_transaction(wallet, chain, config, r.matrix_address, amount,
                                                                fee.orv, fee.vuk, r.fee_asset);
      });
}

void run_vuk_conversion_worker(Sender<WorkerOutcome<GuiTxSubmitted>> out, ConversionRequest request) {
  send_outcome(out, run_vuk_conversion(request));
}

// ---- The public sale --------------------------------------------------------------------

std::string sale_price_text(uint64_t atoms) {
  // Keeps values above kMaxMoney away from the amount formatter. Such a value is shown as its bare
  // atom count, with no decimal point.
  return atoms > chain::kMaxMoney ? std::to_string(atoms) : chain::format_orv_amount(atoms);
}

std::vector<VukSaleListingRow> vuk_sale_listing_rows(const std::vector<protocols::VukSaleListing>& listings) {
  std::vector<VukSaleListingRow> rows;
  rows.reserve(listings.size());
  for (const protocols::VukSaleListing& l : listings) {
    // The values fill VukSaleListingRow by position, so their order must follow the struct's
    // fields. Four of them are strings, and swapping two of those would still compile.
    rows.push_back({l.listing_id, l.remaining_units, sale_price_text(l.price_atoms_per_vuk), vuk(l.total_units),
                    vuk(l.sold_units), vuk(l.remaining_units)});
  }
  return rows;
}

Result<std::string> sale_total_text(const config::Config& config) {
  // The configuration stores the total as text in base units, so it can fail to parse. Grouping
  // applies to whole VUK only: 85,000,000 times kVukUnitsPerVuk reads "85,000,000", while one unit
  // more goes through vuk() to keep its decimals.
  ORV_ASSIGN_OR_RETURN(const u128 units, protocols::parse_vuk_units(config.vuk_swap.sale_total_units));
  if (units % protocols::kVukUnitsPerVuk != 0) return vuk(units);
  return format_u128_grouped(units / protocols::kVukUnitsPerVuk);
}

Result<SaleListings> load_vuk_sale_listings(const NodeConfigSource& source) {
  ORV_ASSIGN_OR_RETURN(const config::Config config, load_config(source));
  ORV_ASSIGN_OR_RETURN(const chain::ChainState chain, storage::load_chain(config));
  // The same view as the daemon's listing command: the next block's capacities, less what
  // the chain and the mempool's valid purchases have sold.
  ORV_ASSIGN_OR_RETURN(const std::vector<protocols::VukSaleListing> listings,
                       builders::vuk_sale_overview(chain, config));
  // A sale total that cannot be parsed fails the whole answer, rows included.
  ORV_ASSIGN_OR_RETURN(std::string total, sale_total_text(config));
  return SaleListings{vuk_sale_listing_rows(listings), std::move(total)};
}

void run_vuk_sale_listing_worker(Sender<WorkerOutcome<SaleListings>> out, NodeConfigSource source) {
  send_outcome(out, load_vuk_sale_listings(source));
}

// Unlike the other two transactions, a purchase passes false for the outbox pass, so the frame
// starts straight after the guard.
Result<GuiTxSubmitted> run_buy_vuk_listing(const VukSaleBuyRequest& r) {
  ORV_ASSIGN_OR_RETURN(const config::Config config, load_config(r.source));
  return send_through_frame(
      config, kBuyVukOrigin, false,
      [&](const chain::ChainState& chain, const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
        ORV_TRY(need_local_key(wallet));
        // The three fields are trimmed again here, so the function does not depend on its caller
        // having done so. The first that fails to parse ends the build.
        ORV_ASSIGN_OR_RETURN(const uint32_t listing_id, parse_u32(trim_white_space(r.listing_id)));
        ORV_ASSIGN_OR_RETURN(const u128 units, protocols::parse_vuk_amount(trim_white_space(r.amount)));
        ORV_ASSIGN_OR_RETURN(const uint64_t fee, chain::parse_amount(trim_white_space(r.fee)));
        return builders::build_vuk_sale_buy_transaction(wallet, chain, config, listing_id, units, fee);
      });
}

void run_buy_vuk_listing_worker(Sender<WorkerOutcome<GuiTxSubmitted>> out, VukSaleBuyRequest request) {
  send_outcome(out, run_buy_vuk_listing(request));
}

// The result is never empty: a failure takes the place of the price as a single line. The amount
// is checked before the configuration, so a mistyped number is reported even when the
// configuration could not be loaded.
std::vector<std::string> vuk_sale_buy_preview_lines(const Result<config::Config>& config, uint32_t listing_id,
                                                    std::string_view amount) {
  Result<u128> units = protocols::parse_vuk_amount(trim_white_space(amount));
  if (!units.ok()) return {fmt::format("Invalid VUK amount: {}", units.error().full_text())};
  if (!config.ok()) return {fmt::format("Preview unavailable: {}", config.error().full_text())};
  // Both results were checked above, which the two dereferences rely on.
  Result<uint64_t> price = protocols::vuk_sale_price(*config, listing_id, *units);
  if (!price.ok()) return {fmt::format("Preview unavailable: {}", price.error().full_text())};
  std::vector<std::string> lines = {fmt::format("Base price: {} ORV", sale_price_text(*price))};
  // The split is the sale's only when its fee is the 10 bps the rules know.
  if (config->vuk_swap.protocol_fee_bps == 10) {
    // One computed half is printed for both recipients. With any other configured fee the preview
    // consists of the base price line alone.
    const std::string half = sale_price_text(protocols::vuk_sale_fee_half(*price));
    lines.push_back(fmt::format("0.1% fee split: {} ORV to VUK protocol + {} ORV to miner fee", half, half));
  }
  return lines;
}

}  // namespace orv::desktop
