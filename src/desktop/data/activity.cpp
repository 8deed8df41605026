/*
 * Turns the transactions of the chain's last blocks and of the mempool into finished display rows
 * for a set of watched addresses and scripts. address_activity_pass fills a map of spendable
 * outputs and hands one transaction at a time to build_address_activity, which looks its inputs up
 * in that map to tell spending from receiving. Confirmed transactions then add their own outputs,
 * so blocks must be walked in chain order. ORV figures come from scripts and output values, VUK
 * figures from markers decoded out of the outputs. The finished rows are sorted and neighbouring
 * duplicates dropped.
 */
#include "desktop/data/activity.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <variant>

#include "chain/script.h"
#include "desktop/base/formatters.h"
#include "protocols/library/library_state.h"
#include "protocols/ons/ons.h"
#include "protocols/vuk/vuk_amounts.h"
#include "protocols/vuk/vuk_markers.h"
#include "records/address.h"
#include "records/amount.h"
#include "records/hashing.h"

namespace orv::desktop {
namespace {

using i128 = __int128;
constexpr u128 kU128Max = ~u128{0};
// Scan windows of the pass: the listed blocks, and the blocks before them whose outputs may
// be spent inside the window.
constexpr size_t kActivityWindowBlocks = 512;

// The room left is compared before adding, because an unsigned sum would wrap to a small number:
// with a at the maximum and b = 1, a > max - 1 holds and the maximum comes back.
u128 add_sat(u128 a, u128 b) { return a > kU128Max - b ? kU128Max : a + b; }
uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// VUK amounts are 128-bit; a delta past the signed range stays at its edge.
i128 to_signed(u128 v) {
  constexpr auto kMax = static_cast<u128>(std::numeric_limits<i128>::max());
  return v > kMax ? std::numeric_limits<i128>::max() : static_cast<i128>(v);
}

// The cast comes before the negation, so the lowest i128, which has no positive counterpart, still
// gives 2^127. For -5 the cast yields 2^128 - 5, and negating that modulo 2^128 yields 5.
u128 magnitude(i128 v) { return v < 0 ? -static_cast<u128>(v) : static_cast<u128>(v); }

std::string signed_vuk(i128 v) {
  return fmt::format("{}{} VUK", v < 0 ? "-" : "", protocols::format_vuk_amount(magnitude(v)));
}

std::string orv_fee_text(uint64_t fee) {
  // A value above the money limit is printed as zero and never reaches the formatter.
  return fee > chain::kMaxMoney ? "0 ORV" : chain::format_orv_amount(fee) + " ORV";
}

// Picks the address of whoever performed the action (author or voter), which
// build_address_activity tests against the watched addresses. A new action type needs its own line
// here, or the lambda would end without returning a value. The result is a view, so use it while
// the action is alive.
std::string_view library_target_word(const protocols::LibraryAction& action) {
  return std::visit(
      [](const auto& a) -> std::string_view {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, protocols::LibraryPostAction>) return a.author;
        if constexpr (std::is_same_v<T, protocols::LibraryCommentAction>) return a.author;
        if constexpr (std::is_same_v<T, protocols::LibraryVoteAction>) return a.voter;
        if constexpr (std::is_same_v<T, protocols::LibraryEditAction>) return a.author;
        if constexpr (std::is_same_v<T, protocols::LibraryDeleteAction>) return a.author;
      },
      action);
}

std::string library_description(const protocols::LibraryAction& action) {
  return std::visit(
      [](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, protocols::LibraryPostAction>) {
          return fmt::format("Library post: {}", a.title);
        } else if constexpr (std::is_same_v<T, protocols::LibraryCommentAction>) {
          return fmt::format("Library comment on {}", shorten_middle(a.post_id));
        } else if constexpr (std::is_same_v<T, protocols::LibraryVoteAction>) {
          return fmt::format("Library {}vote on {} {}", a.up ? "up" : "down", a.target_kind,
                             shorten_middle(a.target_id));
        } else if constexpr (std::is_same_v<T, protocols::LibraryEditAction>) {
          return fmt::format("Library edit {} {}", a.target_kind, shorten_middle(a.target_id));
        } else {
          // Reached by the one type not tested above, the delete action; a type added to the
          // variant later would land here too unless it gets its own branch.
          return fmt::format("Library delete {} {}", a.target_kind, shorten_middle(a.target_id));
        }
      },
      action);
}

// A coinbase has exactly one input and that input refers to no earlier output. Pool share
// transactions are ruled out by version first, even if their input has the same form.
bool is_coinbase(const chain::Transaction& tx) {
  return tx.version != chain::kPoolShareTxVersion && tx.inputs.size() == 1 &&
         tx.inputs[0].previous_output.is_null();
}

std::string address_text(const std::string& prefix, const chain::Hash20& hash) {
  return chain::address_to_string(chain::Address{prefix, hash});
}

}  // namespace

u128 transaction_vuk_fee(const chain::Transaction& tx, std::string_view prefix) {
  u128 sum = 0;
  for (const auto& t : protocols::collect_vuk_transfer_markers(tx.outputs, prefix)) {
    // Fees named in another asset are left out, since adding them would mix units.
    if (t.marker.fee_asset == "VUK") sum = add_sat(sum, t.marker.fee);
  }
  for (const auto& c : protocols::collect_vuk_conversion_markers(tx.outputs, prefix)) {
    if (c.marker.fee_asset == "VUK") sum = add_sat(sum, c.marker.fee);
  }
  return sum;
}

size_t ScriptHash::operator()(const std::vector<uint8_t>& s) const {
  // Locking scripts of the wallet hold a key hash: its first bytes spread well.
  size_t h = s.size();
  size_t take = std::min<size_t>(s.size(), sizeof(size_t));
  size_t word = 0;
  // In a standard P2PKH script the first three bytes are opcodes and the push length, equal for
  // all such scripts, so the word is read from the key hash behind them. With an 8-byte size_t
  // this needs a script of at least 11 bytes.
  if (s.size() >= 3 + sizeof(size_t)) {
    std::memcpy(&word, s.data() + 3, sizeof(size_t));
  } else {
    // Shorter scripts are read from the start and never past their end; the bytes of word that are
    // not filled stay zero.
    std::memcpy(&word, s.data(), take);
  }
  // Multiplying by an odd constant carries differences in low bits upwards, and the xor mixes in
  // the length. A collision only costs time, as the set still compares whole scripts.
  return h ^ (word * 0x9E3779B97F4A7C15ull);
}

u128 sum_vuk_amounts(std::string_view address_prefix, std::span<const chain::Transaction> transactions) {
  u128 sum = 0;
  // Starting at 1 leaves out the first transaction, and an empty or one-element span gives zero.
  for (size_t i = 1; i < transactions.size(); ++i) {
    sum = add_sat(sum, transaction_vuk_fee(transactions[i], address_prefix));
  }
  return sum;
}

u128 block_vuk_fee_reward(const chain::Block& block, const config::Config& config) {
  return sum_vuk_amounts(config.network.address_prefix, block.transactions);
}

// Collects what the transaction does to watched names, VUK and ORV, leaves early when nothing
// concerns the wallet, and otherwise builds one row. ctx.config must be set, and `outputs` must
// already hold the outputs this transaction spends, or its inputs go unrecognised and a payment
// looks like a receipt of its change.
void build_address_activity(const ActivityScanContext& ctx, const chain::Transaction& tx,
                            std::optional<uint32_t> height, uint32_t time,
                            const std::optional<std::string>& status_override, u128 vuk_fee_reward,
                            ActivityOutputMap& outputs, std::vector<AddressActivityEntry>& list) {
  const config::Config& config = *ctx.config;
  const std::string& prefix = config.network.address_prefix;
  auto watched_address = [&](std::string_view a) {
    return ctx.watched_addresses.count(std::string(a)) != 0;
  };
  const chain::Hash32 txid_bytes = chain::compute_txid(tx);
  const std::string txid = hex_encode(txid_bytes.data(), txid_bytes.size());
  const bool coinbase = is_coinbase(tx);
  // The pass hands the block's whole fee sum to each of its transactions; clearing it here keeps
  // the reward on the coinbase row alone.
  if (!coinbase) vuk_fee_reward = 0;

  // Called on both ways out, so that a transaction without a row still leaves its outputs for
  // later spends. Outputs are entered whether watched or not, since the script is tested at
  // lookup. Without a height nothing is entered; the pass prepares mempool outputs itself.
  auto record_outputs = [&] {
    if (!height) return;
    for (size_t i = 0; i < tx.outputs.size(); ++i) {
      outputs.insert_or_assign(chain::OutPoint{txid_bytes, static_cast<uint32_t>(i)},
                               ActivityOutput{tx.outputs[i].script_pubkey, tx.outputs[i].value,
                                              *height, coinbase});
    }
  };

  // Names and Library actions.
  std::vector<protocols::OnsRegistration> ons = protocols::decode_ons_markers(tx.outputs, config);
  // The row shows the first registration's name, while the ownership test below looks at the whole
  // list; the Library text and its test work the same way.
  std::string ons_name = ons.empty() ? std::string() : ons.front().name;
  bool ons_owned = std::any_of(ons.begin(), ons.end(),
                               [&](const auto& r) { return watched_address(r.owner); });
  std::vector<protocols::LibraryMarker> library = protocols::collect_library_markers(tx.outputs, config);
  std::string library_text = library.empty() ? std::string() : library_description(library.front().action);
  bool library_owned = std::any_of(library.begin(), library.end(), [&](const auto& m) {
    return watched_address(library_target_word(m.action));
  });

  // VUK transfers and conversions.
  i128 d = 0;
  u128 transfer_fees = 0;
  std::string vuk_counterparty;
  for (const auto& collected : protocols::collect_vuk_transfer_markers(tx.outputs, prefix)) {
    const auto& m = collected.marker;
    if (watched_address(m.from)) {
      d -= to_signed(m.amount);
      if (m.fee_asset == "VUK") {
        d -= to_signed(m.fee);
        transfer_fees = add_sat(transfer_fees, m.fee);
      }
      vuk_counterparty = m.to;
    }
    // Not an else: a transfer between two watched addresses passes through both blocks, and the
    // sender then replaces the recipient as counterparty.
    if (watched_address(m.to)) {
      d += to_signed(m.amount);
      vuk_counterparty = m.from;
    }
  }
  // Conversions are only ever subtracted here, which is why a nonzero c is later shown as outgoing
  // without looking at its sign. With several watched conversions the last recipient is the one
  // shown.
  i128 c = 0;
  u128 conversion_fees = 0;
  std::string matrix_recipient;
  for (const auto& collected : protocols::collect_vuk_conversion_markers(tx.outputs, prefix)) {
    const auto& m = collected.marker;
    if (!watched_address(m.from)) continue;
    c -= to_signed(m.amount);
    if (m.fee_asset == "VUK") {
      c -= to_signed(m.fee);
      conversion_fees = add_sat(conversion_fees, m.fee);
    }
    matrix_recipient = m.matrixchain_address;
  }

  // Received and spent ORV.
  uint64_t received = 0, total_out = 0;
  for (const auto& out : tx.outputs) {
    // The total covers foreign outputs as well, because the fee is what the inputs hold beyond all
    // outputs, not just beyond the watched ones.
    total_out = add_sat(total_out, out.value);
    if (ctx.watched_scripts.count(out.script_pubkey)) received = add_sat(received, out.value);
  }
  uint64_t spent = 0;
  bool watched_input = false;
  for (const auto& in : tx.inputs) {
    auto it = outputs.find(in.previous_output);
    if (it != outputs.end() && ctx.watched_scripts.count(it->second.script)) {
      spent = add_sat(spent, it->second.value);
      // Kept apart from the sum, so that spending a watched output of value zero still counts as
      // activity.
      watched_input = true;
    }
  }

  // Nothing here touches the wallet, so no row is made, but the outputs are still entered.
  if (received == 0 && !ons_owned && !library_owned && !watched_input && d == 0 && c == 0) {
    record_outputs();
    return;
  }

  // spent holds recognised watched inputs only. Inputs of 100 against outputs of 70 and 29 give a
  // fee of 1; if just 50 of those inputs are watched, the test fails and the fee is 0 instead of a
  // wrapped unsigned difference.
  const uint64_t fee = watched_input && !coinbase && spent >= total_out ? spent - total_out : 0;
  // Widened to signed 128 bits before subtracting, because the unsigned 64-bit difference would
  // wrap whenever more is spent than received.
  const i128 net = static_cast<i128>(received) - static_cast<i128>(spent);

  AddressActivityEntry e;
  e.txid = txid;
  // The first match wins, so a conversion that also carries a name marker is shown as a
  // conversion. These exact texts are compared again below to choose the note, and in the pass to
  // drop duplicates, so change them together.
  e.kind = coinbase ? "Mining"
           : c != 0 ? "Conversion"
           : !ons.empty() ? "ONS Registration"
           : !library.empty() ? "Library"
                              : "Transfer";
  if (height) {
    // The containing block counts as one confirmation: at tip 100 a transaction at height 98 has 2
    // blocks above it and 3 confirmations. A height above the tip counts as being at the tip.
    uint32_t below = ctx.tip_height >= *height ? ctx.tip_height - *height : 0;
    e.confirmations = below == UINT32_MAX ? UINT32_MAX : below + 1;
  }
  if (status_override) {
    e.status = *status_override;
  } else if (coinbase) {
    uint32_t maturity = config.consensus.coinbase_maturity;
    uint32_t h = height.value_or(0);
    // The sum stops at the 32-bit limit. With a maturity of 100, a coinbase at height 500 is
    // immature at tip 599 and matured at tip 600.
    uint32_t matures = h > UINT32_MAX - maturity ? UINT32_MAX : h + maturity;
    e.status = matures > ctx.tip_height ? "Immature" : "Matured";
  } else {
    e.status = "Confirmed";
  }
  // VUK movement outranks ORV: a transaction that brings VUK in reads as incoming even when its
  // ORV net is negative.
  e.direction = c != 0 ? "Outgoing"
                : d > 0 ? "Incoming"
                : d < 0 ? "Outgoing"
                : net > 0 ? "Incoming"
                : net < 0 ? "Outgoing"
                          : "Neutral";

  // The address shown: where the wallet's coins went, or where they came in.
  std::string shown;
  // If the wallet spends, the first key-hash output to an address that is not watched is taken as
  // the destination, which passes over change. Otherwise the first output paying a watched script
  // is shown. Outputs that are not P2PKH have no address to show and are skipped.
  for (const auto& out : tx.outputs) {
    std::optional<chain::Hash20> key = chain::p2pkh_key_hash(out.script_pubkey);
    if (!key) continue;
    if (watched_input) {
      std::string a = address_text(prefix, *key);
      if (!watched_address(a)) {
        shown = std::move(a);
        break;
      }
    } else if (ctx.watched_scripts.count(out.script_pubkey)) {
      shown = address_text(prefix, *key);
      break;
    }
  }
  if (shown.empty()) shown = !ons_name.empty() ? ons_name : watched_input ? "self/change" : "address activity";
  // Parties named in markers replace the address found from the outputs, the conversion recipient
  // ahead of the transfer counterparty.
  if (!matrix_recipient.empty()) {
    shown = matrix_recipient;
  } else if (!vuk_counterparty.empty()) {
    shown = vuk_counterparty;
  }
  e.address = std::move(shown);

  const std::string fee_orv = orv_fee_text(fee);
  std::string kind_note;
  // This note reaches the row only through the branch below where neither VUK figure has moved;
  // the other branches write their own detail.
  if (e.kind == "Mining") {
    kind_note = fmt::format("Coinbase reward. Matures after {} blocks.", config.consensus.coinbase_maturity);
  } else if (e.kind == "Library") {
    kind_note = library_text;
  } else if (e.kind == "ONS Registration") {
    kind_note = ons_name.empty() ? "ONS registration payment/marker." : fmt::format("ONS registration for {}.", ons_name);
  } else {
    kind_note = fmt::format("{} transfer. Fee: {}.", e.direction, fee_orv);
  }

  // Tested first, so that no later branch can reveal the amount, and it overwrites the status
  // chosen above. One confirmation means the block is the tip itself; a coinbase without a height
  // has zero and lands here too.
  if (coinbase && e.confirmations < 2) {
    e.status = "Pending Decision";
    e.amount_text = "Pending decision";
    e.detail =
        "Mining reward is waiting for active-chain decision. The amount is hidden until 2+ "
        "confirmations so stale/orphan candidates do not look like credited rewards.";
  } else if (coinbase && vuk_fee_reward != 0) {
    std::string vuk = protocols::format_vuk_amount(vuk_fee_reward);
    e.amount_text = fmt::format("{} + {} VUK", format_signed_orv_amount_with_ticker(net), vuk);
    e.detail = fmt::format(
        "Coinbase reward plus {} VUK fee reward. ORV coinbase matures after {} blocks; VUK fee "
        "reward is credited by the VUK ledger.",
        vuk, config.consensus.coinbase_maturity);
  } else if (c != 0) {
    e.amount_text = signed_vuk(c);
    e.detail = fmt::format(
        "VUK Coin -> VUK Token conversion request. Matrix recipient: {}. Fee: {}.", matrix_recipient,
        conversion_fees != 0 ? protocols::format_vuk_amount(conversion_fees) + " VUK" : fee_orv);
  } else if (d == 0) {
    e.amount_text = format_signed_orv_amount_with_ticker(net);
    e.detail = kind_note;
  } else {
    e.amount_text = signed_vuk(d);
    e.detail = fmt::format("VUK transfer. Fee: {}.", transfer_fees != 0
                                                         ? protocols::format_vuk_amount(transfer_fees) + " VUK"
                                                         : orv_fee_text(fee));
  }
  // One fee is shown: VUK paid for conversions, else VUK paid for transfers, else the ORV fee.
  e.fee_text = conversion_fees != 0 ? protocols::format_vuk_amount(conversion_fees) + " VUK"
               : transfer_fees != 0 ? protocols::format_vuk_amount(transfer_fees) + " VUK"
                                    : fee_orv;
  e.ons_name = ons_name;
  e.height = height;
  e.time = time;
  list.push_back(std::move(e));
  record_outputs();
}

std::vector<AddressActivityEntry> address_activity_pass(const ActivityScanContext& ctx,
                                                        const chain::ChainState& chain,
                                                        uint32_t now_unix) {
  std::vector<AddressActivityEntry> list;
  ActivityOutputMap outputs;
  const std::vector<chain::Block>& blocks = *chain.blocks;
  const size_t n = blocks.size();
  // First block that gets rows. With 2000 blocks it is 1488; with 300 the lower bound of 1
  // applies, which leaves out the genesis block and also keeps the loops empty when there are no
  // blocks.
  const size_t w = std::max<size_t>(n > kActivityWindowBlocks ? n - kActivityWindowBlocks : 0, 1);
  if (w > 1 && !ctx.watched_scripts.empty()) {
    // For w = 1488 this walk starts at 976. It makes no rows; it only enters watched outputs, so
    // that a spend inside the window finds what it spends.
    for (size_t i = std::max<size_t>(w > kActivityWindowBlocks ? w - kActivityWindowBlocks : 0, 1); i < w; ++i) {
      for (size_t t = 0; t < blocks[i].transactions.size(); ++t) {
        const chain::Transaction& tx = blocks[i].transactions[t];
        std::optional<chain::Hash32> txid;
        for (size_t o = 0; o < tx.outputs.size(); ++o) {
          if (!ctx.watched_scripts.count(tx.outputs[o].script_pubkey)) continue;
          // Hashing is put off until an output is watched, and then done once per transaction.
          if (!txid) txid = chain::compute_txid(tx);
          outputs.insert_or_assign(chain::OutPoint{*txid, static_cast<uint32_t>(o)},
                                   ActivityOutput{tx.outputs[o].script_pubkey, tx.outputs[o].value,
                                                  static_cast<uint32_t>(i), is_coinbase(tx)});
        }
      }
    }
  }
  // Ascending order matters: a block's outputs must be in the map before a later transaction
  // spends them. The index serves as the height.
  for (size_t i = w; i < n; ++i) {
    const chain::Block& block = blocks[i];
    if (block.transactions.empty()) continue;
    const u128 reward = block_vuk_fee_reward(block, *ctx.config);
    for (const chain::Transaction& tx : block.transactions) {
      build_address_activity(ctx, tx, static_cast<uint32_t>(i), block.header.time, std::nullopt,
                             reward, outputs, list);
    }
  }
  // A mempool transaction spends unspent coins or outputs of other mempool transactions, in
  // whatever order the mempool lists them (after a reorganisation a child can come before its
  // parent). Entering those of the watched scripts first keeps the user's own payment an
  // outgoing one with its fee, rather than its change alone shown as incoming.
  if (!ctx.watched_scripts.empty()) {
    for (const chain::Transaction& tx : *chain.mempool) {
      for (const auto& in : tx.inputs) {
        if (outputs.count(in.previous_output)) continue;
        const auto coin = chain.utxos->find(in.previous_output);
        // The coin set has no age limit, so coins from before both windows are found here. An
        // input that spends another mempool transaction's output has no coin there and is left to
        // the next loop.
        if (coin == chain.utxos->end() || !ctx.watched_scripts.count(coin->second.tx_out.script_pubkey)) continue;
        outputs.emplace(in.previous_output, ActivityOutput{coin->second.tx_out.script_pubkey, coin->second.tx_out.value,
                                                           coin->second.height, coin->second.is_coinbase});
      }
    }
    // Blocks are indexed by height, so n is the height the next block would get.
    const uint32_t next_height = static_cast<uint32_t>(n);
    for (const chain::Transaction& tx : *chain.mempool) {
      std::optional<chain::Hash32> txid;
      for (size_t o = 0; o < tx.outputs.size(); ++o) {
        if (!ctx.watched_scripts.count(tx.outputs[o].script_pubkey)) continue;
        if (!txid) txid = chain::compute_txid(tx);
        outputs.emplace(chain::OutPoint{*txid, static_cast<uint32_t>(o)},
                        ActivityOutput{tx.outputs[o].script_pubkey, tx.outputs[o].value, next_height, false});
      }
    }
  }
  const std::optional<std::string> mempool_status = std::string("Mempool");
  for (const chain::Transaction& tx : *chain.mempool) {
    // The reward is zero and the time is that of the pass, as these rows have no block to take
    // either from.
    build_address_activity(ctx, tx, std::nullopt, now_unix, mempool_status, 0, outputs, list);
  }
  if (list.size() >= 2) {
    std::stable_sort(list.begin(), list.end(), [](const AddressActivityEntry& a, const AddressActivityEntry& b) {
      // Mempool rows (no height) first, then newest blocks.
      uint64_t ha = a.height ? *a.height : uint64_t{UINT32_MAX} + 1;
      uint64_t hb = b.height ? *b.height : uint64_t{UINT32_MAX} + 1;
      if (ha != hb) return ha > hb;
      if (a.time != b.time) return a.time > b.time;
      return a.txid > b.txid;
    });
    std::vector<AddressActivityEntry> reduced;
    reduced.reserve(list.size());
    for (auto& e : list) {
      // Only neighbours are compared. The sort puts rows with the same height, time and id side by
      // side, and the first of them stays.
      if (!reduced.empty() && reduced.back().txid == e.txid && reduced.back().kind == e.kind) continue;
      reduced.push_back(std::move(e));
    }
    list = std::move(reduced);
  }
  return list;
}

}  // namespace orv::desktop
