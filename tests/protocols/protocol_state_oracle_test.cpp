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
#include "random_protocol_blocks.h"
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

using testing::kActors;
using testing::kVuk;
constexpr uint8_t kProtocolFill = 0xA0;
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

std::string message_of(const Status& status) { return status.ok() ? "" : status.error().message(); }
template <typename T>
std::string message_of(const Result<T>& result) {
  return result.ok() ? "" : result.error().message();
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
                                                   utxos, h, c, replayed.pools);
  }

 private:
  std::shared_ptr<const TransactionProtocolRules> carried_ =
      protocol_transaction_rules_provider();
};

class Oracle {
 public:
  Oracle(config::Config config, uint64_t seed)
      : config_(std::move(config)), generator_(config_, seed) {}

  // Blocks below `quiet_below` carry nothing but their coinbase and are connected without
  // being judged: the way to the main network's heights.
  void run(size_t target_blocks, size_t quiet_below = 0) {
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
      if (blocks_.size() < quiet_below) {
        ASSERT_NO_FATAL_FAILURE(connect_quiet_block(quiet_below));
        continue;
      }
      if (blocks_.size() > 6 && generator_.chance(20)) fork();
      const chain::Block candidate =
          generator_.next_block(blocks_, states_.back(), utxo_history_.back());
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
      if (!full_reference.empty() && (blocks_.size() < 120 || generator_.chance(10))) {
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
    accepted = testing::count_protocol_actions(blocks_, config_);
    const GovernanceState& governance = states_.back().governance;
    governance_locks = governance.locks.size();
    verifications = governance.verified_wallets.size() + governance.verified_pools.size();
    reports = governance.report_cases.size();
    for (const auto& [id, report] : governance.report_cases) decided += report.status != "open";
    elected = elections_.size();
  }

  const ProtocolState& tip_state() const { return states_.back(); }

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
  // Back to a kept state a few blocks down, and on from there along another branch. The
  // node's chain keeps the protocol states it had: those above the fork no longer match it.
  void fork() {
    const size_t keep = blocks_.size() - 1 - generator_.pick(std::min<size_t>(8, blocks_.size() - 2));
    blocks_.resize(keep);
    states_.resize(keep);
    utxo_history_.resize(keep);
    live_.blocks = std::make_shared<std::vector<chain::Block>>(blocks_);
    live_.utxos = std::make_shared<chain::UtxoSet>(utxo_history_.back());
    ++forks;
  }

  // A coinbase-only block, connected as the node does and applied to the oracle's states.
  // Only the states and coins a fork in the judged blocks may go back to are kept in full.
  void connect_quiet_block(size_t quiet_below) {
    const uint32_t height = static_cast<uint32_t>(blocks_.size());
    constexpr size_t kKeptBelowJudged = 12;
    const bool kept = height + kKeptBelowJudged >= quiet_below;
    // The actors' coins for the judged blocks come from the last quiet ones.
    const chain::Block block = generator_.quiet_block(blocks_, kept);
    checkpoint_.note(config_, height, block);
    ProtocolState next = states_.back();
    const Status applied =
        connect_protocol_block(next, block, blocks_, *live_.utxos, height, config_);
    ASSERT_TRUE(applied.ok()) << height << ": " << message_of(applied);
    const auto connected = storage::connect_block_to_chain(live_, block, config_);
    ASSERT_TRUE(connected.ok()) << height << ": " << message_of(connected);
    blocks_.push_back(block);
    if (!kept) states_.back() = ProtocolState{};
    states_.push_back(std::move(next));
    utxo_history_.push_back(kept ? *live_.utxos : chain::UtxoSet{});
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

  const config::Config config_;
  testing::RandomProtocolBlocks generator_;
  testing::SyntheticCheckpoint checkpoint_;
  chain::ChainState live_;  // the node's chain, with the protocol states it keeps
  std::shared_ptr<ReplayBlockRules> replay_rules_ = std::make_shared<ReplayBlockRules>();
  std::shared_ptr<const TransactionProtocolRules> replay_tx_rules_ =
      std::make_shared<ReplayTransactionRules>();
  std::vector<chain::Block> blocks_;
  std::vector<ProtocolState> states_;      // states_[h]: after the blocks 0..h
  std::vector<chain::UtxoSet> utxo_history_;  // utxo_history_[h]: after the blocks 0..h
  std::set<std::pair<std::string, uint32_t>> elections_;  // candidate, height elected
};

TEST(ProtocolStateOracle, TheCarriedStateIsTheReplayAfterEveryBlock) {
  const uint64_t seed = env_number("ORV_ORACLE_SEED", 7);
  const size_t blocks = env_number("ORV_ORACLE_BLOCKS", 150);
  ScopedEnvironment env([](Environment& e) {
    e.protocol_rules = protocol_rules_provider();
    e.transaction_rules = protocol_transaction_rules_provider();
  });
  Oracle oracle(oracle_config(), seed);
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
      if (!kind.starts_with("RIDIZA1")) EXPECT_GT(count, 0u) << kind;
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

// On the main network infusions and melts open with the block after 16776, which first moves
// the bootstrap's 42,000,000 VUK into the vault: a random chain across that height, its
// infusions and melts (valid and not) among every other action, carries after every block
// the state the replays give.
TEST(ProtocolStateOracle, TheCarriedStateIsTheReplayAcrossTheMainNetworkInfusionOpening) {
  const uint64_t seed = env_number("ORV_ORACLE_SEED", 7);
  config::Config config = oracle_config();
  config.network.name = "mainnet";
  // The main network's halving, so that the coinbases still pay the actors up there.
  config.consensus.subsidy_halving_interval = 2'100'000;
  ScopedEnvironment env([](Environment& e) {
    e.protocol_rules = protocol_rules_provider();
    e.transaction_rules = protocol_transaction_rules_provider();
  });
  // The judged blocks start a few below the last block without infusion.
  constexpr size_t kQuietBelow = kInfusionBootstrapHeight - 12;
  Oracle oracle(std::move(config), seed);
  ASSERT_NO_FATAL_FAILURE(oracle.run(kQuietBelow + env_number("ORV_ORACLE_BLOCKS", 70), kQuietBelow));
  EXPECT_GT(oracle.blocks_refused, 0u);
  EXPECT_LT(oracle.blocks_refused, oracle.blocks_judged);
  const InfusionState& infusion = oracle.tip_state().vuk.infusion;
  EXPECT_TRUE(infusion.bootstrap_applied);
  // At the suite's size both kinds are accepted, and so judged on both sides.
  if (std::getenv("ORV_ORACLE_BLOCKS") == nullptr && std::getenv("ORV_ORACLE_SEED") == nullptr) {
    EXPECT_GT(oracle.accepted["RIDIZA1|infuse-vuk"], 0u);
    EXPECT_GT(oracle.accepted["RIDIZA1|melt-orv"], 0u);
    EXPECT_GT(infusion.lifetime_infused_vuk_units, kInfusionBootstrapUnits);
    EXPECT_GT(infusion.melted_orv_atoms, 0u);
  }
  std::printf(
      "seed %llu on mainnet from #%zu: %zu blocks judged, %zu refused by the protocol rules; "
      "%zu infusions and %zu melts accepted; at the tip %s VUK per atom, %llu atoms melted\n",
      static_cast<unsigned long long>(seed), kQuietBelow, oracle.blocks_judged,
      oracle.blocks_refused, oracle.accepted["RIDIZA1|infuse-vuk"],
      oracle.accepted["RIDIZA1|melt-orv"], u128_to_string(infusion.units_per_orv_atom).c_str(),
      static_cast<unsigned long long>(infusion.melted_orv_atoms));
}

}  // namespace
}  // namespace orv::protocols
