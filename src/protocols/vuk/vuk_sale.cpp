/*
 * Judges purchases from the VUK public sale and keeps count of the units sold per listing. That
 * count is the state the functions share: it is replayed from blocks or carried by the caller,
 * extended with the pending purchases of the mempool, and then passed to validate_vuk_sale_buy,
 * which checks one purchase and records it on success. The forms ending in `_against` start from a
 * carried count, while their counterparts replay it from the blocks. Block validation threads
 * count and coins through the transactions in order, so each purchase sees what earlier ones took.
 * Balances are not moved here; vuk_rules.cpp does that.
 */
#include "protocols/vuk/vuk_sale.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "chain/mempool_index.h"
#include "chain/script.h"
#include "protocols/auth/parsed_address.h"
#include "protocols/auth/spends_from_address.h"
#include "protocols/block/block_coins.h"
#include "protocols/block/block_marker_view.h"
#include "records/address.h"
#include "records/hashing.h"

namespace orv::protocols {
namespace {

// One VUK is 10^18 units. The constant is 128 bits wide because products such as 50,000 VUK, 5 *
// 10^22 units, do not fit in 64 bits.
constexpr u128 kUnitsPerVuk = static_cast<u128>(1'000'000'000'000'000'000ull);
constexpr u128 kStandardBuyLimitUnits = 50'000 * kUnitsPerVuk;
// In atoms. At 5 parts in 10,000 this limit is reached by a price of 10^12 atoms; one atom more
// rounds the fee up to 500,000,001, which the mempool policy refuses.
constexpr uint64_t kStandardSaleMinerFee = 500'000'000;

// The switches without the height, so that callers can combine them with their own height test.
bool vuk_sale_switched_on(const config::Config& config) {
  return config.vuk_swap.enabled && config.vuk.enabled && config.features.vuk_native_coin_enabled;
}

// A listing without an entry starts at zero. The test comes before the addition, so an overflow
// leaves the earlier count in place.
Status add_sold(VukSaleState& sold, uint32_t listing_id, u128 units) {
  u128& entry = sold[listing_id];
  if (entry > ~static_cast<u128>(0) - units) return Error("VUK sale sold overflow");
  entry += units;
  return {};
}

// A mempool entry that carries a sale-buy marker.
struct PendingPurchase {
  // Index into the mempool list that was scanned; it means nothing for another list.
  size_t position = 0;
  chain::Hash32 txid{};
};

// Reads the entries from `from` onwards, which lets a caller resume an earlier scan. When `txids`
// is given it must run parallel to `mempool`; without it, a hash is computed just for the entries
// that carry a purchase.
std::vector<PendingPurchase> scan_purchases(const std::vector<chain::Transaction>& mempool,
                                            size_t from, const std::vector<chain::Hash32>* txids,
                                            std::string_view prefix) {
  std::vector<PendingPurchase> found;
  for (size_t i = from; i < mempool.size(); ++i) {
    if (collect_vuk_sale_buy_markers(mempool[i].outputs, prefix).empty()) continue;
    found.push_back({i, txids != nullptr ? (*txids)[i] : chain::compute_txid(mempool[i])});
  }
  return found;
}

// Which entries of one mempool carry purchases, extended entry by entry as admissions append
// to the list, so that judging a purchase beside a large pool costs the purchases in it. The
// index is held weakly and compared only while alive, so a new object at a freed one's
// address is never taken for it; an index is only appended to in place, and the last entry
// scanned is checked by its txid besides.
struct KeptPurchases {
  std::weak_ptr<const chain::MempoolIndex> index;
  std::string prefix;
  // Number of leading entries already read, and so the index where the next scan starts.
  size_t scanned = 0;
  chain::Hash32 last_scanned{};  // txid of entry scanned - 1
  std::vector<PendingPurchase> purchases;
};

// A few lists, most recent first: a node has one mempool, but its snapshots and callers
// comparing chains may alternate between several. The mutex is the innermost lock.
constexpr size_t kKeptPurchaseLists = 4;
std::mutex kept_purchases_mutex;
std::vector<KeptPurchases> kept_purchases;

// Finds the kept list that still matches this mempool, scans the entries appended since, and puts
// the list back at the front. The answer is a copy, so the caller can sort it after the lock is
// released.
std::vector<PendingPurchase> pending_purchases(const chain::ChainState& chain,
                                               std::string_view prefix) {
  const std::vector<chain::Transaction>& mempool = *chain.mempool;
  const std::shared_ptr<const chain::MempoolIndex> index = chain.mempool_index;
  // Without an index that describes this very mempool there is nothing to tie a kept list to, so
  // the whole pool is read and nothing is kept.
  if (!index || !chain::mempool_index_describes(*index, chain.mempool)) {
    return scan_purchases(mempool, 0, nullptr, prefix);
  }
  // Held through the scan as well: the matching list is taken out of the cache and put back later,
  // and other threads must not see the state in between.
  std::lock_guard<std::mutex> lock(kept_purchases_mutex);
  // Each kept purchase is also found again where it was, by its txid.
  auto found = std::find_if(kept_purchases.begin(), kept_purchases.end(), [&](const KeptPurchases& k) {
    // `index` is not null here, so a kept list whose index has expired locks to null and cannot
    // match. The size test also keeps the txid lookups below within bounds, since kept positions
    // lie below `scanned`.
    if (k.index.lock() != index || k.prefix != prefix || k.scanned > index->txids.size()) {
      return false;
    }
    if (k.scanned != 0 && index->txids[k.scanned - 1] != k.last_scanned) return false;
    return std::all_of(k.purchases.begin(), k.purchases.end(), [&](const PendingPurchase& p) {
      return index->txids[p.position] == p.txid;
    });
  });
  KeptPurchases kept;
  if (found != kept_purchases.end()) {
    kept = std::move(*found);
    kept_purchases.erase(found);
  } else {
    kept.index = index;
    kept.prefix = std::string(prefix);
  }
  // A new list has scanned 0 and reads the whole pool; one that stopped at 1000 reads three
  // entries of a pool of 1003.
  std::vector<PendingPurchase> added = scan_purchases(mempool, kept.scanned, &index->txids, prefix);
  kept.purchases.insert(kept.purchases.end(), added.begin(), added.end());
  kept.scanned = mempool.size();
  // Relies on the index holding one txid per mempool entry, so that its last txid belongs to entry
  // scanned - 1.
  if (kept.scanned != 0) kept.last_scanned = index->txids.back();
  std::vector<PendingPurchase> answer = kept.purchases;
  kept_purchases.insert(kept_purchases.begin(), std::move(kept));
  // Lists are reinserted at the front, so the one dropped is the least recently used.
  if (kept_purchases.size() > kKeptPurchaseLists) kept_purchases.pop_back();
  return answer;
}

// `tip` with the purchases among `candidates` that would pass next, in transaction order.
VukSaleState add_pending_purchases(VukSaleState tip, const chain::ChainState& chain,
                                   std::vector<PendingPurchase> candidates,
                                   const config::Config& config,
                                   const std::optional<chain::Hash32>& exclude_txid) {
  // Every purchase has the same marker class, so the transaction order among them is their
  // txid order (digest bytes order as their hex).
  std::sort(candidates.begin(), candidates.end(),
            [](const PendingPurchase& a, const PendingPurchase& b) { return a.txid < b.txid; });
  // Pending purchases are judged as if they went into the block after the chain's tip.
  const uint32_t height = chain::chain_next_height(chain);
  // Stands in when the chain state has no coin set; a purchase with a real input is then passed
  // over. It is static so that the reference and the view stay valid.
  static const chain::UtxoSet kNoCoins;
  const chain::UtxoSet& coins = chain.utxos ? *chain.utxos : kNoCoins;
  const chain::UtxoSetView view(coins);
  // Coins spent by purchases already counted. When two purchases spend the same coin, the first to
  // be counted in txid order wins and the other is passed over.
  std::unordered_set<chain::OutPoint, chain::OutPointHasher> claimed;
  for (const PendingPurchase& p : candidates) {
    // A transaction that is already in the pool must not use up stock against itself when it is
    // checked again.
    if (exclude_txid && p.txid == *exclude_txid) continue;
    const chain::Transaction& tx = (*chain.mempool)[p.position];
    const bool inputs_free =
        std::all_of(tx.inputs.begin(), tx.inputs.end(), [&](const chain::TxIn& input) {
          const chain::OutPoint& spent = input.previous_output;
          // The coin must be in the chain's own set, so a purchase that spends the output of
          // another pending transaction is not counted.
          return spent.is_null() || (coins.count(spent) != 0 && claimed.count(spent) == 0);
        });
    if (!inputs_free) continue;
    if (!check_vuk_sale_mempool_policy(tx.outputs, config).ok()) continue;
    const std::vector<VukSaleBuyMarker> markers =
        collect_vuk_sale_buy_markers(tx.outputs, config.network.address_prefix);
    // Success also adds the units to `tip`, while a refusal leaves it unchanged. With 10 VUK left
    // and pending buys of 6, 5 and 4 in this order, 6 is counted, 5 is refused because 4 remain,
    // and 4 is counted.
    if (!validate_vuk_sale_buy(markers, tx, view, tip, height, config).ok()) continue;
    for (const chain::TxIn& input : tx.inputs) {
      if (!input.previous_output.is_null()) claimed.insert(input.previous_output);
    }
  }
  return tip;
}

}  // namespace

bool vuk_sale_active(const config::Config& config, uint32_t height) {
  return vuk_sale_switched_on(config) && height >= config.vuk_swap.activation_height;
}

// Five parts in 10,000, rounded up: 20,000 atoms give 10, 20,001 give 11, and a price of 1 still
// gives 1. The product is taken in 128 bits because a large price times 5 can exceed 64. The same
// figure serves as the protocol fee and as the miner fee.
uint64_t vuk_sale_fee_half(uint64_t price_atoms) {
  return static_cast<uint64_t>((static_cast<u128>(price_atoms) * 5 + 9999) / 10000);
}

// Limits for the mempool on top of the sale rules. validate_vuk_sale_buy has neither the 50,000
// VUK limit nor the miner fee limit, so a block may hold a purchase that is refused here.
// Authorisation, stock and payment are not looked at.
Status check_vuk_sale_mempool_policy(std::span<const chain::TxOut> outputs,
                                     const config::Config& config) {
  const std::vector<VukSaleBuyMarker> markers =
      collect_vuk_sale_buy_markers(outputs, config.network.address_prefix);
  if (markers.empty()) return {};
  if (markers.size() > 1) return Error("HF106 mempool policy: one VUK public sale purchase per tx");
  const VukSaleBuyMarker& marker = markers.front();
  if (marker.output_value != config.vuk_swap.marker_output_atoms) {
    return Error("HF106 mempool policy: invalid VUK sale marker output");
  }
  if (marker.units > kStandardBuyLimitUnits) {
    return Error(
        "HF106 mempool policy: split large VUK buys into <= 50,000 VUK per transaction; this "
        "protects miners from stale high-fee hot-potato candidates");
  }
  // The cost comes from the listing and the units, not from the price the marker claims.
  ORV_ASSIGN_OR_RETURN(const uint64_t cost, vuk_sale_price(config, marker.listing_id, marker.units));
  // vuk_sale_fee_half has its rate built in, so another configured rate is refused rather than
  // ignored.
  if (config.vuk_swap.protocol_fee_bps != 10) return Error("VUK swap protocol fee must be 10 bps");
  const uint64_t miner_fee = vuk_sale_fee_half(cost);
  if (miner_fee > kStandardSaleMinerFee) {
    return Error(fmt::format(
        "HF106 mempool policy: VUK sale miner fee {} atoms exceeds standard limit {}; split the "
        "buy into smaller transactions",
        miner_fee, kStandardSaleMinerFee));
  }
  return {};
}

// Checks one transaction's purchase and returns its protocol fee, or 0 when there is no marker.
// `sold` changes in the last step alone, so after a refusal the caller can go on with the same
// state. `utxos` decides which coins may authorise the buyer, and block validation passes a view
// that includes the block's earlier transactions.
Result<uint64_t> validate_vuk_sale_buy(const std::vector<VukSaleBuyMarker>& markers,
                                       const chain::Transaction& tx, const chain::UtxoView& utxos,
                                       VukSaleState& sold, uint32_t height,
                                       const config::Config& config) {
  if (markers.empty()) return uint64_t{0};
  if (!vuk_sale_active(config, height)) {
    return Error(fmt::format("VUK public sale activates at block #{}",
                             config.vuk_swap.activation_height));
  }
  if (chain::is_coinbase_shaped(tx)) return Error("coinbase cannot buy VUK public sale listings");
  if (markers.size() > 1) return Error("a transaction may buy from one VUK sale listing at a time");
  const VukSaleBuyMarker& marker = markers.front();
  if (marker.output_value != config.vuk_swap.marker_output_atoms) {
    return Error(fmt::format("VUK sale marker output must be exactly {} atom(s)",
                             config.vuk_swap.marker_output_atoms));
  }
  ORV_ASSIGN_OR_RETURN(const chain::Address buyer, parse_address_remembered(marker.buyer));
  if (buyer.hrp != config.network.address_prefix) return Error("address prefix mismatch");
  if (!spends_from_address(tx.inputs, utxos, buyer)) {
    return Error("VUK sale purchase must be authorized by a ORV input from buyer address");
  }
  // Zero needs its own test, since it would pass the whole-unit remainder test below.
  if (marker.units == 0) return Error("VUK sale amount must be non-zero");
  if (marker.units % kUnitsPerVuk != 0) return Error("VUK public sale uses whole VUK units only");
  ORV_ASSIGN_OR_RETURN(const u128 capacity, vuk_sale_listing(config, marker.listing_id, height));
  const auto found = sold.find(marker.listing_id);
  const u128 already = found == sold.end() ? 0 : found->second;
  // The subtraction is unsigned, so a count above the capacity has to be caught first: 120 sold of
  // 100 gives 0 remaining, not a huge number.
  const u128 remaining = already > capacity ? 0 : capacity - already;
  if (marker.units > remaining) return Error("VUK sale listing has insufficient remaining VUK");
  ORV_ASSIGN_OR_RETURN(const uint64_t price,
                       vuk_sale_price(config, marker.listing_id, marker.units));
  // The marker must state the exact price and, below, the exact fee; a buyer who states more is
  // refused just like one who states less.
  if (price != marker.price_atoms) return Error("VUK sale price mismatch");
  if (config.vuk_swap.protocol_fee_bps != 10) return Error("VUK swap protocol fee must be 10 bps");
  const uint64_t fee = vuk_sale_fee_half(price);
  if (fee != marker.protocol_fee_atoms) return Error("VUK sale protocol fee mismatch");
  ORV_ASSIGN_OR_RETURN(const chain::Address protocol, parse_address_remembered(config.vuk.protocol_address));
  if (protocol.hrp != config.network.address_prefix) return Error("address prefix mismatch");
  const chain::Bytes protocol_script = chain::p2pkh_script(protocol.payload);
  // Summed wide: the outputs' values are bounded by the sanity rules, not by this check.
  u128 paid = 0;
  for (size_t i = 0; i < tx.outputs.size(); ++i) {
    // The marker's own output is left out, so its atoms do not count towards the payment even if
    // it pays the protocol script.
    if (i == marker.output_index) continue;
    if (tx.outputs[i].script_pubkey == protocol_script) paid += tx.outputs[i].value;
  }
  uint64_t need = 0;
  if (__builtin_add_overflow(price, fee, &need)) {
    return Error("VUK sale protocol payment overflow");
  }
  // The payment may be split over several outputs and may exceed the need. A price of 20,000 with
  // fee 10 needs 20,010, which outputs of 15,000 and 5,010 meet.
  if (paid < need) {
    return Error(fmt::format("VUK sale underpayment to protocol: need {}, paid {}", need,
                             u128_to_string(paid)));
  }
  // Must stay after the checks: add_pending_purchases carries on with the same state after a
  // refusal.
  ORV_TRY(add_sold(sold, marker.listing_id, marker.units));
  return fee;
}

// Counts the units of a block's purchases without judging them, so it is meant for blocks that
// already passed the sale rules. If the count overflows, the markers before it stay in `sold`.
Status apply_vuk_sale_block(VukSaleState& sold, const chain::Block& block, uint32_t height,
                            const config::Config& config) {
  if (!vuk_sale_switched_on(config) || height == 0 ||
      height < config.vuk_swap.activation_height) {
    return {};
  }
  // Transaction 0, the coinbase, is skipped here as in the block checks below, so the count and
  // the checks cover the same purchases.
  for (size_t t = 1; t < block.transactions.size(); ++t) {
    for (const VukSaleBuyMarker& marker :
         collect_vuk_sale_buy_markers(block.transactions[t].outputs,
                                      config.network.address_prefix)) {
      ORV_TRY(add_sold(sold, marker.listing_id, marker.units));
    }
  }
  return {};
}

Result<VukSaleState> replay_vuk_sale_purchases(const config::Config& config,
                                               std::span<const chain::Block> blocks) {
  VukSaleState sold;
  // The index in `blocks` serves as the height, so the span has to start at block 0.
  for (size_t h = 1; h < blocks.size(); ++h) {
    ORV_TRY(apply_vuk_sale_block(sold, blocks[h], static_cast<uint32_t>(h), config));
  }
  return sold;
}

// Takes the count by value, so the caller's copy stays as it was. It uses the kept purchase lists,
// whereas build_vuk_sale_state scans the pool anew.
VukSaleState pending_vuk_sale_state(VukSaleState tip, const chain::ChainState& chain,
                                    const config::Config& config,
                                    const std::optional<chain::Hash32>& exclude_txid) {
  if (!chain.mempool || chain.mempool->empty()) return tip;
  return add_pending_purchases(std::move(tip), chain,
                               pending_purchases(chain, config.network.address_prefix), config,
                               exclude_txid);
}

Result<VukSaleState> build_vuk_sale_state(const config::Config& config,
                                          const chain::ChainState& chain,
                                          const std::optional<chain::Hash32>& exclude_txid) {
  ORV_ASSIGN_OR_RETURN(VukSaleState tip, replay_vuk_sale_purchases(config, *chain.blocks));
  if (!chain.mempool || chain.mempool->empty()) return tip;
  // The reference reads the whole mempool afresh.
  return add_pending_purchases(
      std::move(tip), chain,
      scan_purchases(*chain.mempool, 0, nullptr, config.network.address_prefix), config,
      exclude_txid);
}

Result<uint64_t> check_vuk_sale_buy_against(const chain::Transaction& tx, const VukSaleState& tip,
                                            const chain::ChainState& chain, uint32_t height,
                                            const config::Config& config) {
  const std::vector<VukSaleBuyMarker> markers =
      collect_vuk_sale_buy_markers(tx.outputs, config.network.address_prefix);
  if (markers.empty()) return uint64_t{0};
  // Purchases ahead in the pool reduce the stock this one is judged on. The transaction's own txid
  // is excluded, so the answer is the same whether or not it has been admitted.
  VukSaleState sold = pending_vuk_sale_state(tip, chain, config, chain::compute_txid(tx));
  // From here on `chain.utxos` must be set; the pending count above can do without it.
  return validate_vuk_sale_buy(markers, tx, chain::UtxoSetView(*chain.utxos), sold, height,
                               config);
}

Result<uint64_t> check_vuk_sale_buy(const chain::Transaction& tx, const chain::ChainState& chain,
                                    uint32_t height, const config::Config& config) {
  const std::vector<VukSaleBuyMarker> markers =
      collect_vuk_sale_buy_markers(tx.outputs, config.network.address_prefix);
  if (markers.empty()) return uint64_t{0};
  // Costs a replay of the chain's blocks, and a failure in that replay is returned in place of a
  // verdict on the purchase.
  ORV_ASSIGN_OR_RETURN(VukSaleState sold, build_vuk_sale_state(config, chain, chain::compute_txid(tx)));
  return validate_vuk_sale_buy(markers, tx, chain::UtxoSetView(*chain.utxos), sold, height,
                               config);
}

Status validate_block_vuk_sale_rules_against(std::span<const chain::Transaction> transactions,
                                             const VukSaleState& before,
                                             const chain::UtxoSet& utxos, uint32_t height,
                                             const config::Config& config,
                                             const chain::BlockInputChecks* checks,
                                             const BlockMarkers* block_markers) {
  std::vector<std::vector<VukSaleBuyMarker>> markers;
  bool any = block_markers != nullptr && block_markers->any_sale_buys();
  if (block_markers == nullptr) {
    markers.reserve(transactions.size());
    for (size_t t = 1; t < transactions.size(); ++t) {
      // The coinbase gets no slot, so transaction t is found at markers[t - 1].
      markers.push_back(
          collect_vuk_sale_buy_markers(transactions[t].outputs, config.network.address_prefix));
      any = any || !markers.back().empty();
    }
  }
  // Leaves before the count is copied and the block's coins are set up, so a block without
  // purchases skips that work.
  if (!any) return {};
  // Purchases of one block share the listings in block order, and a purchase may be
  // authorised by a coin that an earlier transaction of the block made. The inputs, their
  // signatures included, passed the block's contextual checks against the same coins before
  // this rule runs, so they are only threaded through here, not checked a second time.
  VukSaleState sold = before;
  BlockCoins coins(transactions, utxos, checks);
  for (size_t t = 1; t < transactions.size(); ++t) {
    const chain::Transaction& tx = transactions[t];
    const std::vector<VukSaleBuyMarker>& buys =
        block_markers != nullptr ? block_markers->sale_buys(t) : markers[t - 1];
    // `sold` runs on through the block: with 100 VUK left, buys of 60 and then 50 fail at the
    // second. The view is taken before transaction t is connected, while the coins it spends can
    // still authorise the buyer.
    ORV_TRY(validate_vuk_sale_buy(buys, tx, coins.coins_for(t), sold, height, config));
    // Transactions without purchases are connected too, since a later buyer may spend what they
    // create.
    ORV_TRY(coins.connect(t, height));
  }
  return {};
}

Status validate_block_vuk_sale_rules(std::span<const chain::Transaction> transactions,
                                     std::span<const chain::Block> parent_blocks,
                                     const chain::UtxoSet& utxos, uint32_t height,
                                     const config::Config& config) {
  bool any = false;
  for (size_t t = 1; t < transactions.size() && !any; ++t) {
    any = !collect_vuk_sale_buy_markers(transactions[t].outputs, config.network.address_prefix)
               .empty();
  }
  // Comes before the replay and the copy of the coin set, the two costly steps of this form.
  if (!any) return {};
  ORV_ASSIGN_OR_RETURN(const VukSaleState before,
                       replay_vuk_sale_purchases(config, parent_blocks));
  // The reference form works on a copy of the whole set, as written.
  chain::UtxoSet copy = utxos;
  VukSaleState sold = before;
  for (size_t t = 1; t < transactions.size(); ++t) {
    const chain::Transaction& tx = transactions[t];
    ORV_TRY(validate_vuk_sale_buy(
        collect_vuk_sale_buy_markers(tx.outputs, config.network.address_prefix), tx,
        chain::UtxoSetView(copy), sold, height, config));
    // Unlike the form above, this one verifies the inputs itself. That has to happen before the
    // next step connects the transaction to the copy.
    ORV_TRY(chain::verify_transaction_inputs(tx, copy, height, config));
    ORV_TRY(chain::connect_transaction_utxos(tx, copy, height, false));
  }
  return {};
}

// Gives the fee without validating the purchase: it reads the first marker and checks neither
// payment nor stock. Before the sale is active a marker yields 0, not an error.
Result<uint64_t> vuk_swap_protocol_fee(const config::Config& config,
                                       std::span<const chain::TxOut> outputs, uint32_t height) {
  const std::vector<VukSaleBuyMarker> markers =
      collect_vuk_sale_buy_markers(outputs, config.network.address_prefix);
  if (markers.empty() || !vuk_sale_active(config, height)) return uint64_t{0};
  ORV_ASSIGN_OR_RETURN(const uint64_t price, vuk_sale_price(config, markers.front().listing_id,
                                                            markers.front().units));
  if (config.vuk_swap.protocol_fee_bps != 10) return Error("VUK swap protocol fee must be 10 bps");
  return vuk_sale_fee_half(price);
}

Result<std::vector<VukSaleListing>> vuk_sale_listings(const config::Config& config,
                                                      const VukSaleState& sold, uint32_t height) {
  ORV_ASSIGN_OR_RETURN(const uint32_t count, vuk_sale_listing_count(config));
  std::vector<VukSaleListing> rows;
  rows.reserve(count);
  for (uint32_t id = 0; id < count; ++id) {
    VukSaleListing row;
    row.listing_id = id;
    ORV_ASSIGN_OR_RETURN(row.total_units, vuk_sale_listing(config, id, height));
    const auto found = sold.find(id);
    // Capping the count at the total keeps the subtraction below from wrapping: 120 sold of 100 is
    // shown as 100 sold and 0 remaining.
    row.sold_units = std::min(found == sold.end() ? u128{0} : found->second, row.total_units);
    ORV_ASSIGN_OR_RETURN(row.price_atoms_per_vuk, vuk_sale_batch_price(config, id));
    row.remaining_units = row.total_units - row.sold_units;
    rows.push_back(row);
  }
  return rows;
}

}  // namespace orv::protocols
