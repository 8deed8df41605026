/*
 * Builds the signed transactions of the VUK asset: transfers to one or many, conversion to tokens,
 * infusion, melting and purchases from the public sale. Each action keeps VUK units, which a text
 * marker states, apart from ORV atoms, which the inputs carry, and finds one address to serve as
 * source. The marker can be written only after that address is known, because it names it.
 * signed_from_source then adds change, inputs and signatures, and a rules check at the next height
 * decides whether the result is returned. The melt quote looks one block ahead through
 * next_block_infusion_state.
 */
#include "builders/vuk_builders.h"

#include "builders/vuk_views.h"

#include <fmt/format.h>

#include "protocols/protocol_rules_provider.h"
#include "protocols/protocol_tx_rules.h"
#include "protocols/vuk/infusion.h"
#include "protocols/vuk/vuk_amounts.h"
#include "protocols/vuk/vuk_block_rules.h"
#include "protocols/vuk/vuk_book.h"
#include "protocols/vuk/vuk_markers.h"
#include "protocols/vuk/vuk_rules.h"
#include "protocols/vuk/sale_markers.h"
#include "protocols/vuk/vuk_sale.h"
#include "records/amount.h"
#include "records/markers.h"
#include "wallet/coin_selection.h"
#include "wallet/signing.h"

namespace orv::builders {
namespace {

constexpr std::string_view kBridgeClosed =
    "VUK Coin -> Token conversion is disabled until the Enjin bridge is live";
// Conversions on mainnet end here: a constant of the rules, not a setting.
constexpr uint32_t kMainnetConversionEndHeight = 10720;

bool is_mainnet(const config::Config& config) { return config.network.name == "mainnet"; }

Status check_vuk_active(const config::Config& config, uint32_t next_height) {
  // The rules' own predicate decides; the configured height serves only for the message.
  if (!protocols::vuk_active_at(config, next_height)) {
    return Error(fmt::format("VUK activates at block #{}", config.vuk.activation_height));
  }
  return {};
}

// Infusion and melt open on mainnet only, from a fixed height.
Status check_infusion_open(const config::Config& config, uint32_t next_height) {
  if (!protocols::is_vuk_infusion_active(config, next_height)) {
    return protocols::infusion_not_active(config);
  }
  return {};
}

// "ORV" or "VUK" after trimming and upper-casing; nothing for any other text.
std::optional<std::string> fee_asset_of(std::string_view text) {
  std::string asset = protocols::ascii_upper(trim_white_space(text));
  // Callers compare the returned text exactly, so " vuk " has to come out as "VUK" here.
  if (asset != "ORV" && asset != "VUK") return std::nullopt;
  return asset;
}

Result<chain::TxOut> capped_output(uint64_t value, chain::Bytes script) {
  if (value > chain::kMaxMoney) return Error("amount exceeds MAX_MONEY");
  return chain::TxOut{value, std::move(script)};
}

chain::Bytes text_bytes(std::string_view text) { return chain::Bytes(text.begin(), text.end()); }

// The coins of one address that pay for an action, as a funding source.
Result<wallet::FundingSource> vuk_source(const wallet::WalletFile& wallet,
                                         const chain::ChainState& chain,
                                         const config::Config& config, u128 vuk_needed,
                                         uint64_t orv_needed) {
  // A single address has to meet both needs, since the marker names one source and the same
  // address pays the atoms.
  ORV_ASSIGN_OR_RETURN(VukSourceSelection chosen,
                       select_vuk_source_address(wallet, chain, config, vuk_needed, orv_needed));
  return wallet::FundingSource{std::move(chosen.address),
                               wallet::CoinSelection{std::move(chosen.coins), chosen.total_atoms}};
}

// Outputs `before` (markers, or the protocol payment and the marker), change to the source
// when the coins exceed `needed`, one input per coin, signed.
Result<chain::Transaction> signed_from_source(const wallet::WalletFile& wallet,
                                              const config::Config& config,
                                              const wallet::FundingSource& source,
                                              std::vector<chain::TxOut> before, uint64_t needed) {
  chain::Transaction tx;
  tx.version = 1;
  tx.locktime = 0;
  tx.outputs = std::move(before);
  // `needed` covers more than the outputs in `before`, and the difference is the fee: with a
  // marker of 10 and `needed` at 15, coins of 100 give 85 as change and leave 5. The source must
  // hold at least `needed`, or the subtraction wraps.
  ORV_TRY(wallet::append_change_output(tx.outputs, config, source.selection.total - needed,
                                       wallet::p2pkh_script_for_key(source.address)));
  tx.inputs = wallet::txins_from_selected_coins(source.selection.coins);
  return wallet::sign_transaction_inputs(std::move(tx), source.selection.coins, wallet.keys);
}

// The finishing steps of the VUK1 builders: marker outputs, change, signature, and the VUK
// admission check at the next height.
Result<chain::Transaction> finish_vuk1(const wallet::WalletFile& wallet,
                                       const chain::ChainState& chain,
                                       const config::Config& config,
                                       const wallet::FundingSource& source,
                                       const std::vector<std::string>& markers,
                                       uint64_t orv_needed) {
  // One output for each marker, in the order given. The caller must have counted
  // marker_output_atoms once per marker in `orv_needed`, as nothing is added up again here.
  std::vector<chain::TxOut> outputs;
  for (const std::string& marker : markers) {
    ORV_ASSIGN_OR_RETURN(chain::TxOut out,
                         capped_output(config.vuk.marker_output_atoms, text_bytes(marker)));
    outputs.push_back(std::move(out));
  }
  ORV_ASSIGN_OR_RETURN(chain::Transaction tx,
                       signed_from_source(wallet, config, source, std::move(outputs), orv_needed));
  // The check sees the signed transaction in its final form; a refusal is returned in place of the
  // transaction.
  ORV_TRY(protocols::installed_transaction_protocol_rules()->check_vuk_transaction(
      tx, chain, chain::chain_next_height(chain), config));
  return tx;
}

// The infusion state of the chain's tip, as the chain carries it.
Result<protocols::InfusionState> tip_infusion_state(const config::Config& config,
                                                    const chain::ChainState& chain) {
  ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const protocols::ProtocolState> state,
                       protocols::tip_protocol_state(chain, config));
  // Copied out of the tip's state without moving it to the next block; next_block_infusion_state
  // does that where the coming height matters.
  return state->vuk.infusion;
}

// Closes infusion and melt alike. It differs from finish_vuk1 in taking a single marker and in
// asking the infusion check, which is a separate rule from the VUK one.
Result<chain::Transaction> finish_infusion(const wallet::WalletFile& wallet,
                                           const chain::ChainState& chain,
                                           const config::Config& config,
                                           const wallet::FundingSource& source,
                                           const std::string& marker, uint64_t needed) {
  std::vector<chain::TxOut> outputs;
  ORV_ASSIGN_OR_RETURN(chain::TxOut out,
                       capped_output(config.vuk.marker_output_atoms, text_bytes(marker)));
  outputs.push_back(std::move(out));
  ORV_ASSIGN_OR_RETURN(chain::Transaction tx,
                       signed_from_source(wallet, config, source, std::move(outputs), needed));
  ORV_TRY(protocols::installed_transaction_protocol_rules()->check_infusion_transaction(
      tx, chain, chain::chain_next_height(chain), config));
  return tx;
}

// Both return true on overflow, and `out` then holds the wrapped value, so a caller must give up
// at once. Operands are taken by value, which lets `out` be the same variable as `a`.
bool add_u128(u128 a, u128 b, u128& out) { return __builtin_add_overflow(a, b, &out); }
bool add_u64(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_add_overflow(a, b, &out); }

}  // namespace

// Also the place where transfers and multi-sends get their supply limit per marker and the test
// for fees in VUK, which those builders do not make themselves.
Result<std::string> format_vuk_transfer_marker(const config::Config& config,
                                               const chain::Address& source,
                                               const chain::Address& recipient, u128 amount,
                                               u128 vuk_fee, std::string_view fee_asset) {
  const std::string& prefix = config.network.address_prefix;
  if (source.hrp != prefix || recipient.hrp != prefix) {
    return Error("VUK transfer address network mismatch");
  }
  if (amount == 0) return Error("VUK amount must be non-zero");
  if (amount > protocols::kVukTotalSupplyUnits) return Error("VUK amount exceeds supply");
  const std::optional<std::string> asset = fee_asset_of(fee_asset);
  if (!asset) return Error("VUK fee asset must be ORV or VUK");
  if (*asset == "VUK" && !config.vuk.allow_fee_in_vuk) {
    return Error("VUK fee payment is disabled on this network");
  }
  return fmt::format("VUK1|transfer|{}|{}|{}|{}|{}", chain::address_to_string(source),
                     chain::address_to_string(recipient), u128_to_string(amount),
                     u128_to_string(vuk_fee), *asset);
}

Result<chain::Transaction> build_vuk_transfer_transaction(const wallet::WalletFile& wallet,
                                                          const chain::ChainState& chain,
                                                          const config::Config& config,
                                                          const chain::Address& recipient,
                                                          u128 amount, uint64_t orv_fee,
                                                          u128 vuk_fee,
                                                          std::string_view fee_asset) {
  ORV_TRY(check_vuk_active(config, chain::chain_next_height(chain)));
  if (recipient.hrp != config.network.address_prefix) return Error("recipient network mismatch");
  if (amount == 0) return Error("VUK amount must be non-zero");
  const std::optional<std::string> asset = fee_asset_of(fee_asset);
  if (!asset) return Error("VUK fee asset must be ORV or VUK");
  // The fee falls on one budget only. For 100 units with a marker of 10, a VUK fee of 3 needs 103
  // units and 10 atoms, while an ORV fee of 5 needs 100 units and 15 atoms.
  u128 vuk_needed = amount;
  if (*asset == "VUK" && add_u128(vuk_needed, vuk_fee, vuk_needed)) {
    return Error("VUK amount overflow");
  }
  uint64_t orv_needed = config.vuk.marker_output_atoms;
  if (*asset == "ORV" && add_u64(orv_needed, orv_fee, orv_needed)) {
    return Error("ORV fee overflow");
  }
  ORV_ASSIGN_OR_RETURN(const wallet::FundingSource source,
                       vuk_source(wallet, chain, config, vuk_needed, orv_needed));
  ORV_ASSIGN_OR_RETURN(std::string marker,
                       format_vuk_transfer_marker(config, source.address, recipient, amount,
                                                  vuk_fee, *asset));
  return finish_vuk1(wallet, chain, config, source, {std::move(marker)}, orv_needed);
}

Result<chain::Transaction> build_vuk_multi_send_transaction(
    const wallet::WalletFile& wallet, const chain::ChainState& chain, const config::Config& config,
    const std::vector<std::pair<chain::Address, u128>>& recipients, uint64_t orv_fee,
    u128 vuk_fee, std::string_view fee_asset) {
  ORV_TRY(check_vuk_active(config, chain::chain_next_height(chain)));
  if (recipients.empty()) return Error("VUK multi-send requires at least one recipient");
  if (recipients.size() > kMaxVukMultiSendEntries) {
    return Error(fmt::format("VUK multi-send supports at most {} entries", kMaxVukMultiSendEntries));
  }
  const std::optional<std::string> asset = fee_asset_of(fee_asset);
  if (!asset) return Error("VUK fee asset must be ORV or VUK");
  u128 sum = 0;
  for (const auto& [recipient, amount] : recipients) {
    if (recipient.hrp != config.network.address_prefix) return Error("recipient network mismatch");
    if (amount == 0) return Error("VUK multi-send amount must be non-zero");
    // Each step is checked, as a sum that wrapped could look small enough to fund.
    if (add_u128(sum, amount, sum)) return Error("VUK multi-send amount overflow");
  }
  u128 vuk_needed = sum;
  if (*asset == "VUK" && add_u128(vuk_needed, vuk_fee, vuk_needed)) {
    return Error("VUK multi-send fee overflow");
  }
  uint64_t orv_needed = 0;
  // Every recipient gets a marker output of its own, so three recipients at 10 atoms need 30
  // before any fee. An address listed twice is not merged and counts twice.
  if (__builtin_mul_overflow(static_cast<uint64_t>(recipients.size()),
                             config.vuk.marker_output_atoms, &orv_needed)) {
    return Error("VUK marker atoms overflow");
  }
  if (*asset == "ORV" && add_u64(orv_needed, orv_fee, orv_needed)) {
    return Error("ORV fee overflow");
  }
  ORV_ASSIGN_OR_RETURN(const wallet::FundingSource source,
                       vuk_source(wallet, chain, config, vuk_needed, orv_needed));
  // The fee fields add up to the fee: the first `rest` entries carry one unit more.
  const u128 n = recipients.size();
  // A fee of 10 units over three recipients gives a share of 3 and a rest of 1, so the fields read
  // 4, 3 and 3. `n` cannot be zero here, because an empty list was refused above. With an ORV fee
  // every field is 0.
  const u128 share = *asset == "VUK" ? vuk_fee / n : 0;
  const u128 rest = *asset == "VUK" ? vuk_fee % n : 0;
  std::vector<std::string> markers;
  for (size_t k = 0; k < recipients.size(); ++k) {
    const u128 fee_field = share + (k < rest ? 1 : 0);
    ORV_ASSIGN_OR_RETURN(std::string marker,
                         format_vuk_transfer_marker(config, source.address, recipients[k].first,
                                                    recipients[k].second, fee_field, *asset));
    markers.push_back(std::move(marker));
  }
  return finish_vuk1(wallet, chain, config, source, markers, orv_needed);
}

Result<chain::Transaction> build_vuk_token_conversion_transaction(
    const wallet::WalletFile& wallet, const chain::ChainState& chain, const config::Config& config,
    std::string_view matrixchain_address, u128 amount, uint64_t orv_fee, u128 vuk_fee,
    std::string_view fee_asset) {
  const uint32_t next_height = chain::chain_next_height(chain);
  ORV_TRY(check_vuk_active(config, next_height));
  // The end is exclusive and binds mainnet only: there a next height of 10719 still passes this
  // half of the test and 10720 does not. Other networks have an opening height and no end.
  if (next_height < config.vuk.conversion_activation_height ||
      (is_mainnet(config) && next_height >= kMainnetConversionEndHeight)) {
    return Error(std::string(kBridgeClosed));
  }
  // Validated here to refuse a bad destination before coins are looked for; the value is dropped,
  // and the later call supplies the text that goes into the marker.
  ORV_TRY(protocols::validate_matrixchain_address(matrixchain_address));
  const std::optional<std::string> asset = fee_asset_of(fee_asset);
  if (!asset) return Error("VUK conversion fee asset must be ORV or VUK");
  u128 vuk_needed = amount;
  if (*asset == "VUK" && add_u128(vuk_needed, vuk_fee, vuk_needed)) {
    return Error("VUK conversion amount overflow");
  }
  uint64_t orv_needed = config.vuk.marker_output_atoms;
  if (*asset == "ORV" && add_u64(orv_needed, orv_fee, orv_needed)) {
    return Error("ORV fee overflow");
  }
  ORV_ASSIGN_OR_RETURN(const wallet::FundingSource source,
                       vuk_source(wallet, chain, config, vuk_needed, orv_needed));
  if (source.address.hrp != config.network.address_prefix) {
    return Error("VUK conversion source address network mismatch");
  }
  // The amount is judged only after funding, so a wallet without enough coins gets that error
  // first.
  if (amount == 0) return Error("VUK conversion amount must be non-zero");
  if (amount > protocols::kVukTotalSupplyUnits) {
    return Error("VUK conversion amount exceeds supply");
  }
  // If a VUK had 100 units, 300 would pass as 3 whole tokens and 250 would be refused, since the
  // half has no counterpart on the token side.
  if (amount % protocols::kVukUnitsPerVuk != 0) {
    return Error("VUK Token conversion requires whole VUK because VUK Token has no decimals");
  }
  ORV_ASSIGN_OR_RETURN(const std::string destination,
                       protocols::validate_matrixchain_address(matrixchain_address));
  // This marker is not written by format_vuk_transfer_marker, so its test for VUK fees has to be
  // made again.
  if (*asset == "VUK" && !config.vuk.allow_fee_in_vuk) {
    return Error("VUK fee payment is disabled on this network");
  }
  std::string marker = fmt::format("VUK1|convert-token|{}|{}|{}|{}|{}",
                                    chain::address_to_string(source.address), destination,
                                    u128_to_string(amount), u128_to_string(vuk_fee), *asset);
  return finish_vuk1(wallet, chain, config, source, {std::move(marker)}, orv_needed);
}

Result<chain::Transaction> build_vuk_infusion_transaction(const wallet::WalletFile& wallet,
                                                          const chain::ChainState& chain,
                                                          const config::Config& config, u128 units,
                                                          uint64_t fee) {
  ORV_TRY(check_infusion_open(config, chain::chain_next_height(chain)));
  ORV_ASSIGN_OR_RETURN(const protocols::InfusionState state, tip_infusion_state(config, chain));
  if (units == 0) return Error("VUK->ORV infusion amount must be non-zero");
  const uint64_t atoms_left = state.true_max_orv_atoms;
  // Also guards the remainder below, which would otherwise divide by zero.
  if (atoms_left == 0) return Error("cannot infuse VUK after all ORV has been melted");
  // Infused units are spread evenly over the atoms left: with 1000 atoms, 3000 units add 3 to
  // each, while 3500 would leave 500 over and are refused.
  if (units % atoms_left != 0) {
    return Error(fmt::format(
        "VUK->ORV infusion amount must be a multiple of {} VUK units ({}) so every ORV atom "
        "receives an exact increment",
        atoms_left, protocols::format_vuk_amount(atoms_left)));
  }
  uint64_t needed = 0;
  // Only the fee and the marker cost ORV; the infused units are a VUK amount and are passed to the
  // source selection separately.
  if (add_u64(fee, config.vuk.marker_output_atoms, needed)) {
    return Error("ORV infusion fee overflow");
  }
  ORV_ASSIGN_OR_RETURN(const wallet::FundingSource source,
                       vuk_source(wallet, chain, config, units, needed));
  if (source.address.hrp != config.network.address_prefix) {
    return Error("VUK->ORV infusion source address network mismatch");
  }
  // The remainder test does not bound the size, so the supply limit needs its own check.
  if (units > protocols::kVukTotalSupplyUnits) {
    return Error("VUK->ORV infusion amount exceeds VUK supply");
  }
  const std::string marker = fmt::format("RIDIZA1|infuse-vuk|v1|{}|{}",
                                         chain::address_to_string(source.address),
                                         u128_to_string(units));
  return finish_infusion(wallet, chain, config, source, marker, needed);
}

Result<chain::Transaction> build_melt_transaction(const wallet::WalletFile& wallet,
                                                  const chain::ChainState& chain,
                                                  const config::Config& config, uint64_t atoms,
                                                  uint64_t fee, u128 minimum_units) {
  ORV_TRY(check_infusion_open(config, chain::chain_next_height(chain)));
  if (atoms == 0) return Error("ORV melt amount must be non-zero");
  // The payout is worked out for the next block and serves only to test the minimum; the marker
  // records the caller's minimum, not the quote.
  ORV_ASSIGN_OR_RETURN(const u128 payout, quote_melt(config, chain, atoms));
  if (payout < minimum_units) return Error("ORV melt payout is below minimum VUK units");
  uint64_t needed = 0;
  // The melted atoms have to be on the inputs but appear in no output. Melting 1000 with a marker
  // of 10 and a fee of 5 needs 1015, of which the marker takes 10 and the other 1005 stay outside
  // the outputs.
  if (add_u64(atoms, config.vuk.marker_output_atoms, needed) || add_u64(needed, fee, needed)) {
    return Error("ORV melt target overflow");
  }
  // Melting spends ORV and no VUK, so the source is picked by atoms alone.
  ORV_ASSIGN_OR_RETURN(const wallet::FundingSource source,
                       wallet::select_single_funding_address(wallet, chain, config, needed));
  if (source.address.hrp != config.network.address_prefix) {
    return Error("ORV melt source address network mismatch");
  }
  if (atoms > chain::kMaxMoney) return Error("ORV melt amount exceeds ORV max supply");
  const std::string marker =
      fmt::format("RIDIZA1|melt-orv|v1|{}|{}|{}", chain::address_to_string(source.address), atoms,
                  u128_to_string(minimum_units));
  return finish_infusion(wallet, chain, config, source, marker, needed);
}

Result<protocols::InfusionState> next_block_infusion_state(const config::Config& config,
                                                           const chain::ChainState& chain) {
  ORV_ASSIGN_OR_RETURN(const std::shared_ptr<const protocols::ProtocolState> tip,
                       protocols::tip_protocol_state(chain, config));
  // A working copy, since the tip's state is shared and const. The book is needed by the carry
  // step and then discarded; only the infusion state is returned.
  protocols::InfusionState state = tip->vuk.infusion;
  protocols::VukBook book = protocols::VukBook::over(tip->vuk.ledger);
  ORV_TRY(protocols::carry_vuk_state_to_height(config, book, state, chain::chain_tip_height(chain),
                                               chain::chain_next_height(chain)));
  return state;
}

Result<u128> quote_melt(const config::Config& config, const chain::ChainState& chain,
                        uint64_t atoms) {
  // The melt is judged in the next block, and on the main network the block after 16776
  // opens the vault first: quoted from the tip alone, a melt there would read no backing and
  // go out with a minimum of nothing.
  ORV_ASSIGN_OR_RETURN(const protocols::InfusionState state,
                       next_block_infusion_state(config, chain));
  if (atoms == 0) return Error("ORV melt amount must be non-zero");
  u128 payout = 0;
  // At 3 units per atom, 200 atoms pay 600 units. A rate of zero yields a payout of zero and no
  // error, which build_melt_transaction turns down only if the minimum is above zero.
  if (__builtin_mul_overflow(static_cast<u128>(atoms), state.units_per_orv_atom, &payout)) {
    return Error("ORV melt payout overflow");
  }
  return payout;
}

Result<chain::Transaction> build_vuk_sale_buy_transaction(const wallet::WalletFile& wallet,
                                                          const chain::ChainState& chain,
                                                          const config::Config& config,
                                                          uint32_t listing_id, u128 units,
                                                          uint64_t fee) {
  const uint32_t next_height = chain::chain_next_height(chain);
  if (!protocols::vuk_sale_active(config, next_height)) {
    return Error(
        fmt::format("VUK public sale activates at block #{}", config.vuk_swap.activation_height));
  }
  // Widened to u128 before multiplying so the limit itself cannot overflow; the limit is
  // inclusive.
  if (units > static_cast<u128>(kMaxVukSaleBuyWholeVuk) * protocols::kVukUnitsPerVuk) {
    return Error("HF106 safety policy: split VUK buys into <= 50,000 VUK per transaction");
  }
  ORV_ASSIGN_OR_RETURN(uint64_t price, protocols::vuk_sale_price(config, listing_id, units));
  // The fee helper receives the price and no rate, so a setting other than 10 would not reach it;
  // refusing here keeps the setting and the charged fee from drifting apart.
  if (config.vuk_swap.protocol_fee_bps != 10) return Error("VUK swap protocol fee must be 10 bps");
  uint64_t half = protocols::vuk_sale_fee_half(price);
  ORV_ASSIGN_OR_RETURN(const chain::Address protocol,
                       chain::parse_address(config.vuk.protocol_address));
  if (protocol.hrp != config.network.address_prefix) return Error("address prefix mismatch");
  // One half of the protocol fee is paid with the price and the other is left to the miner. With a
  // price of 10000, halves of 5, a marker of 10 and a fee of 20, `payment` is 10005 and `needed`
  // 10040; payment and marker take 10015, which leaves 25 as fee.
  uint64_t payment = 0;
  if (add_u64(price, half, payment)) return Error("VUK sale protocol payment overflow");
  uint64_t needed = 0;
  if (add_u64(config.vuk_swap.marker_output_atoms, payment, needed) ||
      add_u64(needed, half, needed) || add_u64(needed, fee, needed)) {
    return Error("VUK sale target overflow");
  }
  ORV_ASSIGN_OR_RETURN(const wallet::FundingSource source,
                       wallet::select_single_funding_address(wallet, chain, config, needed));
  if (source.address.hrp != config.network.address_prefix) {
    return Error("VUK sale buyer network mismatch");
  }
  // Only the marker uses this second quote, while `payment` and `needed` keep the first, so the
  // price must depend on nothing but these arguments.
  ORV_ASSIGN_OR_RETURN(price, protocols::vuk_sale_price(config, listing_id, units));
  half = protocols::vuk_sale_fee_half(price);
  const std::string marker =
      fmt::format("VUKSWAP1|sale-buy|v1|{}|{}|{}|{}|{}", chain::address_to_string(source.address),
                  listing_id, u128_to_string(units), price, half);
  std::vector<chain::TxOut> outputs;
  ORV_ASSIGN_OR_RETURN(chain::TxOut pay,
                       capped_output(payment, wallet::p2pkh_script_for_key(protocol)));
  outputs.push_back(std::move(pay));
  ORV_ASSIGN_OR_RETURN(chain::TxOut out,
                       capped_output(config.vuk_swap.marker_output_atoms, text_bytes(marker)));
  outputs.push_back(std::move(out));
  ORV_ASSIGN_OR_RETURN(chain::Transaction tx,
                       signed_from_source(wallet, config, source, std::move(outputs), needed));
  // Uses the same height as the activation test at the top, so both judge the same block.
  ORV_TRY(protocols::installed_transaction_protocol_rules()
              ->check_vuk_sale_buy(tx, chain, next_height, config));
  return tx;
}

// The asset has to arrive trimmed and in capitals: exactly "ORV" is read as an ORV amount and
// every other text takes the VUK branch. Only the matching field of the result is set.
Result<FeeInAsset> parse_fee_in_asset(std::string_view asset, std::string_view text) {
  FeeInAsset fee;
  if (asset == "ORV") {
    ORV_ASSIGN_OR_RETURN(fee.orv, chain::parse_amount(trim_white_space(text)));
  } else {
    ORV_ASSIGN_OR_RETURN(fee.vuk, protocols::parse_vuk_amount(text));
  }
  return fee;
}

}  // namespace orv::builders
