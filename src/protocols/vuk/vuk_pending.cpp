/*
 * Works out what VUK balances would be with the mempool applied on top of the tip, in the order
 * given. The tip is not written: balance changes gather in changes_, and the infusion state is a
 * copy used only while the view is built. Where the block replay would fail, a marker that cannot
 * be applied is skipped here, so one bad transaction does not spoil the view. Each marker is tried
 * in an overlay and committed only as a whole.
 */
#include "protocols/vuk/vuk_pending.h"

#include <utility>

#include "protocols/auth/parsed_address.h"
#include "protocols/vuk/infusion.h"
#include "protocols/vuk/infusion_markers.h"
#include "protocols/vuk/sale_markers.h"
#include "protocols/vuk/vuk_book.h"
#include "protocols/vuk/vuk_ledger.h"
#include "protocols/vuk/vuk_markers.h"
#include "records/address.h"

namespace orv::protocols {
namespace {

// Moves `debit` out of `from` and `credit` into `to` as one step: when either fails, nothing
// of it stays.
void move_if_possible(VukBook& book, std::string_view from, u128 debit, std::string_view to,
                      u128 credit) {
  // The credit reads the step after the debit, so sending to oneself adds up: from 10, a debit of
  // 4 and a credit of 3 leave 9.
  VukBook step = VukBook::over(book);
  if (!step.debit(from, debit).ok() || !step.credit(to, credit).ok()) return;
  std::move(step).commit_to(book);
}

// The amount plus a fee paid in VUK, or nothing when the sum does not fit.
std::optional<u128> debit_of(u128 amount, u128 fee, const std::string& fee_asset) {
  // Amount 100 with fee 3 gives 103 when the fee is in VUK, and 100 when it is in ORV, which this
  // balance does not pay.
  if (fee_asset != "VUK") return amount;
  if (amount > ~static_cast<u128>(0) - fee) return std::nullopt;
  return amount + fee;
}

void apply_pending_transaction(VukBook& book, InfusionState& infusion,
                               const chain::Transaction& tx, const config::Config& config) {
  const std::string& prefix = config.network.address_prefix;
  const std::string& protocol = config.vuk.protocol_address;
  // The groups run in the order the block replay uses, since an earlier one can fund a later one.
  for (const VukSaleBuyMarker& buy : collect_vuk_sale_buy_markers(tx.outputs, prefix)) {
    move_if_possible(book, protocol, buy.units, buy.buyer, buy.units);
  }
  for (const chain::TxOut& output : tx.outputs) {
    const auto transfer = decode_vuk_transfer_marker(output.script_pubkey, prefix);
    if (!transfer) continue;
    const auto debit = debit_of(transfer->amount, transfer->fee, transfer->fee_asset);
    // A fee in VUK leaves the sender here and reaches nobody in this view.
    if (debit) move_if_possible(book, transfer->from, *debit, transfer->to, transfer->amount);
  }
  for (const chain::TxOut& output : tx.outputs) {
    const auto conversion = decode_vuk_conversion_marker(output.script_pubkey, prefix);
    if (!conversion) continue;
    const auto debit = debit_of(conversion->amount, conversion->fee, conversion->fee_asset);
    if (debit) move_if_possible(book, conversion->from, *debit, protocol, conversion->amount);
  }
  for (const chain::TxOut& output : tx.outputs) {
    const auto marker = decode_infusion_marker(output.script_pubkey, prefix);
    if (!marker) continue;
    // Balances and infusion state must change together, so both are tried aside and kept only when
    // the marker succeeds.
    VukBook step = VukBook::over(book);
    InfusionState trial = infusion;
    if (!apply_infusion_marker_to_ledger(config.network.name, step, trial, *marker).ok()) continue;
    std::move(step).commit_to(book);
    infusion = std::move(trial);
  }
}

Status require_network_address(const config::Config& config, std::string_view address) {
  ORV_ASSIGN_OR_RETURN(const chain::Address parsed, parse_address_remembered(address));
  if (parsed.hrp != config.network.address_prefix) return Error("address prefix mismatch");
  return {};
}

}  // namespace

// block_count doubles as the height of the next block: ten blocks end at height 9, so 10 comes
// next. The view keeps a pointer to tip.ledger, so `tip` must outlive it.
PendingVukBalances::PendingVukBalances(const config::Config& config, const VukState& tip,
                                       size_t block_count,
                                       std::span<const chain::Transaction> mempool)
    : base_(&tip.ledger) {
  VukBook book = VukBook::over(tip.ledger, changes_);
  InfusionState infusion = tip.infusion;
  // The next block is the bootstrap block: what it will move is already spendable here.
  if (config.network.name == "mainnet" && block_count == kInfusionBootstrapHeight &&
      config.vuk.enabled && config.features.vuk_native_coin_enabled) {
    VukBook step = VukBook::over(book);
    InfusionState trial = infusion;
    if (apply_infusion_bootstrap(config, step, trial).ok()) {
      std::move(step).commit_to(book);
      infusion = std::move(trial);
    }
  }
  // Order matters: units received in one transaction can be spent by a later one, not by an
  // earlier one.
  for (const chain::Transaction& tx : mempool) apply_pending_transaction(book, infusion, tx, config);
}

u128 PendingVukBalances::balance(std::string_view address) const {
  const std::string key(address);
  // A recorded 0 counts too: an emptied address must not fall back to its tip balance.
  if (auto it = changes_.find(key); it != changes_.end()) return it->second;
  return vuk_balance_of(*base_, address);
}

Result<u128> vuk_balance_with_mempool_from(const config::Config& config, const VukState& tip,
                                           size_t block_count,
                                           std::span<const chain::Transaction> mempool,
                                           std::string_view address) {
  ORV_TRY(require_network_address(config, address));
  // The view lives only for this expression, within the lifetime of `tip`.
  return PendingVukBalances(config, tip, block_count, mempool).balance(address);
}

Result<u128> vuk_balance_with_mempool(const config::Config& config,
                                      std::span<const chain::Block> blocks,
                                      std::span<const chain::Transaction> mempool,
                                      std::string_view address) {
  // Checked first, so a bad address costs no replay of the chain.
  ORV_TRY(require_network_address(config, address));
  VukState tip;
  ORV_ASSIGN_OR_RETURN(tip.ledger, build_vuk_ledger(config, blocks));
  ORV_ASSIGN_OR_RETURN(tip.infusion, build_infusion_state(config, blocks));
  return PendingVukBalances(config, tip, blocks.size(), mempool).balance(address);
}

}  // namespace orv::protocols
