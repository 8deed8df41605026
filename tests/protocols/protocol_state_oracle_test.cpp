// The carried protocol state against the replays from genesis: random chains of signed, mined
// name registrations and Library actions, valid and not, with forks; after every block the
// state the chain carries must equal the replay's, and every block verdict (of the node's
// block connection and of a replay from genesis) and transaction verdict (of mempool
// admission), with its text, must be the one the replay-based rule gives.
//   ORV_ORACLE_BLOCKS (default 80) and ORV_ORACLE_SEED (default 7) size a run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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
#include "protocols/protocol_rules_provider.h"
#include "protocols/protocol_state.h"
#include "protocols/protocol_tx_rules.h"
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
  config.verified_governance.enabled = true;
  config.verified_governance.activation_height = 4;
  config.verified_governance.marker_output_atoms = 1;
  config.verified_governance.wallet_bond_units = "100";
  config.verified_governance.pool_bond_units = "100";
  config.verified_governance.moderator_bond_units = "50";
  config.verified_governance.report_bond_units = "10";
  config.verified_governance.min_lock_blocks = 3;
  config.verified_governance.appeal_window_blocks = 5;
  config.verified_governance.max_active_reports = 6;
  config.verified_governance.max_initial_slash_bps = 2500;
  config.verified_governance.max_avatar_bytes = 1000;
  config.verified_governance.max_display_name_bytes = 8;
  config.verified_governance.max_avatar_ref_bytes = 8;
  config.verified_governance.max_evidence_ref_bytes = 8;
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

// The ledger replay in its governance part: no VUK is active in these chains, so no balance
// stands before the locks come out.
Result<VukLedger> replayed_spendable_vuk(std::span<const chain::Block> blocks,
                                         const config::Config& config) {
  VukLedger ledger;
  ORV_TRY(subtract_governance_locks(ledger, config, blocks));
  return ledger;
}

GovernancePoolLookup no_pools() {
  return []() -> Result<std::shared_ptr<const PoolRegistry>> {
    return std::make_shared<const PoolRegistry>();
  };
}

GovernanceVukStep no_vuk_effects() {
  return [](const chain::Transaction&, VukLedger&, const chain::UtxoView&, uint32_t) -> Status {
    return {};
  };
}

// The governance block rule as the text of the rules forms it: state and ledger replayed from
// the blocks below the block.
Status replayed_governance_block_rule(std::span<const chain::Transaction> txs,
                                      std::span<const chain::Block> prefix,
                                      const chain::UtxoSet& utxos, uint32_t height,
                                      const config::Config& config) {
  bool any = false;
  for (size_t t = 1; t < txs.size(); ++t) any = any || has_governance_marker(txs[t].outputs, config);
  if (!any) return {};
  ORV_ASSIGN_OR_RETURN(const GovernanceState state, build_governance_state(config, prefix));
  ORV_ASSIGN_OR_RETURN(const VukLedger spendable, replayed_spendable_vuk(prefix, config));
  return validate_block_governance_rules(txs, state, spendable, utxos, height, config, no_pools(),
                                         no_vuk_effects());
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
                                  const chain::ProtocolStateBase& s, const chain::UtxoSet& u,
                                  uint32_t h, const config::Config& c) const override {
    return carried_->validate_block_vuk_rules(txs, s, u, h, c);
  }
  Status validate_block_vuk_sale_rules(std::span<const chain::Transaction> txs,
                                       const chain::ProtocolStateBase& s, const chain::UtxoSet& u,
                                       uint32_t h, const config::Config& c) const override {
    return carried_->validate_block_vuk_sale_rules(txs, s, u, h, c);
  }
  Status validate_block_pool_rules(std::span<const chain::Transaction> txs,
                                   const chain::ProtocolStateBase& s, const chain::UtxoSet& u,
                                   uint32_t h, const config::Config& c) const override {
    return carried_->validate_block_pool_rules(txs, s, u, h, c);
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
    return replayed_governance_block_rule(txs, prefix, u, h, c);
  }

 private:
  std::shared_ptr<const chain::ProtocolRules> carried_ = protocol_rules_provider();
};

// Admission's rules of names and the Library in the replay form, the others the provider's.
class ReplayTransactionRules final : public TransactionProtocolRules {
 public:
  Result<std::shared_ptr<const PoolRegistry>> pool_registry_at_height(
      const config::Config& c, const std::vector<chain::Block>& blocks) const override {
    return carried_->pool_registry_at_height(c, blocks);
  }
  Status validate_pool_transaction(PoolShareContext& context, const chain::Transaction& tx,
                                   const std::vector<chain::Block>& blocks,
                                   const chain::UtxoSet& utxos, uint32_t h, uint64_t fee,
                                   const config::Config& c) const override {
    return carried_->validate_pool_transaction(context, tx, blocks, utxos, h, fee, c);
  }
  Result<u128> check_vuk_transaction(const chain::Transaction& tx, const ChainView& view,
                                     uint32_t h, const config::Config& c) const override {
    return carried_->check_vuk_transaction(tx, view, h, c);
  }
  Status check_infusion_transaction(const chain::Transaction& tx, const ChainView& view,
                                    uint32_t h, const config::Config& c) const override {
    return carried_->check_infusion_transaction(tx, view, h, c);
  }
  Result<uint64_t> check_vuk_sale_buy(const chain::Transaction& tx, const ChainView& view,
                                      uint32_t h, const config::Config& c) const override {
    return carried_->check_vuk_sale_buy(tx, view, h, c);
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
    ORV_ASSIGN_OR_RETURN(const GovernanceState state, build_governance_state(c, *chain.blocks));
    ORV_ASSIGN_OR_RETURN(const VukLedger spendable, replayed_spendable_vuk(*chain.blocks, c));
    return protocols::check_governance_transaction(tx, state, spendable, *chain.mempool, utxos, h,
                                                   c, no_pools(), no_vuk_effects());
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
    ASSERT_TRUE(apply_protocol_block(after_genesis, blocks_[0], 0, config_).ok());
    states_.push_back(std::move(after_genesis));
    utxo_history_.push_back(*live_.utxos);
    while (blocks_.size() < target_blocks) {
      if (blocks_.size() > 6 && chance(20)) fork();
      const chain::Block candidate = random_block();
      const uint32_t height = static_cast<uint32_t>(blocks_.size());
      const std::string reference = reference_verdict(candidate, height);
      ProtocolState next = states_.back();
      ASSERT_EQ(message_of(connect_protocol_block(next, candidate, utxo_history_.back(), height,
                                                  config_)),
                reference)
          << "block at height " << height;
      // The seam's form, which leaves the state before the block alone.
      const ProtocolState before = states_.back();
      auto through_seam = chain::connect_protocol_block(*protocol_rules_provider(), states_.back(),
                                                        candidate, utxo_history_.back(), height,
                                                        config_);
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
      ASSERT_EQ(states_.back().ons, names) << "height " << height;
      ASSERT_EQ(states_.back().library.state(), library) << "height " << height;
      auto carried = tip_protocol_state(live_, config_);
      ASSERT_TRUE(carried.ok()) << carried.error().full_text();
      ASSERT_EQ((*carried)->ons, names) << "carried, height " << height;
      ASSERT_EQ((*carried)->library.state(), library) << "carried, height " << height;
      const GovernanceState governance = *build_governance_state(config_, blocks_);
      ASSERT_EQ(states_.back().governance, governance) << "height " << height;
      ASSERT_EQ((*carried)->governance, governance) << "carried, height " << height;
      // The spendable VUK the next block is judged against: the carried ledger less the
      // carried locks, against the ledger replay's subtraction at its end.
      VukLedger replayed;
      ASSERT_TRUE(subtract_governance_locks(replayed, config_, blocks_).ok());
      ASSERT_EQ(*governance_spendable_vuk(states_.back(), height + 1, config_), replayed);
    }
    ASSERT_TRUE(chain::validate_chain_from_genesis(blocks_, *live_.utxos, config_,
                                                   unix_time_now())
                    .ok());
    const LibraryState state = states_.back().library.state();
    posts = state.posts.size();
    comments = state.comments.size();
    names = states_.back().ons.size();
    for (const LibraryPost& post : state.posts) votes += post.upvotes + post.downvotes;
    for (const LibraryComment& comment : state.comments) votes += comment.upvotes + comment.downvotes;
  }

  size_t blocks_judged = 0;
  size_t blocks_refused = 0;
  size_t transactions_judged = 0;
  size_t transactions_refused = 0;  // by admission
  size_t forks = 0;
  size_t replays_compared = 0;
  size_t blocks_refused_whole = 0;  // by any check, not only the protocols' block rules
  size_t governance_transactions = 0;
  // Of the final state: how much of it the run built.
  size_t votes = 0;
  size_t posts = 0;
  size_t comments = 0;
  size_t names = 0;

 private:
  bool chance(int one_in) { return std::uniform_int_distribution<int>(0, one_in - 1)(random_) == 0; }
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

  chain::Block block_of(std::vector<chain::Transaction> txs) {
    chain::Transaction coinbase;
    coinbase.version = 1;
    coinbase.inputs.push_back(
        chain::TxIn{chain::OutPoint::null(), bytes_of("h" + std::to_string(blocks_.size()) + "-" +
                                                      std::to_string(serial_++)), 0});
    for (uint8_t actor = 1; actor <= kActors; ++actor) {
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
    const Status names = validate_block_ons_rules(block.transactions, blocks_, height, config_);
    if (!names.ok()) return names.error().message();
    const Status library =
        validate_block_library_rules(block, blocks_, utxo_history_.back(), height, config_);
    if (!library.ok()) return library.error().message();
    return message_of(replayed_governance_block_rule(block.transactions, blocks_,
                                                     utxo_history_.back(), height, config_));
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
      // Admission to an empty mempool of the node's chain, against admission with the
      // replay-form rules.
      auto admitted = [&](const std::shared_ptr<const TransactionProtocolRules>& rules) {
        ScopedEnvironment scope([&](Environment& e) { e.transaction_rules = rules; });
        chain::ChainState pool = live_;
        pool.mempool = std::make_shared<std::vector<chain::Transaction>>();
        pool.mempool_index.reset();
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
    if (chance(4)) {
      outputs.push_back(marker(random_governance_text(me)));
      if (chance(12)) outputs.push_back(marker(random_governance_text(me)));
      return outputs;
    }
    switch (pick(7)) {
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
  std::string random_governance_text(const std::string& me) {
    const GovernanceState& state = states_.back().governance;
    const uint32_t height = static_cast<uint32_t>(blocks_.size());
    const std::string other =
        chain::address_to_string(address_of(static_cast<uint8_t>(1 + pick(kActors)), config_));
    const std::string who = chance(8) ? other : me;
    const std::string until = std::to_string(height + 2 + pick(4));
    auto bond = [&](uint32_t minimum) { return std::to_string(minimum - (chance(6) ? 1 : 0) + pick(3)); };
    const std::string hash = chance(8) ? "xyz" : std::string(64, "0123456789abcdef"[pick(16)]);
    std::vector<std::string> candidates;
    for (const auto& [text, candidate] : state.moderators) candidates.push_back(text);
    std::sort(candidates.begin(), candidates.end());
    std::vector<std::string> reports;
    for (const auto& [id, report] : state.report_cases) reports.push_back(id);
    std::sort(reports.begin(), reports.end());
    switch (pick(6)) {
      case 0:
        return "VGOV1|wallet|" + who + "|" + hex("me") + "|-|-|0|-|" + bond(100) + "|" + until;
      case 1:
        return "VGOV1|pool|" + std::string(64, 'a') + "|" + who + "|-|-|-|0|-|" + bond(100) + "|" +
               until;
      case 2:
        return "VGOV1|report|" + who + "|wallet|" + other + "|spam|high|" + hash + "|-|" + bond(10);
      case 3:
        return "VGOV1|mod_apply|" + who + "|" + hash + "|-|" + bond(50) + "|" + until;
      case 4: {
        const std::string target =
            candidates.empty() || chance(6) ? other : candidates[pick(candidates.size())];
        return "VGOV1|vote|" + who + "|" + (chance(5) ? "budget" : "moderator") + "|" + target + "|" +
               (chance(4) ? "no" : "yes") + "|" + std::to_string(1 + pick(60)) + "|" +
               std::to_string(pick(6)) + "|" + until;
      }
      default: {
        const std::string report = reports.empty() || chance(6) ? "none:0" : reports[pick(reports.size())];
        static const char* const kWords[] = {"minor", "reject", "warning", "ban"};
        return "VGOV1|decision|" + who + "|" + report + "|" + kWords[pick(4)] + "|" +
               std::to_string(chance(6) ? 2501 : pick(2500));
      }
    }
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
    const bool filtered = !chance(3);
    const uint32_t height = static_cast<uint32_t>(blocks_.size());
    chain::Block trial;
    trial.transactions.emplace_back();  // the coinbase's place
    const size_t count = pick(6);
    for (size_t i = 0; i < count; ++i) {
      uint8_t signer = static_cast<uint8_t>(1 + pick(kActors));
      std::vector<chain::TxOut> outputs = random_action(signer);
      auto tx = spend_by(signer, std::move(outputs), spent);
      if (!tx) continue;
      if (filtered) {
        trial.transactions.push_back(*tx);
        if (!validate_protocol_block(states_.back(), trial, utxo_history_.back(), height, config_)
                 .ok()) {
          trial.transactions.pop_back();
          continue;
        }
      }
      note_block_records(*tx);
      txs.push_back(std::move(*tx));
    }
    return block_of(std::move(txs));
  }

  static constexpr uint64_t kCoinValue = 100'000;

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
};

TEST(ProtocolStateOracle, TheCarriedStateIsTheReplayAfterEveryBlock) {
  const uint64_t seed = env_number("ORV_ORACLE_SEED", 7);
  const size_t blocks = env_number("ORV_ORACLE_BLOCKS", 80);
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
  std::printf(
      "seed %llu: %zu blocks judged, %zu refused by the protocol rules and %zu by any check "
      "(%zu also by a replay from genesis), %zu transactions (%zu refused by admission), %zu "
      "forks; at the tip %zu names, %zu posts, %zu comments, %zu votes; %zu governance "
      "transactions\n",
      static_cast<unsigned long long>(seed), oracle.blocks_judged, oracle.blocks_refused,
      oracle.blocks_refused_whole, oracle.replays_compared, oracle.transactions_judged,
      oracle.transactions_refused, oracle.forks, oracle.names, oracle.posts, oracle.comments,
      oracle.votes, oracle.governance_transactions);
}

}  // namespace
}  // namespace orv::protocols
