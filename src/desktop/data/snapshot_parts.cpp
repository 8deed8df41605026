/*
 * Works out the parts of the desktop's wallet snapshot from a loaded chain, the wallet file and
 * the reachability report. The wallet file becomes a set of output scripts, and these select the
 * wallet's coins and the blocks it mined. Two process-wide slots, each behind its own mutex, hold
 * the protocol state of one tip and the wallet's coins; when a lock reports failure the figures
 * are computed without the slot. The fill functions share one snapshot, so order matters: pool
 * rows come before the protocol figures, and the tip view before the network view, which reads its
 * tip and recent blocks.
 */
#include "desktop/data/snapshot_parts.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "chain/script.h"
#include "desktop/base/formatters.h"
#include "mining/mining_stats.h"
#include "platform/file_ops.h"
#include "protocols/governance/governance_state.h"
#include "protocols/ons/ons.h"
#include "protocols/pools/pool_block.h"
#include "protocols/pools/pool_registry.h"
#include "protocols/pools/pplns.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/vuk/infusion.h"
#include "protocols/vuk/vuk_amounts.h"
#include "protocols/vuk/vuk_ledger.h"
#include "records/address.h"
#include "records/amount.h"
#include "records/hashing.h"
#include "storage/data_dir.h"
#include "util/mutex.h"
#include "util/text.h"
#include "wallet/wallet_file.h"

namespace orv::desktop {
namespace {

constexpr std::string_view kMaxMoneyError = "amount exceeds MAX_MONEY";
constexpr u128 kU128Max = ~u128{0};
// The wallet file is small; anything near this is no wallet file of ours.
constexpr uint64_t kMaxWalletFileBytes = uint64_t{64} << 20;

// Compares with the room left instead of adding first, since the sum itself would wrap.
u128 add_sat(u128 a, u128 b) { return a > kU128Max - b ? kU128Max : a + b; }

// Holds one state, for the key last built. The state is const and shared, so a reader keeps its
// copy valid after the slot moves on to another tip.
struct DerivedSlot {
  PoisonMutex mutex{"derived protocol state cache"};
  std::shared_ptr<const DerivedProtocolState> state;
};
DerivedSlot& derived_slot() {
  static DerivedSlot slot;
  return slot;
}

// Turns the index from name to record into sorted name lists by owner. It appends, so `d` must be
// fresh. The sort has to precede unique, which drops neighbouring duplicates and no others.
void index_names(DerivedProtocolState& d, const protocols::OnsIndex& index) {
  d.ons_name_count = index.size();
  for (const auto& [name, record] : index) d.names_by_owner[record.owner].push_back(name);
  for (auto& [owner, names] : d.names_by_owner) {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
  }
}

protocols::InfusionState initial_infusion() { return protocols::InfusionState{}; }

std::string orv_text(uint64_t atoms) { return chain::format_orv_amount(atoms); }

std::vector<std::string> names_of(const DerivedProtocolState& d, const std::string& owner) {
  auto it = d.names_by_owner.find(owner);
  return it == d.names_by_owner.end() ? std::vector<std::string>{} : it->second;
}

}  // namespace

// The tip hash is needed besides the height, because two branches can have the same height. An
// empty chain has no tip block to hash, so a default hash takes its place.
DerivedStateKey derived_state_key(const config::Config& config, const chain::ChainState& chain) {
  return DerivedStateKey{config.network.name, config.node.data_dir, chain::chain_tip_height(chain),
                         chain.blocks->empty() ? chain::Hash32{} : chain::chain_tip_hash(chain)};
}

// The lock covers the lookup and the store but not the build between them. Two threads may
// therefore build the same state at once; each gets a usable result and the later store stays in
// the slot.
std::shared_ptr<const DerivedProtocolState> derived_protocol_state(const config::Config& config,
                                                                   const chain::ChainState& chain) {
  DerivedStateKey key = derived_state_key(config, chain);
  DerivedSlot& slot = derived_slot();
  {
    auto guard = slot.mutex.lock();
    if (guard.ok() && slot.state && slot.state->key == key) return slot.state;
  }
  auto built = std::make_shared<DerivedProtocolState>();
  built->key = key;
  built->infusion = initial_infusion();
  // When the tip state cannot be had, the result keeps empty indexes and the starting infusion
  // state, and is stored under this key like any other.
  if (auto state = protocols::tip_protocol_state(chain, config); state.ok()) {
    const protocols::ProtocolState& s = **state;
    index_names(*built, s.ons);
    built->pool_registry = *s.pools;
    built->vuk_ledger = s.vuk.ledger;
    built->infusion = s.vuk.infusion;
    built->governance = s.governance;
  }
  std::shared_ptr<const DerivedProtocolState> shared = built;
  if (auto guard = slot.mutex.lock(); guard.ok()) slot.state = shared;
  return shared;
}

// Rebuilds each part from the whole block list, without reading or filling the slot. The parts are
// independent: one that fails stays at its starting value while the others are still filled.
std::shared_ptr<const DerivedProtocolState> derived_protocol_state_by_replay(
    const config::Config& config, const chain::ChainState& chain) {
  auto built = std::make_shared<DerivedProtocolState>();
  built->key = derived_state_key(config, chain);
  const std::span<const chain::Block> blocks(*chain.blocks);
  if (auto index = protocols::build_ons_index(config, blocks); index.ok()) index_names(*built, *index);
  if (auto pools = protocols::replay_pool_registry(config, blocks); pools.ok()) built->pool_registry = *pools;
  if (auto ledger = protocols::build_vuk_ledger(config, blocks); ledger.ok()) built->vuk_ledger = *ledger;
  auto infusion = protocols::build_infusion_state(config, blocks);
  built->infusion = infusion.ok() ? *infusion : initial_infusion();
  if (auto gov = protocols::build_governance_state(config, blocks); gov.ok()) built->governance = *gov;
  return built;
}

// Takes the lock even when it is poisoned, so the slot can be emptied then as well. Snapshots that
// already hold the state keep it alive.
void forget_derived_protocol_state() {
  bool poisoned = false;
  auto guard = derived_slot().mutex.lock_and_recover(poisoned);
  derived_slot().state.reset();
}

std::vector<PoolRow> build_pool_rows(const config::Config& config, const chain::ChainState& chain,
                                     const DerivedProtocolState& derived, std::string_view selected,
                                     const std::unordered_set<std::string>& wallet_addresses) {
  std::vector<PoolRow> rows;
  // Shares are counted as for the block after the tip: 101 blocks mean tip 100 and payout height
  // 101. An empty chain uses height 1.
  const auto payout_height = static_cast<uint32_t>(std::max<size_t>(chain.blocks->size(), 1));
  for (const auto& [id, entry] : derived.pool_registry.pools) {
    protocols::PplnsShareCounts counts = protocols::count_pplns_window_shares(
        config.pools.share_window_blocks, *chain.blocks, payout_height, id);
    PoolRow row;
    for (const auto& [miner, shares] : counts) row.total_window_shares = add_sat(row.total_window_shares, shares);
    row.window_miners = counts.size();
    if (auto it = counts.find(std::string(selected)); it != counts.end()) row.wallet_window_shares = it->second;
    row.pool_id = chain::hash32_to_hex(id);
    row.name = entry.name;
    row.manager_address = entry.manager_address;
    row.total_paid = entry.total_paid_atoms > chain::kMaxMoney ? "0" : orv_text(entry.total_paid_atoms);
    row.capacity_slots = entry.capacity_slots;
    // Signed, because a pool can have more miners in the window than slots: 10 slots and 12 miners
    // give -2. The miner count is capped first so that the cast cannot overflow.
    row.open_slots = static_cast<int64_t>(entry.capacity_slots) - static_cast<int64_t>(std::min<uint64_t>(row.window_miners, INT64_MAX));
    row.created_height = entry.created_height;
    row.commission_bps = entry.commission_bps;
    row.wallet_has_shares = row.wallet_window_shares != 0;
    row.manager_is_local = wallet_addresses.count(entry.manager_address) != 0;
    rows.push_back(std::move(row));
  }
  // The id breaks ties between pools created at one height, so rows keep their places from one
  // refresh to the next.
  std::stable_sort(rows.begin(), rows.end(), [](const PoolRow& a, const PoolRow& b) {
    if (a.created_height != b.created_height) return a.created_height < b.created_height;
    return a.pool_id < b.pool_id;
  });
  return rows;
}

// Adds up the scheduled subsidies of heights 1 to the tip; the block at height 0 adds nothing.
// With interval 100 and initial 50, heights 1 to 100 give 50 each and height 101 gives 25, so tip
// 101 makes 5025 atoms. An interval of 0 means no halving.
Result<std::string> mined_supply_text(uint32_t tip_height, uint64_t halving_interval, uint64_t initial) {
  uint64_t sum = 0;
  // The counter is wider than the height, so the loop ends even for the greatest 32-bit tip.
  for (uint64_t h = 1; h <= tip_height; ++h) {
    uint64_t shift = halving_interval == 0 ? 0 : (h - 1) / halving_interval;
    if (shift > 63) break;  // every later subsidy is 0 too
    uint64_t subsidy = initial >> shift;
    sum = sum > UINT64_MAX - subsidy ? UINT64_MAX : sum + subsidy;
  }
  if (sum > chain::kMaxMoney) return Error(std::string(kMaxMoneyError));
  return orv_text(sum) + " ORV";
}

// The next block's height equals the block count, which makes this the same schedule as in
// mined_supply_text: with interval 100, 100 blocks still give the full subsidy for height 100, and
// 101 blocks give half for height 101.
Result<std::string> next_reward_text(uint64_t block_count, uint64_t halving_interval, uint64_t initial) {
  uint64_t k = block_count == 0 || halving_interval == 0 ? 0 : (block_count - 1) / halving_interval;
  // Shifting a 64-bit value by 64 or more is undefined in C++, so that case is answered with 0
  // directly.
  uint64_t subsidy = k >= 64 ? 0 : initial >> k;
  if (subsidy > chain::kMaxMoney) return Error(std::string(kMaxMoneyError));
  return orv_text(subsidy);
}

// An error can leave the snapshot partly filled, since the reward and supply texts are stored as
// they are computed. A caller must not show it after a failure.
Status fill_protocol_figures(WalletSnapshot& s, const config::Config& config, const chain::ChainState& chain,
                             const DerivedProtocolState& d) {
  const auto& consensus = config.consensus;
  ORV_ASSIGN_OR_RETURN(s.next_reward, next_reward_text(chain.blocks->size(), consensus.subsidy_halving_interval,
                                                       consensus.initial_subsidy_atoms));
  ORV_ASSIGN_OR_RETURN(s.mined_supply, mined_supply_text(chain::chain_tip_height(chain),
                                                         consensus.subsidy_halving_interval,
                                                         consensus.initial_subsidy_atoms));
  if (d.infusion.melted_orv_atoms > chain::kMaxMoney || d.infusion.true_max_orv_atoms > chain::kMaxMoney) {
    return Error(std::string(kMaxMoneyError));
  }
  s.halving_interval = consensus.subsidy_halving_interval;
  s.melted_orv = orv_text(d.infusion.melted_orv_atoms) + " ORV";
  s.true_max_supply = orv_text(d.infusion.true_max_orv_atoms) + " ORV";
  s.active_infused_vuk = protocols::format_vuk_amount(d.infusion.active_infused_vuk_units) + " VUK";
  s.lifetime_infused_vuk = protocols::format_vuk_amount(d.infusion.lifetime_infused_vuk_units) + " VUK";
  // The rate is per atom and one ORV has 100,000,000 atoms, so 3 units per atom become 300,000,000
  // per ORV. Comparing with the maximum divided by the factor finds an overflow before the
  // multiplication could wrap.
  const u128 per_orv = d.infusion.units_per_orv_atom > kU128Max / 100'000'000
                           ? kU128Max
                           : d.infusion.units_per_orv_atom * 100'000'000;
  s.vuk_per_orv = protocols::format_vuk_amount(per_orv) + " VUK/ORV";
  s.infusion_bootstrap_height = config.network.name == "mainnet" ? 16777 : UINT32_MAX;
  // Asked for the height of the next block, not the tip, as the pool rows do.
  s.infusion_active = protocols::is_vuk_infusion_active(
      config, static_cast<uint32_t>(std::max<size_t>(chain.blocks->size(), 1)));
  s.pow_bits = consensus.pow_bits;
  s.data_dir = config.node.data_dir;
  s.pools_protocol_address = config.pools.protocol_address;
  s.ons_protocol_name = config.ons.protocol_name;
  s.ons_protocol_address = config.ons.protocol_address;
  s.coinbase_maturity = consensus.coinbase_maturity;
  s.target_spacing_secs = consensus.target_spacing_secs;
  s.governance_activation_height = config.verified_governance.activation_height;
  s.pools_activation_height = config.pools.activation_height;
  s.ons_activation_height = config.ons.activation_height;
  s.p2p_enabled = config.p2p.enabled;
  s.protocol_features = config::format_protocol_features_line(config);
  s.ons_name_count = d.ons_name_count;
  s.verified_wallet_count = d.governance.verified_wallets.size();
  s.verified_pool_count = d.governance.verified_pools.size();
  s.report_case_count = d.governance.report_cases.size();
  s.moderator_count = 0;
  // The map also holds candidates in other states, so its size would be too large a count.
  for (const auto& [address, candidate] : d.governance.moderators) {
    if (candidate.status == protocols::kGovernanceActive) ++s.moderator_count;
  }
  // Reads the pool rows already in the snapshot, which is why they must be set before this call.
  s.pool_count = std::max<uint64_t>(d.pool_registry.size(), s.pool_rows.size());
  return {};
}

// ---- Wallet view ------------------------------------------------------------------------

WalletView empty_wallet_view(const config::Config& config, std::string_view payout_address) {
  WalletView view;
  std::string payout(trim_white_space(payout_address));
  if (!payout.empty()) {
    view.selected_address = payout;
    // An address that does not parse, or that belongs to another network, is still shown as
    // selected but adds no script, so no coins are counted for it.
    if (auto parsed = chain::parse_address(payout);
        parsed.ok() && parsed->hrp == config.network.address_prefix) {
      view.scripts.insert(chain::p2pkh_script(parsed->payload));
    }
  }
  return view;
}

// Starts from the payout address's view and adds the wallet's keys to it. A payout address outside
// the wallet therefore counts towards the balances as well.
Result<WalletView> wallet_view_from_text(std::string_view text, const config::Config& config,
                                         std::string_view payout_address) {
  ORV_ASSIGN_OR_RETURN(wallet::WalletFile file, wallet::read_wallet_file_json(text));
  if (file.network != config.network.name) return Error("wallet network mismatch");
  WalletView view = empty_wallet_view(config, payout_address);
  view.key_count = file.keys.size();
  view.default_index = file.default_index;
  for (const auto& key : file.keys) {
    view.addresses.push_back(key.address);
    view.address_set.insert(key.address);
    // The address is listed before it is parsed, so a skipped key still shows in the address
    // lists; what it lacks is a script, and so a balance.
    auto parsed = chain::parse_address(key.address);
    if (!parsed.ok()) {
      // One bad key must not hide the balances of the others.
      view.notices.push_back(fmt::format("wallet key {} was skipped: {}", key.address,
                                         parsed.error().full_text()));
      continue;
    }
    view.scripts.insert(chain::p2pkh_script(parsed->payload));
  }
  // A default index beyond the keys leaves the default address empty instead of reading past the
  // end.
  if (file.default_index && *file.default_index < file.keys.size()) {
    view.default_address = file.keys[*file.default_index].address;
  }
  // The payout address has precedence; the wallet's default key is selected when none was given.
  if (view.selected_address.empty()) view.selected_address = view.default_address;
  return view;
}

// A file that cannot be found is no error and gives the payout address alone. A file that is there
// but empty or unreadable is tried up to 8 times, while text that was read is parsed once and its
// error returned at once.
Result<WalletView> read_wallet_view(const config::Config& config, std::string_view payout_address) {
  const std::filesystem::path path = storage::data_dir_paths(config.node.data_dir).wallet_json;
  platform::FileOps& ops = platform::file_ops();
  if (!ops.stat(path).ok()) return empty_wallet_view(config, payout_address);
  std::string remembered;
  for (int attempt = 1; attempt <= 8; ++attempt) {
    auto text = ops.read_file(path, kMaxWalletFileBytes);
    if (text.ok() && !trim_white_space(*text).empty()) {
      return wallet_view_from_text(*text, config, payout_address);
    }
    remembered = text.ok() ? "wallet.json file was empty" : text.error().full_text();
    // Another process replaces the file atomically; a moment later it is whole.
    if (attempt < 8) std::this_thread::sleep_for(std::chrono::milliseconds(12 + 8 * (attempt - 1)));
  }
  return Error(fmt::format("wallet.json is temporarily unavailable: {}", remembered));
}

// Visits each coin of the chain, so its cost grows with the whole coin set and not with the
// wallet. held_wallet_balances avoids this where it can.
OrvBalances wallet_balances(const chain::ChainState& chain, const ScriptSet& scripts, uint32_t maturity) {
  OrvBalances b;
  if (scripts.empty()) return b;
  const uint32_t tip = chain::chain_tip_height(chain);
  for (const auto& [outpoint, coin] : *chain.utxos) {
    if (!scripts.count(coin.tx_out.script_pubkey)) continue;
    uint64_t v = coin.tx_out.value;
    b.total = b.total > UINT64_MAX - v ? UINT64_MAX : b.total + v;
    // With maturity 10, a coinbase coin of height 100 has age 9 at tip 109 and is immature; at tip
    // 110 it is spendable. Other coins are mature at once.
    uint32_t age = tip >= coin.height ? tip - coin.height : 0;
    if (!(coin.is_coinbase && age < maturity)) b.mature = b.mature > UINT64_MAX - v ? UINT64_MAX : b.mature + v;
  }
  return b;
}

namespace {

// How many new blocks a kept coin list walks before a fresh count of the coins is cheaper.
constexpr uint32_t kWalletCoinWalkBlocks = 2'048;

// The wallet's coins on the last chain they were counted on, so that a re-read after a few
// new blocks walks those blocks instead of every coin of the chain.
struct WalletCoinSlot {
  PoisonMutex mutex{"wallet coin cache"};
  std::string data_dir;
  std::string network;
  ScriptSet scripts;
  // Height and hash name the block `coins` is valid for. They must change together with the list,
  // because walk_new_blocks relies on them to tell whether the chain still continues it.
  uint32_t height = 0;
  chain::Hash32 tip_hash{};
  std::unordered_map<chain::OutPoint, chain::CoinRecord, chain::OutPointHasher> coins;
  u128 total = 0;  // of `coins`; wide, so that removing a coin undoes adding it
};
WalletCoinSlot& wallet_coin_slot() {
  static WalletCoinSlot slot;
  return slot;
}

// The total grows for a new outpoint and not for a repeated one. An outpoint names one output of
// one transaction, so a repeat carries the same value.
void add_coin(WalletCoinSlot& slot, const chain::OutPoint& outpoint, const chain::CoinRecord& coin) {
  auto [it, inserted] = slot.coins.insert_or_assign(outpoint, coin);
  (void)it;
  if (inserted) slot.total += coin.tx_out.value;
}

// Starts from nothing, so whatever the slot held before is dropped. The slot's scripts must
// already be those of the current wallet.
void count_wallet_coins(WalletCoinSlot& slot, const chain::ChainState& chain) {
  slot.coins.clear();
  slot.total = 0;
  for (const auto& [outpoint, coin] : *chain.utxos) {
    if (slot.scripts.count(coin.tx_out.script_pubkey)) add_coin(slot, outpoint, coin);
  }
}

// The blocks above the slot's tip, applied as connecting them changed the chain's coins
// (spends first, pool shares creating none). Gives false when the chain does not continue the
// slot's tip or is too far ahead of it.
bool walk_new_blocks(WalletCoinSlot& slot, const chain::ChainState& chain) {
  const std::vector<chain::Block>& blocks = *chain.blocks;
  // The first test also protects the unsigned subtraction in the second. For a slot at height 100
  // and 104 blocks, the tip is 103 and three blocks are walked.
  if (blocks.size() <= slot.height || blocks.size() - 1 - slot.height > kWalletCoinWalkBlocks) return false;
  // Each header commits to the one before it, so an equal hash at this height means equal history
  // below. After a switch of branch the hash differs and the coins are counted afresh.
  if (chain::block_header_hash(blocks[slot.height].header) != slot.tip_hash) return false;
  for (size_t h = size_t{slot.height} + 1; h < blocks.size(); ++h) {
    const std::vector<chain::Transaction>& txs = blocks[h].transactions;
    for (size_t t = 0; t < txs.size(); ++t) {
      const chain::Transaction& tx = txs[t];
      if (chain::is_pool_share_transaction(tx)) continue;
      // The first transaction is the coinbase, whose input names no earlier coin.
      if (t != 0) {
        for (const chain::TxIn& in : tx.inputs) {
          // Blocks and transactions are taken in order, so a coin created earlier in this walk is
          // already listed and is removed again when a later transaction spends it.
          if (auto it = slot.coins.find(in.previous_output); it != slot.coins.end()) {
            slot.total -= it->second.tx_out.value;
            slot.coins.erase(it);
          }
        }
      }
      // Computed at the first output that pays the wallet, so the many transactions that do not
      // concern it are not hashed.
      std::optional<chain::Hash32> txid;
      for (size_t o = 0; o < tx.outputs.size(); ++o) {
        if (!slot.scripts.count(tx.outputs[o].script_pubkey)) continue;
        if (!txid) txid = chain::compute_txid(tx);
        add_coin(slot, chain::OutPoint{*txid, static_cast<uint32_t>(o)},
                 chain::CoinRecord{tx.outputs[o], static_cast<uint32_t>(h), t == 0});
      }
    }
  }
  return true;
}

// The wallet's coinbase coins still maturing: only the last `maturity` blocks can hold them.
u128 immature_coinbase(const WalletCoinSlot& slot, const chain::ChainState& chain, uint32_t maturity) {
  const std::vector<chain::Block>& blocks = *chain.blocks;
  // The slot must already stand at the chain's tip, since this height is used as an index into the
  // chain's blocks.
  const uint32_t tip = slot.height;
  u128 sum = 0;
  // With maturity 10 and tip 109 this visits heights 109 down to 100, the same boundary as in
  // wallet_balances. The second condition stops at height 0 on a short chain.
  for (uint64_t age = 0; age < maturity && age <= tip; ++age) {
    const auto h = static_cast<uint32_t>(tip - age);
    const std::vector<chain::Transaction>& txs = blocks[h].transactions;
    if (txs.empty()) continue;
    std::optional<chain::Hash32> txid;
    for (size_t o = 0; o < txs[0].outputs.size(); ++o) {
      if (!slot.scripts.count(txs[0].outputs[o].script_pubkey)) continue;
      if (!txid) txid = chain::compute_txid(txs[0]);
      // Looked up in the kept list so that a coin no longer there is not subtracted from the
      // total.
      auto it = slot.coins.find(chain::OutPoint{*txid, static_cast<uint32_t>(o)});
      if (it != slot.coins.end() && it->second.is_coinbase && it->second.height == h) sum += it->second.tx_out.value;
    }
  }
  return sum;
}

uint64_t saturate(u128 v) { return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v); }

}  // namespace

OrvBalances held_wallet_balances(const config::Config& config, const chain::ChainState& chain,
                                 const ScriptSet& scripts, uint32_t maturity) {
  // Without scripts or blocks there is nothing to keep, and a lock that reports failure makes the
  // kept coins unusable; both cases take the full count.
  if (scripts.empty() || chain.blocks->empty()) return wallet_balances(chain, scripts, maturity);
  WalletCoinSlot& slot = wallet_coin_slot();
  auto guard = slot.mutex.lock();
  if (!guard.ok()) return wallet_balances(chain, scripts, maturity);
  // The scripts are part of the comparison because the slot holds coins of the old scripts alone.
  // After a key is added, walking new blocks would miss the coins that key already had.
  const bool same_wallet =
      slot.data_dir == config.node.data_dir && slot.network == config.network.name && slot.scripts == scripts;
  if (!same_wallet) {
    slot.data_dir = config.node.data_dir;
    slot.network = config.network.name;
    slot.scripts = scripts;
  }
  // A changed wallet goes straight to the full count. The walk refuses before it touches the list,
  // so a refusal leaves nothing half applied.
  if (!same_wallet || !walk_new_blocks(slot, chain)) count_wallet_coins(slot, chain);
  // Set after the coins are brought up to date and before the immature sum, which reads this
  // height.
  slot.height = chain::chain_tip_height(chain);
  slot.tip_hash = chain::chain_tip_hash(chain);
  const u128 immature = immature_coinbase(slot, chain, maturity);
  // The subtraction cannot go below zero, as each immature coin counted is also part of the total.
  // Narrowing comes last, so the difference is taken on exact values.
  return OrvBalances{saturate(slot.total - immature), saturate(slot.total)};
}

// Clearing the directory makes the next call with a named data directory see a different wallet
// and count from the start.
void forget_held_wallet_coins() {
  bool poisoned = false;
  auto guard = wallet_coin_slot().mutex.lock_and_recover(poisoned);
  wallet_coin_slot().data_dir.clear();
  wallet_coin_slot().coins.clear();
  wallet_coin_slot().total = 0;
}

Status fill_balance_texts(WalletSnapshot& s, const OrvBalances& b) {
  const uint64_t immature = b.total > b.mature ? b.total - b.mature : 0;
  // The three amounts are checked before a text is stored, so an error leaves the balance texts as
  // they were.
  for (uint64_t v : {b.mature, immature, b.total}) {
    if (v > chain::kMaxMoney) return Error(std::string(kMaxMoneyError));
  }
  s.spendable_orv = orv_text(b.mature);
  s.immature_orv = orv_text(immature);
  s.total_orv = orv_text(b.total);
  return {};
}

// ---- Chain view -------------------------------------------------------------------------

std::vector<RecentBlockRow> build_recent_block_rows(
    std::string_view prefix, const std::vector<chain::Block>& blocks, const ScriptSet& wallet_scripts,
    const std::map<std::string, std::vector<std::string>>& names_by_owner,
    const protocols::PoolRegistry& pools, const config::Config& config) {
  std::vector<RecentBlockRow> rows;
  const size_t n = blocks.size();
  // The block at height 0 gets no row, so a chain with nothing above it gives an empty list.
  if (n < 2) return rows;
  // At most 32 rows, newest first: 100 blocks give heights 99 down to 68, and 33 blocks give 32
  // down to 1.
  const size_t lowest = n - 1 > 32 ? n - 32 : 1;
  for (size_t h = n - 1; h >= lowest; --h) {
    const chain::Block& block = blocks[h];
    RecentBlockRow row;
    uint64_t coinbase_total = 0;
    if (!block.transactions.empty()) {
      for (const auto& out : block.transactions[0].outputs) {
        coinbase_total = coinbase_total > UINT64_MAX - out.value ? UINT64_MAX : coinbase_total + out.value;
      }
    }
    const u128 vuk = block_vuk_fee_reward(block, config);
    row.reward_text = fmt::format("{} ORV + {} VUK", coinbase_total > chain::kMaxMoney ? "0" : orv_text(coinbase_total),
                                  protocols::format_vuk_amount(vuk));
    std::optional<chain::Hash32> pool = protocols::coinbase_pool_block_id(block.transactions);
    // The second marker is tried when the coinbase carries no pool block id.
    if (!pool) {
      if (auto label = mining::decode_pool_compat_label(block.transactions)) pool = label->pool_id;
    }
    if (pool) {
      row.pool_block = true;
      row.pool_id = chain::hash32_to_hex(*pool);
      // A pool the registry does not know still makes this a pool block, with its id and no name.
      if (const protocols::PoolEntry* entry = pools.find(*pool)) row.pool_name = entry->name;
    } else if (!block.transactions.empty()) {
      // Reached for blocks without a pool marker, so a pool block that pays the wallet is not
      // marked as mined by it.
      for (const auto& out : block.transactions[0].outputs) {
        if (wallet_scripts.count(out.script_pubkey)) row.mined_by_wallet = true;
      }
    }
    // Stays "Guest" unless the first coinbase output is a plain 25-byte pay-to-key-hash script.
    // fill_network_view compares with this very text to leave such blocks out, so both places must
    // change together.
    row.payee = "Guest";
    if (!block.transactions.empty() && !block.transactions[0].outputs.empty()) {
      const auto& script = block.transactions[0].outputs[0].script_pubkey;
      if (auto key = chain::p2pkh_key_hash(script); key && script.size() == 25) {
        row.payee = chain::address_to_string(chain::Address{std::string(prefix), *key});
      }
    }
    if (auto it = names_by_owner.find(row.payee); it != names_by_owner.end()) row.payee_names = it->second;
    row.block_hash = chain::hash32_to_hex(chain::block_header_hash(block.header));
    row.tx_count = block.transactions.size();
    row.height = static_cast<uint32_t>(h);
    row.time = row.display_time = block.header.time;
    row.from_local_chain = true;
    rows.push_back(std::move(row));
    if (h == lowest) break;
  }
  return rows;
}

// Averages over the last `count` intervals, or over the whole chain when it is shorter. With 101
// blocks and count 10, the times of heights 100 and 90 are compared; 6000 seconds between them
// give 600.
std::optional<uint32_t> average_block_spacing(const chain::ChainState& chain, uint32_t count) {
  const auto& blocks = *chain.blocks;
  if (blocks.size() < 3) return std::nullopt;
  const size_t t = blocks.size() - 1;
  const size_t s = t > count ? t - count : 0;
  const size_t span = t - s;
  // A count of 0 gives an empty span, which would divide by zero below.
  if (span == 0) return std::nullopt;
  uint32_t later = blocks[t].header.time, earlier = blocks[s].header.time;
  uint64_t d = later > earlier ? later - earlier : 0;
  // Block times may run backwards, which counts as no time passed. The result is at least 1, so
  // that fill_tip_view can use 0 for a figure that is missing.
  return static_cast<uint32_t>(std::max<uint64_t>(d / span, 1));
}

// Takes a tip as evidence when the peer was reached directly, was seen at most 30 seconds ago, and
// gave no error and a well-formed hash. The report sets `reachable` on probed rows alone, so the
// official publication and registry records do not move the network height.
std::optional<FreshPeerTip> extract_fresh_peer_tip(const ReachabilityEntry& e) {
  if (!e.reachable || !e.seen_age_secs || *e.seen_age_secs > 30 || !e.height) return std::nullopt;
  if (e.error && !trim_white_space(*e.error).empty()) return std::nullopt;
  if (!e.tip_hash) return std::nullopt;
  std::string hash(trim_white_space(*e.tip_hash));
  if (!chain::parse_hash32_hex(hash).ok()) return std::nullopt;
  return FreshPeerTip{*e.height, hash};
}

void fill_tip_view(WalletSnapshot& s, const config::Config& config, const chain::ChainState& chain,
                   const ScriptSet& wallet_scripts, const DerivedProtocolState& d) {
  s.tip_height = chain::chain_tip_height(chain);
  s.tip_hash = chain.blocks->empty() ? std::string(64, '0') : chain::hash32_to_hex(chain::chain_tip_hash(chain));
  s.mempool_count = chain.mempool->size();
  s.recent_blocks = build_recent_block_rows(config.network.address_prefix, *chain.blocks, wallet_scripts,
                                            d.names_by_owner, d.pool_registry, config);
  s.avg_spacing_10 = average_block_spacing(chain, 10).value_or(0);
  s.avg_spacing_20 = average_block_spacing(chain, 20).value_or(0);
  s.daa_text = format_daa_telemetry(config.consensus.target_spacing_secs, s.avg_spacing_10, s.avg_spacing_20);
}

void fill_network_view(WalletSnapshot& s, const NetworkReachabilityReport& report,
                       const DerivedProtocolState& d, uint64_t now_unix) {
  s.chain_notice = report.stale_warning;
  // The local tip is the starting assumption; a fresh peer tip can raise the height but not lower
  // it.
  s.network_height = s.tip_height;
  s.network_tip_hash = s.tip_hash;
  std::optional<FreshPeerTip> kept;
  for (const auto& entry : report.peers) {
    auto tip = extract_fresh_peer_tip(entry);
    // The highest tip wins, and among equal heights the row listed later.
    if (tip && (!kept || tip->height >= kept->height)) kept = std::move(tip);
  }
  if (kept) {
    // Must come before the height is raised below. With local height 100, a peer at 103 sets both
    // hash and height, one at 100 with another hash changes the hash alone, and one at 98 changes
    // nothing.
    if (s.network_height < kept->height) s.network_tip_hash = kept->hash;
    if (kept->height == s.tip_height && kept->hash != s.tip_hash) s.network_tip_hash = kept->hash;
    s.network_height = std::max(s.network_height, kept->height);
    // A text that came with the report has precedence; the two notices below are written when
    // there was none.
    const bool notice_blank = trim_white_space(s.chain_notice).empty();
    if (s.tip_height < kept->height && notice_blank) {
      s.chain_notice = fmt::format(
          "Local chain #{} is behind a recent direct peer observation #{} ({}...). ORV Rure is "
          "checking the chain in the background.",
          s.tip_height, kept->height, shorten_middle(kept->hash));
    } else if (!kept->hash.empty() && kept->height == s.tip_height && kept->hash != s.tip_hash && notice_blank) {
      s.chain_notice = fmt::format(
          "Equal-height competing tips are visible at #{}: local {} / network {}. ORV Rure keeps "
          "both views explicit while cumulative work or verified re-anchor resolves the branch.",
          s.tip_height, shorten_middle(s.tip_hash), shorten_middle(kept->hash));
    }
  }
  s.peer_rows.clear();
  for (const auto& e : report.peers) {
    PeerRow row;
    row.addr = e.addr;
    row.reachable = e.reachable;
    row.global_live = e.global_live;
    row.height = e.height;
    row.tip_hash = e.tip_hash.value_or("");
    row.user_agent = e.user_agent.value_or("");
    row.error = e.error.value_or("");
    row.node_id = e.node_id.value_or("");
    row.observed_addr = e.observed_addr.value_or("");
    row.listen_addr = e.listen_addr.value_or("");
    row.role = e.role.value_or("");
    row.miner_address = e.miner_address.value_or("");
    if (e.miner_address) row.names = names_of(d, *e.miner_address);
    row.last_seen_unix = e.last_seen_unix;
    row.seen_age_secs = e.seen_age_secs;
    s.peer_rows.push_back(std::move(row));
  }
  // With no peers in the report, as when P2P is off, the producers of recent local blocks stand in
  // as rows. The blocks run from newest to oldest, so the first one seen for a payee is its latest
  // and later ones are skipped.
  if (report.peers.empty()) {
    std::unordered_set<std::string> payees;
    for (const auto& block : s.recent_blocks) {
      if (block.payee == "Guest" || !payees.insert(block.payee).second) continue;
      uint64_t age = now_unix > block.time ? now_unix - block.time : 0;
      PeerRow row;
      row.addr = block.mined_by_wallet ? "local miner" : fmt::format("miner:{}", shorten_middle(block.payee));
      row.tip_hash = block.block_hash;
      row.user_agent = "observed-from-local-block-stream";
      row.role = block.mined_by_wallet ? "local miner" : "recent block producer";
      row.miner_address = block.payee;
      row.names = block.payee_names;
      row.height = block.height;
      row.last_seen_unix = block.time;
      row.seen_age_secs = age;
      // The age is measured from the block's own header time, and up to two hours counts as live.
      // These rows do not set `reachable`.
      row.global_live = age <= 7200;
      s.peer_rows.push_back(std::move(row));
    }
    std::stable_sort(s.peer_rows.begin(), s.peer_rows.end(), [](const PeerRow& a, const PeerRow& b) {
      uint32_t ha = a.height.value_or(0), hb = b.height.value_or(0);
      if (ha != hb) return ha > hb;
      return a.addr < b.addr;
    });
  }
  uint64_t reachable = 0, live = 0;
  for (const auto& row : s.peer_rows) {
    if (row.reachable) ++reachable;
    if (row.reachable || row.global_live) ++live;
  }
  // Each total is the larger of the report's figure and the count over the rows, so it is not
  // below what the list shows, even with rows made from blocks.
  s.known_peers = std::max<uint64_t>(report.known_peers, s.peer_rows.size());
  s.reachable_peers = std::max(report.reachable_peers, reachable);
  s.direct_reachable_peers = std::max(report.direct_reachable_peers, reachable);
  s.globally_live_peers = std::max(report.globally_live_peers, live);
  s.relay_capable = report.relay_capable;
  s.nat_private = report.nat_private;
}

}  // namespace orv::desktop
