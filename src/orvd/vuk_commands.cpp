/*
 * Carries out the operator commands for VUK and for payments to several recipients: transfers,
 * sale purchases, melting, infusion and token conversion, plus three read-only reports. The
 * sending commands share one shape: a callback parses the texts and builds the transaction inside
 * run_transaction_frame, stores the parsed values in variables of the enclosing function, and the
 * report is made from those once the frame has succeeded. A parse error therefore surfaces from
 * within the frame, before anything is sent. The reports load the chain from storage, ask the
 * protocol views for figures and print them without changing anything.
 */
#include "orvd/vuk_commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "builders/vuk_builders.h"
#include "builders/vuk_views.h"
#include "chain/chain_state.h"
#include "config/config.h"
#include "orvd/json_output.h"
#include "orvd/tx_commands.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk/infusion.h"
#include "protocols/vuk/sale_markers.h"
#include "protocols/vuk/vuk_amounts.h"
#include "protocols/vuk/vuk_sale.h"
#include "records/address.h"
#include "records/amount.h"
#include "records/markers.h"
#include "storage/load_chain.h"
#include "util/text.h"
#include "wallet/coin_selection.h"
#include "wallet/wallet_file.h"

namespace orv::orvd {
namespace {

using nlohmann::json;

// Each tag is passed to the frame as the origin of its command's delivery. The last two belong to
// one command, run_send_multi, which picks by asset.
constexpr std::string_view kSendVukOriginTag = "cli-send-vuk";
constexpr std::string_view kBuyVukOriginTag = "cli-buy-vuk";
constexpr std::string_view kMeltOriginTag = "cli-melt-orv-vuk";
constexpr std::string_view kInfuseOriginTag = "cli-infuse-vuk-orv";
constexpr std::string_view kConvertOriginTag = "cli-convert-vuk-token";
constexpr std::string_view kMultiSendOrvOriginTag = "cli-multi-send-orv";
constexpr std::string_view kMultiSendVukOriginTag = "cli-multi-send-vuk";


void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// Trimmed, ASCII letters in capitals.
std::string normalized(std::string_view text) { return protocols::ascii_upper(trim_white_space(text)); }

using Fee = builders::FeeInAsset;
// The asset must already be normalized; the callers see to that. The result has an ORV part and a
// VUK part, and the callers hand both to the builder together with the asset name.
Result<Fee> parse_fee_in(std::string_view asset, std::string_view text) {
  return builders::parse_fee_in_asset(asset, text);
}

// Trims first, so that an amount taken from a spaced list or a quoted argument parses like a bare
// one.
Result<uint64_t> parse_orv(std::string_view text) {
  return chain::parse_amount(trim_white_space(text));
}

bool is_mainnet(const config::Config& config) { return config.network.name == "mainnet"; }

// One multi-send piece: its recipient text and its amount text, both trimmed.
struct EntryText {
  // Both views point into the text given to split_entries and copy nothing, so that text must
  // outlive the entries.
  std::string_view recipient;
  std::string_view amount;
};

// Splits on commas and then at the first colon of each piece. Blank pieces are skipped, so "a:1,
// ,b:2," yields two entries, and blank text yields none without an error; the caller has to check
// for that. "a:1:2" becomes recipient "a" with amount "1:2", which is left to the amount parser to
// judge.
Result<std::vector<EntryText>> split_entries(std::string_view text) {
  std::vector<EntryText> entries;
  for (;;) {
    const size_t comma = text.find(',');
    // Without a comma left, `comma` is npos and substr takes the whole rest, so the last piece is
    // handled before the loop ends.
    const std::string_view piece = trim_white_space(text.substr(0, comma));
    if (!piece.empty()) {
      const size_t colon = piece.find(':');
      // One piece without a colon fails the whole list, so a mistyped entry cannot be dropped
      // silently while the others are paid. An empty recipient or amount, as in ":5", passes here.
      if (colon == std::string_view::npos) {
        return Error("multi-send entry must be address_or_ons:amount");
      }
      entries.push_back({trim_white_space(piece.substr(0, colon)),
                         trim_white_space(piece.substr(colon + 1))});
    }
    if (comma == std::string_view::npos) break;
    // Steps past the comma as well; leaving it in place would find the same comma again and never
    // finish.
    text.remove_prefix(comma + 1);
  }
  return entries;
}

}  // namespace

Status run_send_vuk(const config::Config& config, std::string_view recipient_text,
                    std::string_view amount_text, std::string_view fee_text,
                    std::string_view fee_asset_text) {
  // Normalized once, ahead of the frame, so the fee parser, the builder and the report use the
  // same text: " vuk " becomes "VUK" in all three.
  const std::string asset = normalized(fee_asset_text);
  // Declared outside the callback because the report needs the parsed amount after the frame
  // returns. Should the frame build more than once, the last build's value stands.
  u128 amount = 0;
  ORV_ASSIGN_OR_RETURN(
      const SentTransaction sent,
      run_transaction_frame(
          config, kSendVukOriginTag,
          [&](const chain::ChainState& chain,
              const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
            ORV_ASSIGN_OR_RETURN(const chain::Address recipient,
                                 resolve_recipient(config, chain, recipient_text));
            ORV_ASSIGN_OR_RETURN(amount, protocols::parse_vuk_amount(amount_text));
            ORV_ASSIGN_OR_RETURN(const Fee fee, parse_fee_in(asset, fee_text));
            return builders::build_vuk_transfer_transaction(wallet, chain, config, recipient,
                                                            amount, fee.orv, fee.vuk, asset);
          }));
  print_line_report(sent, {"asset: VUK",
                          fmt::format("amount_vuk: {}", protocols::format_vuk_amount(amount)),
                          fmt::format("fee_asset: {}", asset)});
  // With false, a delivery that no peer acknowledged draws no warning here; the report's
  // acknowledged_by_peers line shows the zero. An outbox failure is still warned about.
  warn_about_delivery(sent, false);
  return {};
}

// Reports the VUK balance of the given address, or of the wallet's default key when none is given.
// The figure takes the mempool into account, not just the blocks.
Status run_vuk_balance(const config::Config& config, const std::optional<std::string>& address) {
  ORV_ASSIGN_OR_RETURN(const chain::ChainState chain, storage::load_chain(config));
  ORV_ASSIGN_OR_RETURN(const wallet::WalletFile wallet, wallet::load_wallet_file(config));
  std::string text;
  if (address) {
    text = std::string(trim_white_space(*address));
  } else if (wallet.default_index && *wallet.default_index < wallet.keys.size()) {
    // The bounds check in the condition must come before this access, as the stored index can
    // point past the keys. With no usable default the usage text is returned as the error.
    text = wallet.keys[*wallet.default_index].address;
  } else {
    return Error(std::string(kVukBalanceUsage));
  }
  // The address is parsed and its network checked there.
  ORV_ASSIGN_OR_RETURN(const u128 units, builders::vuk_balance_with_mempool(chain, config, text));
  // A given address is echoed as typed, while the lookup used the trimmed form.
  print_line(fmt::format("address: {}", address ? *address : text));
  // The raw unit count goes out beside the formatted amount, so a script can read an exact integer
  // without parsing decimals.
  print_line(fmt::format("vuk_units: {}", u128_to_string(units)));
  print_line(fmt::format("vuk: {} VUK", protocols::format_vuk_amount(units)));
  return {};
}

Status run_vuk_sale_list(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(const chain::ChainState chain, storage::load_chain(config));
  ORV_ASSIGN_OR_RETURN(const std::vector<protocols::VukSaleListing> rows,
                       builders::vuk_sale_overview(chain, config));
  // Starts as an explicit array so that a sale without listings prints [] rather than null.
  json listings = json::array();
  for (const protocols::VukSaleListing& row : rows) {
    listings.push_back({{"listing_id", row.listing_id},
                        {"price_orv_per_vuk", listed_orv_text(row.price_atoms_per_vuk)},
                        {"remaining_vuk", protocols::format_vuk_amount(row.remaining_units)},
                        {"sold_vuk", protocols::format_vuk_amount(row.sold_units)},
                        {"total_vuk", protocols::format_vuk_amount(row.total_units)}});
  }
  // `active` is asked for the height of the next block, while `height` is the tip's, so at the
  // edge of the sale the two describe different blocks.
  print_json_document(
      {{"active", protocols::vuk_sale_active(config, chain::chain_next_height(chain))},
       {"height", chain::chain_tip_height(chain)},
       {"listings", std::move(listings)}});
  return {};
}

Status run_buy_vuk(const config::Config& config, std::string_view listing_text,
                   std::string_view amount_text, std::string_view fee_text) {
  // Filled in by the callback and read for the report afterwards; the zeros are never printed,
  // because a failed frame returns first.
  uint32_t listing_id = 0;
  u128 units = 0;
  ORV_ASSIGN_OR_RETURN(
      const SentTransaction sent,
      run_transaction_frame(
          config, kBuyVukOriginTag,
          [&](const chain::ChainState& chain,
              const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
            // The listing number must fit 32 bits. Whether the listing exists and has enough left
            // is not checked here, so any such refusal has to come from the builder.
            ORV_ASSIGN_OR_RETURN(listing_id, parse_u32(trim_white_space(listing_text)));
            ORV_ASSIGN_OR_RETURN(units, protocols::parse_vuk_amount(amount_text));
            ORV_ASSIGN_OR_RETURN(const uint64_t fee, parse_orv(fee_text));
            return builders::build_vuk_sale_buy_transaction(wallet, chain, config, listing_id,
                                                            units, fee);
          }));
  // The shared members come first and the command's own are added to the same object. This JSON
  // type keeps its keys sorted, so the order of the assignments does not affect the output.
  json report = transaction_report(sent);
  report["amount_vuk"] = protocols::format_vuk_amount(units);
  report["listing_id"] = listing_id;
  print_json_document(report);
  warn_about_delivery(sent, false);
  return {};
}

// Melts ORV into VUK with a lower bound on the VUK received. The quote is taken from the same
// loaded chain the transaction is built on, and both the quote and the bound appear in the report.
Status run_melt_orv_vuk(const config::Config& config, std::string_view amount_text,
                        std::string_view fee_text, const std::optional<std::string>& min_text) {
  uint64_t atoms = 0;
  u128 expected = 0;
  u128 minimum = 0;
  std::string melt_orv;
  ORV_ASSIGN_OR_RETURN(
      const SentTransaction sent,
      run_transaction_frame(
          config, kMeltOriginTag,
          [&](const chain::ChainState& chain,
              const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
            ORV_ASSIGN_OR_RETURN(atoms, parse_orv(amount_text));
            // Formatted back from the parsed atoms, so the report shows the amount as understood
            // and not as typed.
            melt_orv = chain::format_orv_amount(atoms);
            ORV_ASSIGN_OR_RETURN(expected, builders::quote_melt(config, chain, atoms));
            // The quote itself is the bound unless the operator gives one. With a quote of 500
            // units and no text the builder gets 500; with a text that parses to 450 units it gets
            // 450, and the report shows 500 as expected and 450 as the minimum.
            minimum = expected;
            if (min_text) {
              ORV_ASSIGN_OR_RETURN(minimum, protocols::parse_vuk_amount(*min_text));
            }
            ORV_ASSIGN_OR_RETURN(const uint64_t fee, parse_orv(fee_text));
            // The builder is given `minimum`, not `expected`; the quote by itself binds nothing
            // once the operator has set a bound.
            return builders::build_melt_transaction(wallet, chain, config, atoms, fee, minimum);
          }));
  json report = transaction_report(sent);
  report["expected_vuk"] = protocols::format_vuk_amount(expected);
  report["melt_orv"] = melt_orv;
  report["min_vuk"] = protocols::format_vuk_amount(minimum);
  print_json_document(report);
  warn_about_delivery(sent, false);
  return {};
}

Status run_send_multi(const config::Config& config, std::string_view asset_text,
                      std::string_view entries_text, std::string_view fee_text,
                      std::string_view fee_asset_text) {
  const std::string asset = normalized(asset_text);
  size_t count = 0;
  // The tag is needed before the callback runs, so the asset is not yet checked here. An unknown
  // asset gets the ORV tag, but the callback rejects it before building.
  const std::string_view origin = asset == "VUK" ? kMultiSendVukOriginTag : kMultiSendOrvOriginTag;
  ORV_ASSIGN_OR_RETURN(
      const SentTransaction sent,
      run_transaction_frame(
          config, origin,
          [&](const chain::ChainState& chain,
              const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
            ORV_ASSIGN_OR_RETURN(const std::vector<EntryText> entries, split_entries(entries_text));
            std::vector<chain::Address> recipients;
            // Recipients are resolved in entry order, so recipients[i] belongs to entries[i]; the
            // payment loops below depend on that. As this runs before the checks on count and
            // asset, an unresolvable recipient is the error reported when several things are
            // wrong.
            for (const EntryText& entry : entries) {
              ORV_ASSIGN_OR_RETURN(chain::Address to,
                                   resolve_recipient(config, chain, entry.recipient));
              recipients.push_back(std::move(to));
            }
            // Reached for blank text or nothing but commas, which split_entries accepts.
            if (entries.empty()) return Error("multi-send needs at least one entry");
            if (entries.size() > wallet::kMaxMultiSendRecipients) {
              return Error(fmt::format("multi-send supports at most {} entries",
                                       wallet::kMaxMultiSendRecipients));
            }
            if (asset != "ORV" && asset != "VUK") return Error("asset must be ORV or VUK");
            // Counts entries, not distinct addresses: the same recipient listed twice counts as
            // two, and both payments stay separate in the list given to the builder.
            count = entries.size();
            // An ORV payment takes its fee in ORV, so fee_asset_text is not read on this path and
            // a value given there has no effect.
            if (asset == "ORV") {
              std::vector<std::pair<chain::Address, uint64_t>> paid;
              for (size_t i = 0; i < entries.size(); ++i) {
                ORV_ASSIGN_OR_RETURN(const uint64_t amount, parse_orv(entries[i].amount));
                paid.emplace_back(recipients[i], amount);
              }
              ORV_ASSIGN_OR_RETURN(const uint64_t fee, parse_orv(fee_text));
              return wallet::build_multi_send_transaction(wallet, chain, config, paid, fee);
            }
            // Same pairing as above, but VUK amounts are 128-bit units, so they need their own
            // list type and parser.
            std::vector<std::pair<chain::Address, u128>> paid;
            for (size_t i = 0; i < entries.size(); ++i) {
              ORV_ASSIGN_OR_RETURN(const u128 amount, protocols::parse_vuk_amount(entries[i].amount));
              paid.emplace_back(recipients[i], amount);
            }
            // Here the fee may be in another asset than the payment, so its name is normalized
            // separately from `asset`.
            const std::string fee_asset = normalized(fee_asset_text);
            ORV_ASSIGN_OR_RETURN(const Fee fee, parse_fee_in(fee_asset, fee_text));
            return builders::build_vuk_multi_send_transaction(wallet, chain, config, paid, fee.orv,
                                                              fee.vuk, fee_asset);
          }));
  json report = transaction_report(sent);
  report["asset"] = asset;
  report["entries"] = count;
  print_json_document(report);
  warn_about_delivery(sent, false);
  return {};
}

Status run_infuse_vuk_orv(const config::Config& config, std::string_view amount_text,
                          std::string_view fee_text) {
  u128 units = 0;
  ORV_ASSIGN_OR_RETURN(
      const SentTransaction sent,
      run_transaction_frame(
          config, kInfuseOriginTag,
          [&](const chain::ChainState& chain,
              const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
            // The amount is parsed as VUK but the fee as ORV; unlike a VUK transfer, this command
            // offers no choice of fee asset.
            ORV_ASSIGN_OR_RETURN(units, protocols::parse_vuk_amount(amount_text));
            ORV_ASSIGN_OR_RETURN(const uint64_t fee, parse_orv(fee_text));
            return builders::build_vuk_infusion_transaction(wallet, chain, config, units, fee);
          }));
  json report = transaction_report(sent);
  report["amount_vuk"] = protocols::format_vuk_amount(units);
  print_json_document(report);
  warn_about_delivery(sent, false);
  return {};
}

// Prints the infusion figures of the protocol state at the chain's tip as one JSON document.
// Everything that can fail comes before the print, so the document appears whole or not at all.
Status run_orv_vuk_infusion(const config::Config& config) {
  ORV_ASSIGN_OR_RETURN(const chain::ChainState chain, storage::load_chain(config));
  ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const protocols::ProtocolState> state,
                       protocols::tip_protocol_state(chain, config));
  // A reference into the object owned by `state`, which must therefore stay in scope until the
  // document is printed.
  const protocols::InfusionState& infusion = state->vuk.infusion;
  const bool mainnet = is_mainnet(config);
  ORV_ASSIGN_OR_RETURN(std::string melted, report_orv_text(infusion.melted_orv_atoms));
  ORV_ASSIGN_OR_RETURN(std::string true_max, report_orv_text(infusion.true_max_orv_atoms));
  // Units per whole ORV, saturating rather than failing.
  u128 per_orv = 0;
  // One ORV is 100,000,000 atoms, so 5 units per atom give 500,000,000 units per ORV.
  if (__builtin_mul_overflow(infusion.units_per_orv_atom, static_cast<u128>(100'000'000),
                             &per_orv)) {
    // On overflow the builtin has stored the wrapped product, which would look like a plausible
    // small rate, so it is replaced by the largest 128-bit value.
    per_orv = ~static_cast<u128>(0);
  }
  // Infusion and the sale's reserve lock are the main network's; elsewhere they never come.
  const uint32_t activation = mainnet ? protocols::kInfusionBootstrapHeight : config::kUnscheduledHeight;
  // The rules are asked about the block after the tip, the first one a new infusion could enter.
  const uint32_t next_height = chain::chain_tip_height(chain) + 1;
  // Stays zero on the main network until the state records the bootstrap as applied, and on other
  // networks regardless of that flag.
  const u128 bootstrap = mainnet && infusion.bootstrap_applied ? protocols::kInfusionBootstrapUnits : 0;
  // The 128-bit unit counts are written as strings because the JSON type has no integer that wide;
  // the 64-bit sort of number would cut them short.
  print_json_document(
      {{"activation_height", activation},
       {"active_infused_vuk", protocols::format_vuk_amount(infusion.active_infused_vuk_units)},
       {"active_infused_vuk_units", u128_to_string(infusion.active_infused_vuk_units)},
       {"active_next_block", protocols::is_vuk_infusion_active(config, next_height)},
       {"bootstrap_vuk", protocols::format_vuk_amount(bootstrap)},
       {"height", chain::chain_tip_height(chain)},
       {"lifetime_infused_vuk", protocols::format_vuk_amount(infusion.lifetime_infused_vuk_units)},
       {"lifetime_infused_vuk_units", u128_to_string(infusion.lifetime_infused_vuk_units)},
       {"melted_orv", std::move(melted)},
       {"melted_orv_atoms", infusion.melted_orv_atoms},
       {"minimum_infuse_step_vuk", protocols::format_vuk_amount(infusion.true_max_orv_atoms)},
       {"minimum_infuse_step_vuk_units", u128_to_string(infusion.true_max_orv_atoms)},
       {"reserved_sale_batches", protocols::kVukSaleReservedListings},
       {"sale_reserve_lock_height", mainnet ? protocols::kVukSaleReserveLockHeight : config::kUnscheduledHeight},
       {"true_max_orv", std::move(true_max)},
       {"true_max_orv_atoms", infusion.true_max_orv_atoms},
       {"units_per_orv_atom", u128_to_string(infusion.units_per_orv_atom)},
       {"vuk_per_orv", fmt::format("{} VUK/ORV", protocols::format_vuk_amount(per_orv))}});
  return {};
}

// Converts VUK coins to the VUK token for an address outside the name index: matrix_address does
// not pass through resolve_recipient, but goes to the builder and into the report exactly as
// given.
Status run_convert_vuk_token(const config::Config& config, std::string_view matrix_address,
                             std::string_view amount_text, std::string_view fee_text,
                             std::string_view fee_asset_text) {
  const std::string asset = normalized(fee_asset_text);
  u128 amount = 0;
  ORV_ASSIGN_OR_RETURN(
      const SentTransaction sent,
      run_transaction_frame(
          config, kConvertOriginTag,
          [&](const chain::ChainState& chain,
              const wallet::WalletFile& wallet) -> Result<chain::Transaction> {
            ORV_ASSIGN_OR_RETURN(amount, protocols::parse_vuk_amount(amount_text));
            ORV_ASSIGN_OR_RETURN(const Fee fee, parse_fee_in(asset, fee_text));
            // The amount and both fee parts go in separately, so the builder can tell what is
            // converted from what is paid as the fee.
            return builders::build_vuk_token_conversion_transaction(
                wallet, chain, config, matrix_address, amount, fee.orv, fee.vuk, asset);
          }));
  print_line_report(sent, {"type: VUK Coin -> VUK Token conversion",
                          fmt::format("matrix_address: {}", matrix_address),
                          fmt::format("amount_vuk: {}", protocols::format_vuk_amount(amount)),
                          fmt::format("fee_asset: {}", asset)});
  warn_about_delivery(sent, false);
  return {};
}

}  // namespace orv::orvd
