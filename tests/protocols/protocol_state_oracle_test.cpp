// The carried protocol state against the replays from genesis: random chains of signed, mined
// name registrations, pool actions, pool shares, pool blocks, Library actions, VUK transfers,
// conversions, infusions and melts, VUK sale purchases and every governance action, valid and
// not, with forks; after
// every block the state the chain carries must equal the replay's, and every block verdict
// (of the node's block connection and of a replay from genesis) and transaction verdict (of
// mempool admission, behind the block's earlier transactions), with its text, must be the one
// the replay-based
// rule gives.
//   ORV_ORACLE_BLOCKS (default 150) and ORV_ORACLE_SEED (default 7) size a run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "chain/difficulty.h"
#include "chain/epochs.h"
#include "chain/genesis.h"
#include "chain/kept_protocol_states.h"
#include "chain/script.h"
#include "chain/test_keys.h"
#include "chain/validation.h"
#include "marker_fixtures.h"
#include "mempool/admission.h"
#include "protocols/governance/governance_markers.h"
#include "protocols/governance/governance_rules.h"
#include "protocols/governance/governance_state.h"
#include "protocols/pools/pool_share_target.h"
#include "protocols/pools/pool_block.h"
#include "protocols/pools/pool_share.h"
#include "protocols/pools/pplns.h"
#include "protocols/pools/pool_markers.h"
#include "protocols/pools/pool_registry.h"
#include "protocols/pools/pool_registry_cache.h"
#include "protocols/pools/pool_validation.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/protocol_state.h"
#include "protocols/protocol_tx_rules.h"
#include "protocols/vuk/infusion.h"
#include "protocols/vuk/vuk_block_rules.h"
#include "protocols/vuk/vuk_ledger.h"
#include "protocols/vuk/vuk_sale.h"
#include "protocols/vuk_pool_blocks.h"
#include "protocols/zoviz/zoviz.h"
#include "replayed_block_rules.h"
#include "records/hashing.h"
#include "storage/block_connect.h"
#include "support/chain_builder.h"
#include "util/clock.h"
#include "util/environment.h"
#include "util/text.h"

namespace orv::protocols {
namespace {

using test::bytes_of;

constexpr uint8_t kActors = 6;
constexpr uint8_t kProtocolFill = 0xA0;
constexpr u128 kVuk = static_cast<u128>(1'000'000'000'000'000'000ull);
constexpr uint8_t kPoolFill = 0xB0;

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr ? fallback : std::strtoull(text, nullptr, 10);
}

config::Config oracle_config() {
  config::Config config = orv::test::regtest_test_config();
  const config::Config limits = test::marker_config();
  config.library.max_title_bytes = limits.library.max_title_bytes;
  config.library.max_category_bytes = limits.library.max_category_bytes;
  config.library.max_page_bytes = limits.library.max_page_bytes;
  config.library.max_pages_per_post = limits.library.max_pages_per_post;
  config.library.max_comment_bytes = limits.library.max_comment_bytes;
  // A coinbase coin may be spent by the next block, so that actions start at once.
  config.consensus.coinbase_maturity = 1;
  config.ons.enabled = true;
  config.ons.activation_height = 3;
  config.ons.miner_split_activation_height = 25;
  config.ons.max_label_chars = 4;
  config.ons.marker_output_atoms = 1;
  config.ons.base_registration_atoms = 10;
  config.ons.price_coefficient_atoms = 3;
  config.ons.protocol_address =
      test::address_text(kProtocolFill, config.network.address_prefix);
  config.ons.protocol_name = "ons";
  config.library.enabled = true;
  config.library.activation_height = 2;
  config.library.marker_output_atoms = 1;
  config.library.max_comment_depth = 2;
  // The last actor holds the VUK supply, so that it can hand VUK out.
  config.features.vuk_native_coin_enabled = true;
  config.vuk.enabled = true;
  config.vuk.activation_height = 4;
  config.vuk.conversion_activation_height = 12;
  config.vuk.marker_output_atoms = 1;
  config.vuk.protocol_address = chain::address_to_string(
      chain::Address{config.network.address_prefix, orv::test::fixed_key(kActors).key_hash});
  // The sale in small listings that the purchases exhaust.
  config.vuk_swap.enabled = true;
  config.vuk_swap.activation_height = 4;
  config.vuk_swap.marker_output_atoms = 1;
  config.vuk_swap.sale_total_units = u128_to_string(40 * kVuk);
  config.vuk_swap.sale_batch_units = u128_to_string(6 * kVuk);
  config.vuk_swap.sale_start_price_atoms_per_vuk = 1'000;
  config.vuk_swap.sale_step_price_atoms_per_vuk = 500;
  config.vuk_swap.protocol_fee_bps = 10;
  // Pools with prices a coin pays several times over, and room for only a few of them, so
  // that every action rule's refusal comes up.
  config.features.pooled_mining_enabled = true;
  config::PoolsSettings& pools = config.pools;
  pools.enabled = true;
  pools.activation_height = 4;
  pools.protocol_name = "pools";
  pools.protocol_address = test::address_text(kPoolFill, config.network.address_prefix);
  pools.max_name_chars = 8;
  pools.max_name_bytes = 16;
  pools.marker_output_atoms = 1;
  pools.base_create_atoms = 2'001;
  pools.base_capacity_slots = 8;
  pools.capacity_step_atoms = 501;
  pools.capacity_step_slots = 8;
  pools.max_capacity_slots = 32;
  pools.max_active_pools = 5;
  pools.max_commission_bps = 2000;
  pools.share_window_blocks = 360;
  pools.share_target_bits = "0x207fffff";
  pools.max_share_txs_per_block = 128;
  pools.share_stale_blocks = 6;
  // Bonds of a few base units, which any actor that received VUK from the supply's holder
  // can lock.
  config::VerifiedGovernanceSettings& governance = config.verified_governance;
  governance.enabled = true;
  governance.activation_height = 4;
  governance.marker_output_atoms = 1;
  governance.wallet_bond_units = "100";
  governance.pool_bond_units = "100";
  governance.moderator_bond_units = "50";
  governance.report_bond_units = "10";
  governance.min_lock_blocks = 3;
  governance.appeal_window_blocks = 5;
  governance.max_active_reports = 6;
  governance.max_initial_slash_bps = 2500;
  governance.max_avatar_bytes = 1000;
  governance.max_display_name_bytes = 8;
  governance.max_avatar_ref_bytes = 8;
  governance.max_evidence_ref_bytes = 8;
  return config;
}

std::string hex(const std::string& text) {
  return hex_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string message_of(const Status& status) { return status.ok() ? "" : status.error().message(); }
template <typename T>
std::string message_of(const Result<T>& result) {
  return result.ok() ? "" : result.error().message();
}

// The actors hold keys; the protocol address holds none.
const orv::test::TestKey& key_of(uint8_t actor) { return orv::test::fixed_key(actor); }
chain::Address address_of(uint8_t actor, const config::Config& config) {
  return chain::Address{config.network.address_prefix, key_of(actor).key_hash};
}

// The protocols' provider with its block rules in the replay form: each rebuilds its state
// from the blocks below the block, which it is told before every use.
class ReplayBlockRules final : public chain::ProtocolRules {
 public:
  std::span<const chain::Block> prefix;

  Result<uint64_t> check_infusion_marker_rule(const config::Config& c,
                                              std::span<const chain::TxOut> outputs,
                                              uint32_t h) const override {
    return carried_->check_infusion_marker_rule(c, outputs, h);
  }
  Result<uint64_t> ons_miner_split_fee(const config::Config& c,
                                       std::span<const chain::TxOut> outputs,
                                       uint32_t h) const override {
    return carried_->ons_miner_split_fee(c, outputs, h);
  }
  Result<uint64_t> check_library_fees(const config::Config& c,
                                      std::span<const chain::TxOut> outputs,
                                      uint32_t h) const override {
    return carried_->check_library_fees(c, outputs, h);
  }
  Result<uint64_t> vuk_swap_protocol_fee(const config::Config& c,
                                         std::span<const chain::TxOut> outputs,
                                         uint32_t h) const override {
    return carried_->vuk_swap_protocol_fee(c, outputs, h);
  }
  uint8_t classify_marker_transaction(const config::Config& c,
                                      const chain::Transaction& tx) const override {
    return carried_->classify_marker_transaction(c, tx);
  }
  Result<std::optional<uint64_t>> check_zoviz_rules(const chain::Transaction& tx,
                                                    const chain::UtxoView& utxos, uint32_t h,
                                                    const config::Config& c) const override {
    return carried_->check_zoviz_rules(tx, utxos, h, c);
  }
  Status validate_block_ons_rules(std::span<const chain::Transaction> txs,
                                  const chain::ProtocolStateBase&, uint32_t h,
                                  const config::Config& c) const override {
    return protocols::validate_block_ons_rules(txs, prefix, h, c);
  }
  Status validate_block_vuk_rules(std::span<const chain::Transaction> txs,
                                  std::span<const chain::Block>,
                                  const chain::ProtocolStateBase&, const chain::UtxoSet& u,
                                  uint32_t h, const config::Config& c) const override {
    return validate_block_vuk_rules_replay(txs, prefix, u, h, c, ReplayVukPoolBlocks(c, prefix));
  }
  Status validate_block_vuk_sale_rules(std::span<const chain::Transaction> txs,
                                       const chain::ProtocolStateBase&, const chain::UtxoSet& u,
                                       uint32_t h, const config::Config& c) const override {
    return protocols::validate_block_vuk_sale_rules(txs, prefix, u, h, c);
  }
  Status validate_block_pool_rules(std::span<const chain::Transaction> txs,
                                   std::span<const chain::Block> below,
                                   const chain::ProtocolStateBase& s, const chain::UtxoSet& u,
                                   uint32_t h, const config::Config& c) const override {
    (void)s;
    (void)below;
    return testing::replayed_pool_block_rule(txs, prefix, u, h, c);
  }
  Status validate_block_library_rules(const chain::Block& block, const chain::ProtocolStateBase&,
                                      const chain::UtxoSet& utxos, uint32_t h,
                                      const config::Config& c) const override {
    return protocols::validate_block_library_rules(block, prefix, utxos, h, c);
  }
  Status validate_block_governance_rules(std::span<const chain::Transaction> txs,
                                         const chain::ProtocolStateBase&,
                                         const chain::UtxoSet& u, uint32_t h,
                                         const config::Config& c) const override {
    return testing::replayed_governance_block_rule(txs, prefix, u, h, c);
  }

 private:
  std::shared_ptr<const chain::ProtocolRules> carried_ = protocol_rules_provider();
};

// Admission's rules of names and the Library in the replay form, the others the provider's.
class ReplayTransactionRules final : public TransactionProtocolRules {
 public:
  Result<std::shared_ptr<const PoolRegistry>> pool_registry_at_height(
      const config::Config& c, const std::vector<chain::Block>& blocks) const override {
    ORV_ASSIGN_OR_RETURN(PoolRegistry registry, replay_pool_registry(c, blocks));
    return std::make_shared<const PoolRegistry>(std::move(registry));
  }
  Status validate_pool_transaction(PoolShareContext& context, const chain::Transaction& tx,
                                   const std::vector<chain::Block>& blocks,
                                   const chain::UtxoSet& utxos, uint32_t h, uint64_t fee,
                                   const config::Config& c) const override {
    return carried_->validate_pool_transaction(context, tx, blocks, utxos, h, fee, c);
  }
  Result<u128> check_vuk_transaction(const chain::Transaction& tx, const chain::ChainState& chain,
                                     uint32_t h, const config::Config& c) const override {
    return check_vuk_transaction_replay(tx, chain, h, c);
  }
  Status check_infusion_transaction(const chain::Transaction& tx, const chain::ChainState& chain,
                                    uint32_t h, const config::Config& c) const override {
    return check_infusion_transaction_replay(tx, chain, h, c);
  }
  Result<uint64_t> check_vuk_sale_buy(const chain::Transaction& tx, const chain::ChainState& chain,
                                      uint32_t h, const config::Config& c) const override {
    return protocols::check_vuk_sale_buy(tx, chain, h, c);
  }
  Status check_ons_transaction(const chain::Transaction& tx, const chain::ChainState& chain,
                               uint32_t h, const config::Config& c) const override {
    return protocols::check_ons_transaction(tx, *chain.blocks, h, c);
  }
  Status check_library_transaction(const chain::Transaction& tx, const chain::ChainState& chain,
                                   const chain::UtxoSet& utxos, uint32_t h,
                                   const config::Config& c) const override {
    return protocols::check_library_transaction(tx, *chain.blocks, chain::UtxoSetView(utxos), h,
                                                c);
  }
  Status check_governance_transaction(const chain::Transaction& tx,
                                      const chain::ChainState& chain,
                                      const chain::UtxoSet& utxos, uint32_t h,
                                      const config::Config& c) const override {
    if (!has_governance_marker(tx.outputs, c)) return {};
    ORV_ASSIGN_OR_RETURN(const testing::ReplayedGovernance replayed,
                         testing::replay_governance(*chain.blocks, c));
    return protocols::check_governance_transaction(tx, replayed.state, replayed.spendable,
                                                   *chain.mempool, utxos, h, c, replayed.pools,
                                                   governance_vuk_step(c));
  }

 private:
  std::shared_ptr<const TransactionProtocolRules> carried_ =
      protocol_transaction_rules_provider();
};

class Oracle {
 public:
  explicit Oracle(uint64_t seed) : random_(seed) {}

  void run(size_t target_blocks) {
    auto initial = initial_protocol_state(config_);
    ASSERT_TRUE(initial.ok());
    auto genesis = chain::new_chain_from_genesis(config_);
    ASSERT_TRUE(genesis.ok()) << genesis.error().full_text();
    live_ = std::move(genesis).value();
    blocks_ = *live_.blocks;
    ProtocolState after_genesis = *initial;
    ASSERT_TRUE(apply_protocol_block(after_genesis, blocks_[0], {}, 0, config_).ok());
    states_.push_back(std::move(after_genesis));
    utxo_history_.push_back(*live_.utxos);
    while (blocks_.size() < target_blocks) {
      if (blocks_.size() > 6 && chance(20)) fork();
      const chain::Block candidate = random_block();
      const uint32_t height = static_cast<uint32_t>(blocks_.size());
      const std::string reference = reference_verdict(candidate, height);
      ProtocolState next = states_.back();
      ASSERT_EQ(message_of(connect_protocol_block(next, candidate, blocks_, utxo_history_.back(), height,
                                                  config_)),
                reference)
          << "block at height " << height;
      // The seam's form, which leaves the state before the block alone.
      const ProtocolState before = states_.back();
      auto through_seam = chain::connect_protocol_block(*protocol_rules_provider(), states_.back(),
                                                        candidate, blocks_, utxo_history_.back(),
                                                        height, config_);
      ASSERT_EQ(message_of(through_seam), reference) << "seam, height " << height;
      ASSERT_EQ(states_.back(), before);
      if (through_seam.ok()) {
        ASSERT_EQ(dynamic_cast<const ProtocolState&>(**through_seam), next) << height;
      }
      compare_transactions(candidate, height);
      // The whole block check with the block rules in the replay form, against the node's own
      // block connection on the chain it keeps, and against a replay from genesis.
      replay_rules_->prefix = blocks_;
      chain::UtxoSet scratch = utxo_history_.back();
      const std::string full_reference = message_of(chain::validate_and_connect_block(
          blocks_, candidate, scratch, config_, *replay_rules_, unix_time_now()));
      chain::ChainState connected = live_;
      ASSERT_EQ(message_of(storage::connect_block_to_chain(connected, candidate, config_)),
                full_reference)
          << "connected block at height " << height;
      if (!full_reference.empty() && (blocks_.size() < 120 || chance(10))) {
        std::vector<chain::Block> extended = blocks_;
        extended.push_back(candidate);
        ASSERT_EQ(message_of(chain::validate_chain_from_genesis(extended, *live_.utxos, config_,
                                                                unix_time_now())),
                  full_reference)
            << "replayed chain ending at height " << height;
        ++replays_compared;
      }
      ++blocks_judged;
      // A block the protocols refuse is refused whole, by their rule or an earlier check.
      if (!reference.empty()) {
        ASSERT_FALSE(full_reference.empty()) << "height " << height;
        ++blocks_refused;
      }
      if (!full_reference.empty()) {
        ++blocks_refused_whole;
        continue;
      }
      live_ = std::move(connected);
      blocks_.push_back(candidate);
      states_.push_back(std::move(next));
      utxo_history_.push_back(*live_.utxos);
      const OnsIndex names = *build_ons_index(config_, blocks_);
      const LibraryState library = *build_library_state(config_, blocks_);
      const VukSaleState sold = *replay_vuk_sale_purchases(config_, blocks_);
      ASSERT_EQ(states_.back().ons, names) << "height " << height;
      ASSERT_EQ(states_.back().library.state(), library) << "height " << height;
      const VukLedger ledger = *build_vuk_ledger(config_, blocks_, ReplayVukPoolBlocks(config_, blocks_));
      const InfusionState infusion = *build_infusion_state(config_, blocks_);
      ASSERT_EQ(states_.back().vuk.ledger, ledger) << "height " << height;
      ASSERT_EQ(states_.back().vuk.infusion, infusion) << "height " << height;
      ASSERT_EQ(states_.back().vuk.sale, sold) << "height " << height;
      auto carried = tip_protocol_state(live_, config_);
      ASSERT_TRUE(carried.ok()) << carried.error().full_text();
      ASSERT_EQ((*carried)->ons, names) << "carried, height " << height;
      ASSERT_EQ((*carried)->library.state(), library) << "carried, height " << height;
      ASSERT_EQ((*carried)->vuk.ledger, ledger) << "carried, height " << height;
      ASSERT_EQ((*carried)->vuk.sale, sold) << "carried, height " << height;
      const PoolRegistry pools = *replay_pool_registry(config_, blocks_);
      ASSERT_EQ(*states_.back().pools, pools) << "height " << height;
      ASSERT_EQ(*(*carried)->pools, pools) << "carried, height " << height;
      auto cached = pool_registry_at_height(config_, blocks_);
      ASSERT_TRUE(cached.ok());
      ASSERT_EQ(**cached, pools) << "cached, height " << height;
      const GovernanceState governance = *build_governance_state(config_, blocks_);
      ASSERT_EQ(states_.back().governance, governance) << "height " << height;
      ASSERT_EQ((*carried)->governance, governance) << "carried, height " << height;
      // The spendable VUK the next block is judged against, as the ledger replay ends.
      ASSERT_EQ(governance_spendable_vuk(states_.back()), ledger) << "height " << height;
      for (const auto& [text, candidate] : governance.moderators) {
        if (candidate.activated_height) elections_.emplace(text, *candidate.activated_height);
      }
    }
    ASSERT_TRUE(chain::validate_chain_from_genesis(blocks_, *live_.utxos, config_,
                                                   unix_time_now())
                    .ok());
    const LibraryState state = states_.back().library.state();
    posts = state.posts.size();
    comments = state.comments.size();
    names = states_.back().ons.size();
    pools = states_.back().pools->size();
    for (const LibraryPost& post : state.posts) votes += post.upvotes + post.downvotes;
    for (const LibraryComment& comment : state.comments) votes += comment.upvotes + comment.downvotes;
    for (const auto& [listing, units] : states_.back().vuk.sale) vuk_sold += units / kVuk;
    for (const auto& [address, units] : states_.back().vuk.ledger) {
      if (address != config_.vuk.protocol_address && units != 0) ++vuk_holders;
    }
    count_accepted_actions();
    const GovernanceState& governance = states_.back().governance;
    governance_locks = governance.locks.size();
    verifications = governance.verified_wallets.size() + governance.verified_pools.size();
    reports = governance.report_cases.size();
    for (const auto& [id, report] : governance.report_cases) decided += report.status != "open";
    elected = elections_.size();
  }

  size_t blocks_judged = 0;
  size_t blocks_refused = 0;
  size_t transactions_judged = 0;
  size_t transactions_refused = 0;  // by admission
  size_t forks = 0;
  size_t replays_compared = 0;
  size_t blocks_refused_whole = 0;  // by any check, not only the protocols' block rules
  // Of the final state: how much of it the run built.
  size_t votes = 0;
  size_t posts = 0;
  size_t comments = 0;
  size_t names = 0;
  size_t vuk_sold = 0;  // whole VUK
  size_t vuk_holders = 0;  // addresses other than the protocol's with VUK
  size_t pools = 0;
  size_t governance_transactions = 0;
  size_t governance_locks = 0;
  size_t verifications = 0;
  size_t reports = 0;
  size_t decided = 0;
  size_t elected = 0;  // elections in the chain
  // The actions of every kind in the final chain, which every rule accepted.
  std::map<std::string, size_t> accepted;

 private:
  void count_accepted_actions() {
    static constexpr std::string_view kKinds[] = {
        "ONS1|",         "LIB1|post|",       "LIB1|comment|",    "LIB1|vote|",
        "LIB1|edit|",    "LIB1|delete|",     "VUK1|transfer|",   "VUK1|convert-token|",
        "VUKSWAP1|",     "RIDIZA1|",         "POOLCREATE1|",     "POOLTOPUP1|",
        "POOLCOMMISSION1|", "POOLRENAME1|",  "BLAST1|vault|"};
    static constexpr const char* kGovernance[] = {"VGOV1|wallet",    "VGOV1|pool",
                                                  "VGOV1|report",    "VGOV1|mod_apply",
                                                  "VGOV1|vote",      "VGOV1|decision"};
    for (std::string_view kind : kKinds) accepted[std::string(kind.substr(0, kind.size() - 1))];
    for (const char* kind : kGovernance) accepted[kind];
    for (size_t h = 1; h < blocks_.size(); ++h) {
      const std::vector<chain::Transaction>& txs = blocks_[h].transactions;
      accepted["pool block"] += coinbase_pool_block_id(txs).has_value();
      for (size_t t = 1; t < txs.size(); ++t) {
        accepted["pool share"] += chain::is_pool_share_transaction(txs[t]);
        accepted["BLAST1|claim"] +=
            has_blast_claim_marker(txs[t].inputs, config_.network.address_prefix);
        for (const GovernanceMarker& marker : collect_governance_markers(txs[t].outputs, config_)) {
          ++accepted[kGovernance[marker.action.index()]];
        }
        for (const chain::TxOut& out : txs[t].outputs) {
          const std::string_view text(reinterpret_cast<const char*>(out.script_pubkey.data()),
                                      out.script_pubkey.size());
          for (std::string_view kind : kKinds) {
            if (text.substr(0, kind.size()) == kind) {
              ++accepted[std::string(kind.substr(0, kind.size() - 1))];
            }
          }
        }
      }
    }
  }

  bool chance(int one_in) { return std::uniform_int_distribution<int>(0, one_in - 1)(random_) == 0; }
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  // A pool block's coinbase names the pool and pays `pool_outputs`; any other pays every actor.
  chain::Block block_of(std::vector<chain::Transaction> txs,
                        const std::optional<chain::Hash32>& pool = std::nullopt,
                        std::vector<chain::TxOut> pool_outputs = {}) {
    chain::Transaction coinbase;
    coinbase.version = 1;
    coinbase.inputs.push_back(
        chain::TxIn{chain::OutPoint::null(), bytes_of("h" + std::to_string(blocks_.size()) + "-" +
                                                      std::to_string(serial_++)), 0});
    if (pool) {
      coinbase.inputs[0].signature_script =
          pool_block_coinbase_script(static_cast<uint32_t>(blocks_.size()), serial_++, *pool);
      coinbase.outputs = std::move(pool_outputs);
    }
    for (uint8_t actor = 1; !pool && actor <= kActors; ++actor) {
      coinbase.outputs.push_back(chain::TxOut{
          kCoinValue, chain::p2pkh_script(address_of(actor, config_).payload)});
    }
    const uint32_t height = static_cast<uint32_t>(blocks_.size());
    chain::Block block;
    block.header.version = chain::expected_block_version(config_, height);
    block.header.prev_block_hash = chain::block_header_hash(blocks_.back().header);
    block.header.bits = *chain::next_block_bits(config_, blocks_, blocks_.size(), height);
    block.header.time = blocks_.back().header.time + 60;
    block.transactions.push_back(std::move(coinbase));
    for (auto& tx : txs) block.transactions.push_back(std::move(tx));
    orv::test::reseal_block(block);
    return block;
  }

  // Back to a kept state a few blocks down, and on from there along another branch. The
  // node's chain keeps the protocol states it had: those above the fork no longer match it.
  void fork() {
    const size_t keep = blocks_.size() - 1 - pick(std::min<size_t>(8, blocks_.size() - 2));
    blocks_.resize(keep);
    states_.resize(keep);
    utxo_history_.resize(keep);
    live_.blocks = std::make_shared<std::vector<chain::Block>>(blocks_);
    live_.utxos = std::make_shared<chain::UtxoSet>(utxo_history_.back());
    ++forks;
  }

  std::string reference_verdict(const chain::Block& block, uint32_t height) {
    return message_of(testing::replayed_protocol_block_rules(block, blocks_, utxo_history_.back(),
                                                             height, config_));
  }

  void compare_transactions(const chain::Block& block, uint32_t height) {
    const ProtocolState& tip = states_.back();
    const chain::UtxoSetView view(utxo_history_.back());
    for (size_t t = 1; t < block.transactions.size(); ++t) {
      const chain::Transaction& tx = block.transactions[t];
      const std::string names = message_of(check_ons_transaction(tx, blocks_, height, config_));
      if (has_governance_marker(tx.outputs, config_)) ++governance_transactions;
      const std::string library =
          message_of(check_library_transaction(tx, blocks_, view, height, config_));
      ASSERT_EQ(message_of(check_ons_transaction_against(tx, tip.ons, height, config_)), names);
      ASSERT_EQ(message_of(tip.library.validate_transaction(tx, view, height, config_)), library);
      const uint64_t fee = chain::verify_transaction_inputs(tx, utxo_history_.back(), height, config_)
                               .ok()
                               ? *chain::verify_transaction_inputs(tx, utxo_history_.back(), height,
                                                                   config_)
                               : 0;
      PoolShareContext carried_context;
      carried_context.registry = tip.pools;
      PoolShareContext replay_context;
      replay_context.registry =
          std::make_shared<const PoolRegistry>(*replay_pool_registry(config_, blocks_));
      ASSERT_EQ(message_of(validate_pool_transaction(carried_context, tx, blocks_, view, height,
                                                     fee, config_)),
                message_of(validate_pool_transaction(replay_context, tx, blocks_, view, height,
                                                     fee, config_)));
      // Admission to the node's chain with the block's earlier transactions pooled before
      // it (those admission takes), against admission with the replay-form rules.
      auto admitted = [&](const std::shared_ptr<const TransactionProtocolRules>& rules) {
        ScopedEnvironment scope([&](Environment& e) { e.transaction_rules = rules; });
        chain::ChainState pool = live_;
        pool.mempool = std::make_shared<std::vector<chain::Transaction>>();
        pool.mempool_index.reset();
        for (size_t earlier = 1; earlier < t; ++earlier) {
          (void)mempool::admit_transaction_to_mempool(pool, block.transactions[earlier], config_);
        }
        return message_of(mempool::admit_transaction_to_mempool(pool, tx, config_));
      };
      const std::string admission = admitted(protocol_transaction_rules_provider());
      ASSERT_EQ(admission, admitted(replay_tx_rules_)) << "admission at height " << height;
      if (!admission.empty()) ++transactions_refused;
      ++transactions_judged;
    }
  }

  // Ids the chain so far holds, of posts and comments, with their authors.
  void known_ids(std::vector<std::pair<std::string, std::string>>& posts,
                 std::vector<std::pair<std::string, std::string>>& comments) {
    const LibraryState state = states_.back().library.state();
    for (const LibraryPost& post : state.posts) posts.emplace_back(post.id, post.author);
    for (const LibraryComment& comment : state.comments) {
      comments.emplace_back(comment.id, comment.author);
    }
    // And those of the block being made, which its later transactions may name.
    posts.insert(posts.end(), block_posts_.begin(), block_posts_.end());
    comments.insert(comments.end(), block_comments_.begin(), block_comments_.end());
  }

  void note_block_records(const chain::Transaction& tx) {
    if (!collect_pool_create_markers(tx.outputs, config_).empty()) {
      block_pools_.push_back(chain::compute_txid(tx));
    }
    const std::vector<LibraryMarker> actions = collect_library_markers(tx.outputs, config_);
    if (actions.empty()) return;
    const std::string id = chain::hash32_to_hex(chain::compute_txid(tx));
    if (const auto* post = std::get_if<LibraryPostAction>(&actions.front().action)) {
      block_posts_.emplace_back(id, post->author);
    } else if (const auto* comment = std::get_if<LibraryCommentAction>(&actions.front().action)) {
      block_comments_.emplace_back(id, comment->author);
    }
  }

  std::string random_id(const std::vector<std::pair<std::string, std::string>>& ids) {
    if (ids.empty() || chance(6)) return std::string(64, "0123456789abcdef"[pick(16)]);
    return ids[pick(ids.size())].first;
  }

  uint8_t actor_of(const std::string& address) {
    for (uint8_t actor = 1; actor <= kActors; ++actor) {
      if (chain::address_to_string(address_of(actor, config_)) == address) return actor;
    }
    return 1;
  }

  std::vector<chain::TxOut> random_action(uint8_t& signer) {
    std::vector<std::pair<std::string, std::string>> posts;
    std::vector<std::pair<std::string, std::string>> comments;
    known_ids(posts, comments);
    const uint8_t actor = signer;
    const std::string me = chain::address_to_string(address_of(actor, config_));
    auto marker = [&](const std::string& text) {
      return chain::TxOut{chance(25) ? 2u : 1u, bytes_of(text)};
    };
    std::vector<chain::TxOut> outputs;
    if (chance(4)) return random_pool_action(signer);
    if (chance(4)) {
      outputs.push_back(marker(random_governance_text(signer)));
      if (chance(12)) outputs.push_back(marker(random_governance_text(signer)));
      return outputs;
    }
    auto someone = [&] {
      return chain::address_to_string(address_of(static_cast<uint8_t>(1 + pick(kActors)), config_));
    };
    auto vuk_amount = [&] {
      static const u128 kAmounts[] = {0, 1, kVukUnitsPerVuk, 40 * kVukUnitsPerVuk,
                                      1'000'000 * kVukUnitsPerVuk, kVukTotalSupplyUnits + 1};
      return u128_to_string(kAmounts[pick(std::size(kAmounts))]);
    };
    auto vuk_fee = [&] {
      return std::string(chance(3) ? "0" : "1000") + "|" + (chance(2) ? "VUK" : " orv ");
    };
    // VUK actions, mostly by the actor, sometimes in another's name (unauthorised).
    auto source = [&] { return chance(8) ? someone() : me; };
    switch (pick(13)) {
      case 12: {  // a Zoviz vault of one of the known codes, now and then not holding its total
        const uint32_t claims = 1 + static_cast<uint32_t>(pick(3));
        const uint64_t per_claim = 1'000;
        const auto text = format_blast_vault_marker(
            "ORV", address_of(actor, config_), *blast_code_hash(kZovizCodes[pick(3)]), per_claim,
            claims);
        outputs.push_back(chain::TxOut{per_claim * claims + (chance(8) ? 1 : 0), bytes_of(*text)});
        if (chance(12)) outputs.push_back(outputs.back());
        break;
      }
      case 7:
      case 8: {  // one transfer or two
        const int count = chance(4) ? 2 : 1;
        for (int i = 0; i < count; ++i) {
          outputs.push_back(marker("VUK1|transfer|" + source() + "|" + someone() + "|" +
                                   vuk_amount() + "|" + vuk_fee()));
        }
        break;
      }
      case 9: {  // a conversion, open only from its height
        const std::string destination = chance(8) ? "short" : "MatrixDestination" + std::to_string(pick(3));
        outputs.push_back(marker("VUK1|convert-token|" + source() + "|" + destination + "|" +
                                 vuk_amount() + "|" + vuk_fee()));
        if (chance(6)) {
          outputs.push_back(marker("VUK1|transfer|" + me + "|" + someone() + "|1|0|ORV"));
        }
        break;
      }
      case 10: {  // an infusion or a melt, which this network never activates
        if (chance(2)) {
          outputs.push_back(marker("RIDIZA1|infuse-vuk|v1|" + me + "|2100000000000000"));
        } else {
          outputs.push_back(marker("RIDIZA1|melt-orv|v1|" + me + "|100|0"));
        }
        break;
      }
      case 0: {  // a name, paid in full, by half or short
        static const char* const kNames[] = {"a", "b", "ab", "abc", "ons", "x1", "zz"};
        const std::string name = kNames[pick(std::size(kNames))];
        const uint64_t price = *ons_registration_price(config_, name);
        const uint64_t pay = std::vector<uint64_t>{price, price / 2, price - 1, price + 5}[pick(4)];
        outputs.push_back(chain::TxOut{
            pay, chain::p2pkh_script(
                     test::address_of(kProtocolFill, config_.network.address_prefix).payload)});
        const uint8_t owner = static_cast<uint8_t>(1 + pick(kActors));
        outputs.push_back(
            marker("ONS1|" + name + "|" + chain::address_to_string(address_of(owner, config_))));
        if (chance(10)) outputs.push_back(marker("ONS1|q|" + me));
        break;
      }
      case 1: {  // a post of pages, now and then broken
        const uint32_t total = 1 + static_cast<uint32_t>(pick(3));
        const std::string title = hex(std::string(1 + pick(3), 't'));
        std::vector<uint32_t> order;
        for (uint32_t i = 0; i < total; ++i) order.push_back(i);
        std::shuffle(order.begin(), order.end(), random_);
        if (chance(6)) order.back() = order.front();
        if (chance(8)) order.pop_back();
        for (uint32_t index : order) {
          outputs.push_back(marker("LIB1|post|v1|" + me + "|" + title + "|" + hex("c") + "|" +
                                   std::to_string(index) + "|" + std::to_string(total) + "|" +
                                   hex("p" + std::to_string(index))));
        }
        if (chance(10)) outputs.push_back(marker("LIB1|vote|v1|post|" + random_id(posts) + "|" + me + "|up"));
        break;
      }
      case 2: {  // a comment or a reply
        std::string parent = "-";
        if (!comments.empty() && chance(2)) parent = random_id(comments);
        outputs.push_back(marker("LIB1|comment|v1|" + random_id(posts) + "|" + parent + "|" + me +
                                 "|" + hex("hello")));
        break;
      }
      case 3:
      case 4: {  // a vote, of either kind, on either list
        const bool on_post = chance(2);
        const std::string kind = chance(8) ? (on_post ? "comment" : "post") : (on_post ? "post" : "comment");
        outputs.push_back(marker("LIB1|vote|v1|" + kind + "|" + random_id(on_post ? posts : comments) +
                                 "|" + me + "|" + (chance(2) ? "up" : "down")));
        break;
      }
      case 11: {  // a purchase, now and then off in one of its fields
        const uint32_t listing = static_cast<uint32_t>(pick(8));  // 7 is past the last
        u128 units = (1 + pick(3)) * kVuk;
        if (chance(12)) units = 0;
        if (chance(12)) units += kVuk / 2;
        auto listed = vuk_sale_price(config_, listing, units);
        uint64_t price = listed.ok() ? *listed : 1;
        if (chance(10)) price += 1;
        uint64_t fee = vuk_sale_fee_half(price);
        if (chance(10)) fee -= std::min<uint64_t>(fee, 1);
        uint64_t pay = price + fee;
        if (chance(10)) pay -= 1;
        const uint8_t buyer = chance(8) ? static_cast<uint8_t>(1 + pick(kActors)) : actor;
        outputs.push_back(chain::TxOut{
            pay, chain::p2pkh_script(chain::parse_address(config_.vuk.protocol_address)->payload)});
        const std::string text = "VUKSWAP1|sale-buy|v1|" +
                                 chain::address_to_string(address_of(buyer, config_)) + "|" +
                                 std::to_string(listing) + "|" + u128_to_string(units) + "|" +
                                 std::to_string(price) + "|" + std::to_string(fee);
        outputs.push_back(marker(text));
        if (chance(15)) outputs.push_back(marker(text));
        break;
      }
      default: {  // an edit or a deletion, mostly by the author
        const bool on_post = chance(2) || comments.empty();
        const auto& ids = on_post ? posts : comments;
        std::string id = random_id(ids);
        std::string author = me;
        for (const auto& [known, by] : ids) {
          if (known == id && !chance(6)) author = by;
        }
        signer = chance(8) ? actor : actor_of(author);
        const std::string kind = on_post ? "post" : "comment";
        if (chance(2)) {
          outputs.push_back(marker("LIB1|edit|v1|" + kind + "|" + id + "|" + author + "|" +
                                   hex("T") + "|" + hex("C") + "|" + hex("edited")));
        } else {
          outputs.push_back(marker("LIB1|delete|v1|" + kind + "|" + id + "|" + author));
        }
        break;
      }
    }
    return outputs;
  }

  // Every governance kind, mostly well formed and now and then not: bonds at and below their
  // minimum, locks at and below the shortest, other actors named, unknown targets.
  // Mostly signed by an actor with VUK to lock; a decision mostly by an elected moderator.
  std::string random_governance_text(uint8_t& signer) {
    const GovernanceState& state = states_.back().governance;
    const uint32_t height = static_cast<uint32_t>(blocks_.size());
    std::vector<uint8_t> holders;
    for (uint8_t actor = 1; actor <= kActors; ++actor) {
      const auto held =
          states_.back().vuk.ledger.find(chain::address_to_string(address_of(actor, config_)));
      if (held != states_.back().vuk.ledger.end() && held->second >= 1'000) holders.push_back(actor);
    }
    if (!holders.empty() && !chance(5)) signer = holders[pick(holders.size())];
    const std::string other =
        chain::address_to_string(address_of(static_cast<uint8_t>(1 + pick(kActors)), config_));
    const std::string me = chain::address_to_string(address_of(signer, config_));
    const std::string who = chance(8) ? other : me;
    const std::string until = std::to_string(height + 2 + pick(10));
    auto bond = [&](uint32_t minimum) {
      return std::to_string(minimum - (chance(6) ? 1 : 0) + pick(3));
    };
    const std::string hash = chance(8) ? "xyz" : std::string(64, "0123456789abcdef"[pick(16)]);
    std::vector<std::string> candidates;
    for (const auto& [text, candidate] : state.moderators) candidates.push_back(text);
    std::sort(candidates.begin(), candidates.end());
    std::vector<std::string> reports;
    for (const auto& [id, report] : state.report_cases) {
      if (report.status == "open" || chance(4)) reports.push_back(id);
    }
    std::sort(reports.begin(), reports.end());
    std::vector<chain::Hash32> pools;
    for (const auto& [id, entry] : states_.back().pools->pools) pools.push_back(id);
    for (const chain::Hash32& id : block_pools_) pools.push_back(id);
    std::vector<std::string> elected;
    for (const auto& [text, candidate] : state.moderators) {
      if (candidate.status == kGovernanceActive) elected.push_back(text);
    }
    std::sort(elected.begin(), elected.end());
    // Votes while there are candidates and decisions while there are moderators come often
    // enough that elections and decided cases happen.
    const size_t kind = !elected.empty() && !reports.empty() && chance(2) ? 5
                        : !candidates.empty() && chance(2)                ? 4
                                                                          : pick(6);
    switch (kind) {
      case 0:
        return "VGOV1|wallet|" + who + "|" + hex("me") + "|-|-|0|-|" + bond(100) + "|" + until;
      case 1: {
        // Mostly a registered pool, named by its manager.
        chain::Hash32 id{};
        id.fill(0xAA);
        std::string owner = who;
        if (!pools.empty() && !chance(6)) {
          id = pools[pick(pools.size())];
          const auto entry = states_.back().pools->pools.find(id);
          if (entry != states_.back().pools->pools.end() && !chance(6)) {
            owner = entry->second.manager_address;
            signer = actor_of(owner);
          }
        }
        return "VGOV1|pool|" + chain::hash32_to_hex(id) + "|" + owner + "|-|-|-|0|-|" + bond(100) +
               "|" + until;
      }
      case 2:
        return "VGOV1|report|" + who + "|wallet|" + other + "|spam|high|" + hash + "|-|" + bond(10);
      case 3:
        // A term long enough for the votes of a few blocks.
        return "VGOV1|mod_apply|" + who + "|" + hash + "|-|" + bond(50) + "|" +
               std::to_string(height + 2 + pick(80));
      case 4: {
        const std::string target =
            candidates.empty() || chance(6) ? other : candidates[pick(candidates.size())];
        return "VGOV1|vote|" + who + "|" + (chance(5) ? "budget" : "moderator") + "|" + target +
               "|" + (chance(4) ? "no" : "yes") + "|" +
               std::to_string(std::vector<int>{1, 20, 60, 120}[pick(4)]) + "|" +
               std::to_string(pick(6)) + "|" + until;
      }
      default: {
        std::string moderator = who;
        if (!elected.empty() && !chance(6)) {
          moderator = elected[pick(elected.size())];
          signer = actor_of(moderator);
        }
        const std::string report =
            reports.empty() || chance(6) ? "none:0" : reports[pick(reports.size())];
        static const char* const kWords[] = {"minor", "reject", "warning", "revoke"};
        const std::string word = chance(6) ? "ban" : kWords[pick(4)];
        return "VGOV1|decision|" + moderator + "|" + report + "|" + word + "|" +
               std::to_string(chance(6) ? 2501 : pick(2500));
      }
    }
  }

  // A pool action, valid or broken in one of the ways the rules name, with the protocol's
  // half of its price and a change output that leaves about the miner's half as fee.
  std::vector<chain::TxOut> random_pool_action(uint8_t& signer) {
    const config::PoolsSettings& p = config_.pools;
    std::vector<std::pair<chain::Hash32, PoolEntry>> known;
    for (const auto& [id, entry] : states_.back().pools->pools) known.emplace_back(id, entry);
    for (const chain::Hash32& id : block_pools_) known.emplace_back(id, PoolEntry{});
    const auto pool = [&]() -> std::pair<chain::Hash32, PoolEntry> {
      if (known.empty() || chance(8)) {
        chain::Hash32 id;
        id.fill(static_cast<uint8_t>(pick(256)));
        return {id, PoolEntry{}};
      }
      return known[pick(known.size())];
    };
    const auto address = [&](uint8_t actor) {
      return chain::address_to_string(address_of(actor, config_));
    };
    const auto marker = [&](const std::string& text) {
      return chain::TxOut{chance(25) ? 2u : 1u, bytes_of(text)};
    };
    // Mostly the pool's manager, signing for itself; now and then someone else on either side.
    const auto manager_of = [&](const PoolEntry& entry) {
      const std::string manager =
          entry.manager_address.empty() || chance(8) ? address(signer) : entry.manager_address;
      if (!chance(8)) signer = actor_of(manager);
      return manager;
    };
    uint64_t price = 0;
    std::vector<chain::TxOut> outputs;
    switch (pick(4)) {
      case 0: {
        static const char* const kNames[] = {"Alpha", " Beta ", "gamma", "  ", "toolongname"};
        const uint32_t slots = std::vector<uint32_t>{8, 16, 32, 12, 40}[pick(5)];
        const uint16_t commission = std::vector<uint16_t>{0, 100, 2000, 2001}[pick(4)];
        price = pool_create_price(config_, slots).ok() ? *pool_create_price(config_, slots) : 0;
        outputs.push_back(marker(pool_create_marker_text(kNames[pick(std::size(kNames))],
                                                         address(static_cast<uint8_t>(1 + pick(kActors))),
                                                         commission, slots)));
        break;
      }
      case 1: {
        const auto [id, entry] = pool();
        const uint32_t slots = std::vector<uint32_t>{8, 16, 24, 4, 0}[pick(5)];
        price = pool_top_up_price(p.capacity_step_atoms, p.capacity_step_slots, slots).ok()
                    ? *pool_top_up_price(p.capacity_step_atoms, p.capacity_step_slots, slots)
                    : 0;
        const std::string manager = manager_of(entry);
        outputs.push_back(marker(pool_top_up_marker_text(id, manager, slots)));
        break;
      }
      case 2: {
        const auto [id, entry] = pool();
        const uint16_t current = entry.commission_bps;
        const uint16_t value =
            std::vector<uint16_t>{current, static_cast<uint16_t>(current + 1),
                                  static_cast<uint16_t>(current / 2), 0}[pick(4)];
        const std::string manager = manager_of(entry);
        outputs.push_back(marker(pool_commission_marker_text(id, manager, value)));
        break;
      }
      default: {
        const auto [id, entry] = pool();
        static const char* const kNames[] = {"Renamed", "x", "\t", "  Spaced  "};
        const std::string manager = manager_of(entry);
        outputs.push_back(marker(pool_rename_marker_text(id, manager, kNames[pick(std::size(kNames))])));
        break;
      }
    }
    const uint64_t protocol_share = price / 2;
    const uint64_t miner_share = price - protocol_share;
    if (price != 0) {
      const uint64_t pay = chance(6) ? protocol_share - 1 : protocol_share;
      outputs.push_back(chain::TxOut{
          pay, chain::p2pkh_script(test::address_of(kPoolFill, config_.network.address_prefix).payload)});
    }
    if (chance(12)) outputs.push_back(marker(pool_commission_marker_text(pool().first, address(signer), 0)));
    // What the coin holds beyond the outputs so far is the fee, less this change (and the
    // one atom spend_by adds).
    uint64_t out_total = 1;
    for (const chain::TxOut& out : outputs) out_total += out.value;
    const uint64_t wanted_fee = std::vector<uint64_t>{miner_share, miner_share + 1'000,
                                                      miner_share == 0 ? 0 : miner_share - 1}[pick(3)];
    if (kCoinValue > out_total + wanted_fee) {
      outputs.push_back(chain::TxOut{kCoinValue - out_total - wanted_fee,
                                     chain::p2pkh_script(address_of(signer, config_).payload)});
    }
    return outputs;
  }

  // A transaction of `signer` spending one of its coins not yet spent in this block.
  std::optional<chain::Transaction> spend_by(uint8_t signer, std::vector<chain::TxOut> outputs,
                                             std::vector<chain::OutPoint>& spent) {
    const chain::Bytes script = chain::p2pkh_script(address_of(signer, config_).payload);
    for (const auto& [outpoint, coin] : utxo_history_.back()) {
      // Coinbase coins only: they pay every price and fee the actions ask.
      if (coin.tx_out.script_pubkey != script || coin.tx_out.value != kCoinValue) continue;
      if (std::find(spent.begin(), spent.end(), outpoint) != spent.end()) continue;
      spent.push_back(outpoint);
      chain::Transaction tx;
      tx.version = 1;
      tx.inputs.push_back(chain::TxIn{outpoint, {}, 0xFFFFFFFF});
      tx.outputs = std::move(outputs);
      tx.outputs.push_back(chain::TxOut{1, script});  // change, and a distinct txid
      tx.locktime = serial_++;
      orv::test::sign_input(tx, 0, key_of(signer), script);
      return tx;
    }
    return std::nullopt;
  }

  // Most blocks take only transactions that the block rules accept after the block's earlier
  // ones, so that the chain grows and later transactions build on earlier ones of the same
  // block; the others take whatever comes.
  chain::Block random_block() {
    std::vector<chain::Transaction> txs;
    std::vector<chain::OutPoint> spent;
    block_posts_.clear();
    block_comments_.clear();
    block_pools_.clear();
    const bool filtered = !chance(3);
    const uint32_t height = static_cast<uint32_t>(blocks_.size());
    chain::Block trial;
    trial.transactions.emplace_back();  // the coinbase's place
    // Now and then the supply's holder hands VUK to an actor, so that many can lock some.
    if (chance(3)) {
      const std::string to =
          chain::address_to_string(address_of(static_cast<uint8_t>(1 + pick(kActors - 1)), config_));
      auto gift = spend_by(kActors,
                           {chain::TxOut{1, bytes_of("VUK1|transfer|" + config_.vuk.protocol_address +
                                                     "|" + to + "|" + u128_to_string(kVuk) +
                                                     "|0|ORV")}},
                           spent);
      if (gift) {
        trial.transactions.push_back(*gift);
        if (validate_protocol_block(states_.back(), trial, blocks_, utxo_history_.back(), height,
                                    config_)
                .ok()) {
          txs.push_back(std::move(*gift));
        } else {
          trial.transactions.pop_back();
        }
      }
    }
    const size_t count = pick(6);
    for (size_t i = 0; i < count; ++i) {
      uint8_t signer = static_cast<uint8_t>(1 + pick(kActors));
      std::vector<chain::TxOut> outputs = random_action(signer);
      auto tx = spend_by(signer, std::move(outputs), spent);
      if (!tx) continue;
      if (filtered) {
        trial.transactions.push_back(*tx);
        if (!validate_protocol_block(states_.back(), trial, blocks_, utxo_history_.back(), height, config_)
                 .ok()) {
          trial.transactions.pop_back();
          continue;
        }
      }
      note_block_records(*tx);
      txs.push_back(std::move(*tx));
    }
    // Now and then a claim of a vault on the chain, with its code or another.
    if (chance(3)) {
      if (auto claim = random_zoviz_claim(spent)) {
        if (filtered) trial.transactions.push_back(*claim);
        if (!filtered || validate_protocol_block(states_.back(), trial, blocks_,
                                                 utxo_history_.back(), height, config_)
                             .ok()) {
          txs.push_back(std::move(*claim));
        } else {
          trial.transactions.pop_back();
        }
      }
    }
    // Shares of known pools (or of none), fresh, stale or signed by another key.
    const size_t shares = chance(2) ? pick(4) : 0;
    for (size_t i = 0; i < shares; ++i) {
      chain::Transaction share = random_share();
      if (filtered) {
        trial.transactions.push_back(share);
        if (!validate_protocol_block(states_.back(), trial, blocks_, utxo_history_.back(), height, config_)
                 .ok()) {
          trial.transactions.pop_back();
          continue;
        }
      }
      txs.push_back(std::move(share));
    }
    // Now and then a pool block of a known pool, paying its split or a reordered one; only
    // where the block pays no fee, so that its reward is the subsidy.
    const auto& pools = states_.back().pools->pools;
    const bool fee_free = std::all_of(txs.begin(), txs.end(), [](const chain::Transaction& tx) {
      return chain::is_pool_share_transaction(tx);
    });
    if (!pools.empty() && fee_free && chance(4)) {
      auto it = pools.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(pick(pools.size())));
      auto outputs = compute_pool_coinbase_outputs(config_, *states_.back().pools, blocks_, it->first,
                                                   chain::block_subsidy(config_, height));
      std::vector<chain::TxOut> paid = outputs.ok() ? *outputs : std::vector<chain::TxOut>{};
      if (paid.size() > 1 && chance(4)) std::reverse(paid.begin(), paid.end());
      if (paid.empty()) paid.push_back(chain::TxOut{1, chain::p2pkh_script(address_of(1, config_).payload)});
      return block_of(std::move(txs), it->first, std::move(paid));
    }
    return block_of(std::move(txs));
  }

  // A claim of a vault coin not yet spent in this block: one slice to a random actor and the
  // rest as the vault with one claim less, now and then with another code or a wrong rest.
  std::optional<chain::Transaction> random_zoviz_claim(std::vector<chain::OutPoint>& spent) {
    std::vector<std::pair<chain::OutPoint, chain::CoinRecord>> vaults;
    for (const auto& [outpoint, coin] : utxo_history_.back()) {
      if (std::find(spent.begin(), spent.end(), outpoint) != spent.end()) continue;
      if (decode_blast_vault_marker(coin.tx_out.script_pubkey, config_.network.address_prefix)) {
        vaults.emplace_back(outpoint, coin);
      }
    }
    if (vaults.empty()) return std::nullopt;
    const auto& [outpoint, coin] = vaults[pick(vaults.size())];
    const BlastVaultMarker vault =
        *decode_blast_vault_marker(coin.tx_out.script_pubkey, config_.network.address_prefix);
    std::string code = kZovizCodes[pick(3)];
    for (const char* known : kZovizCodes) {
      if (*blast_code_hash(known) == vault.code_hash && !chance(6)) code = known;
    }
    const chain::Address claimant = address_of(static_cast<uint8_t>(1 + pick(kActors)), config_);
    chain::Transaction tx;
    tx.version = 1;
    tx.inputs.push_back(chain::TxIn{
        outpoint, bytes_of("BLAST1|claim|" + chain::address_to_string(claimant) + "|" + code),
        0xFFFFFFFF});
    const uint64_t slice = static_cast<uint64_t>(vault.per_claim);
    tx.outputs.push_back(chain::TxOut{slice, chain::p2pkh_script(claimant.payload)});
    if (vault.remaining_claims > 1 && coin.tx_out.value > slice) {
      const auto rest = format_blast_vault_marker("ORV", *chain::parse_address(vault.owner),
                                                  vault.code_hash, vault.per_claim,
                                                  vault.remaining_claims - (chance(8) ? 0 : 1));
      tx.outputs.push_back(chain::TxOut{coin.tx_out.value - slice, bytes_of(*rest)});
    }
    spent.push_back(outpoint);
    return tx;
  }

  // A share of a random actor on a recent block, for a known pool or a random id.
  chain::Transaction random_share() {
    const auto& pools = states_.back().pools->pools;
    chain::Hash32 pool_id;
    pool_id.fill(static_cast<uint8_t>(pick(256)));
    if (!pools.empty() && !chance(6)) {
      auto it = pools.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(pick(pools.size())));
      pool_id = it->first;
    }
    const uint8_t actor = static_cast<uint8_t>(1 + pick(kActors));
    const uint32_t tip = static_cast<uint32_t>(blocks_.size() - 1);
    const uint32_t parent = tip - static_cast<uint32_t>(pick(std::min<size_t>(9, tip + 1)));
    const std::string miner = chain::address_to_string(address_of(actor, config_));
    const chain::Hash32 parent_hash = chain::block_header_hash(blocks_[parent].header);
    const ShareWorkHasher hasher(pool_id, miner, parent, parent_hash);
    const uint64_t nonce = *search_pool_share_nonce(
        hasher, *parse_share_target_bits(config_.pools.share_target_bits), pick(4));
    const uint8_t signer = chance(10) ? static_cast<uint8_t>(1 + pick(kActors)) : actor;
    const chain::Hash32 digest = pool_share_signing_hash(pool_id, miner, parent, parent_hash, nonce);
    return build_pool_share_transaction(pool_share_marker_text(
        pool_id, miner, parent, parent_hash, nonce, hex_encode(key_of(signer).public_key.data(), 33),
        hex_encode(key_of(signer).sign_der(digest))));
  }

  static constexpr uint64_t kCoinValue = 100'000;
  static constexpr const char* kZovizCodes[] = {"Oracle-Code-One", "Oracle-Code-Two",
                                                "Oracle_Code_3"};

  std::mt19937_64 random_;
  const config::Config config_ = oracle_config();
  chain::ChainState live_;  // the node's chain, with the protocol states it keeps
  std::shared_ptr<ReplayBlockRules> replay_rules_ = std::make_shared<ReplayBlockRules>();
  std::shared_ptr<const TransactionProtocolRules> replay_tx_rules_ =
      std::make_shared<ReplayTransactionRules>();
  std::vector<chain::Block> blocks_;
  std::vector<ProtocolState> states_;      // states_[h]: after the blocks 0..h
  std::vector<chain::UtxoSet> utxo_history_;  // utxo_history_[h]: after the blocks 0..h
  uint32_t serial_ = 0;
  // Posts and comments made by the block being built, with their authors.
  std::vector<std::pair<std::string, std::string>> block_posts_;
  std::vector<std::pair<std::string, std::string>> block_comments_;
  std::vector<chain::Hash32> block_pools_;  // created by the block being built
  std::set<std::pair<std::string, uint32_t>> elections_;  // candidate, height elected
};

TEST(ProtocolStateOracle, TheCarriedStateIsTheReplayAfterEveryBlock) {
  const uint64_t seed = env_number("ORV_ORACLE_SEED", 7);
  const size_t blocks = env_number("ORV_ORACLE_BLOCKS", 150);
  ScopedEnvironment env([](Environment& e) {
    e.protocol_rules = protocol_rules_provider();
    e.transaction_rules = protocol_transaction_rules_provider();
  });
  Oracle oracle(seed);
  oracle.run(blocks);
  // Both verdicts must be exercised for the comparison to mean anything.
  EXPECT_GT(oracle.blocks_refused, 0u);
  EXPECT_LT(oracle.blocks_refused, oracle.blocks_judged);
  RecordProperty("blocks_judged", static_cast<int>(oracle.blocks_judged));
  std::string kinds;
  for (const auto& [kind, count] : oracle.accepted) {
    kinds += " " + kind + " " + std::to_string(count) + ";";
  }
  std::printf("accepted:%s\n", kinds.c_str());
  // At the suite's size every kind of action is accepted somewhere, and so judged by both
  // sides, but the infusions and melts that only the main network opens.
  if (std::getenv("ORV_ORACLE_BLOCKS") == nullptr && std::getenv("ORV_ORACLE_SEED") == nullptr) {
    for (const auto& [kind, count] : oracle.accepted) {
      if (kind != "RIDIZA1") EXPECT_GT(count, 0u) << kind;
    }
  }
  std::printf(
      "seed %llu: %zu blocks judged, %zu refused by the protocol rules and %zu by any check "
      "(%zu also by a replay from genesis), %zu transactions (%zu refused by admission), %zu "
      "forks; at the tip %zu names, %zu pools, %zu posts, %zu comments, %zu votes, %zu VUK "
      "holders, %zu VUK sold; %zu governance transactions, at the tip %zu locks, %zu "
      "verifications, %zu reports (%zu decided); %zu elections\n",
      static_cast<unsigned long long>(seed), oracle.blocks_judged, oracle.blocks_refused,
      oracle.blocks_refused_whole, oracle.replays_compared, oracle.transactions_judged,
      oracle.transactions_refused, oracle.forks, oracle.names, oracle.pools, oracle.posts,
      oracle.comments, oracle.votes, oracle.vuk_holders, oracle.vuk_sold,
      oracle.governance_transactions, oracle.governance_locks, oracle.verifications,
      oracle.reports, oracle.decided, oracle.elected);
}

}  // namespace
}  // namespace orv::protocols
