#pragma once
// Random blocks of signed protocol actions for tests and fixtures: name registrations, pool
// actions, pool shares and pool blocks, Library actions, VUK transfers, conversions, infusions
// and melts, VUK sale purchases, Zoviz vaults and claims, and every governance action, valid
// and broken in the ways the rules name, over the tip a caller passes. Six actors (fixed keys
// 1..6) each get a coinbase coin per block, and every action spends one; the sixth holds the
// VUK supply (the configuration's VUK protocol address must be its address) and hands VUK out.
// The prices and amounts suit a configuration of small limits: bonds of tens of base units,
// pool prices of a few thousand atoms, a short sale.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "chain/difficulty.h"
#include "chain/epochs.h"
#include "chain/script.h"
#include "chain/test_keys.h"
#include "chain/transaction_rules.h"
#include "chain/validation.h"
#include "marker_fixtures.h"
#include "protocols/governance/governance_markers.h"
#include "protocols/governance/governance_state.h"
#include "protocols/library/library_state.h"
#include "protocols/ons/ons.h"
#include "protocols/pools/pool_block.h"
#include "protocols/pools/pool_markers.h"
#include "protocols/pools/pool_registry.h"
#include "protocols/pools/pool_share.h"
#include "protocols/pools/pool_share_target.h"
#include "protocols/pools/pplns.h"
#include "protocols/protocol_rules_provider.h"
#include "protocols/protocol_state.h"
#include "protocols/vuk/infusion.h"
#include "protocols/vuk/vuk_amounts.h"
#include "protocols/vuk/vuk_sale.h"
#include "protocols/zoviz/zoviz.h"
#include "records/address.h"
#include "records/hashing.h"
#include "records/vuk_units.h"
#include "support/chain_builder.h"
#include "util/clock.h"
#include "util/environment.h"
#include "util/text.h"

namespace orv::protocols::testing {

using test::bytes_of;

constexpr uint8_t kActors = 6;
constexpr u128 kVuk = static_cast<u128>(1'000'000'000'000'000'000ull);

inline std::string hex(const std::string& text) {
  return hex_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The actors hold keys; the protocol addresses hold none.
inline const orv::test::TestKey& key_of(uint8_t actor) { return orv::test::fixed_key(actor); }
inline chain::Address address_of(uint8_t actor, const config::Config& config) {
  return chain::Address{config.network.address_prefix, key_of(actor).key_hash};
}

// The actions of every kind in blocks 1.. of `blocks`, by kind: the marker texts' leading
// fields, claims, pool shares and pool blocks. Every kind is listed, with 0 when absent.
inline std::map<std::string, size_t> count_protocol_actions(std::span<const chain::Block> blocks,
                                                            const config::Config& config) {
  std::map<std::string, size_t> accepted;
  static constexpr std::string_view kKinds[] = {
      "ONS1|",         "LIB1|post|",       "LIB1|comment|",    "LIB1|vote|",
      "LIB1|edit|",    "LIB1|delete|",     "VUK1|transfer|",   "VUK1|convert-token|",
      "VUKSWAP1|",     "RIDIZA1|infuse-vuk|", "RIDIZA1|melt-orv|", "POOLCREATE1|",
      "POOLTOPUP1|",   "POOLCOMMISSION1|", "POOLRENAME1|",     "BLAST1|vault|"};
  static constexpr const char* kGovernance[] = {"VGOV1|wallet",    "VGOV1|pool",
                                                "VGOV1|report",    "VGOV1|mod_apply",
                                                "VGOV1|vote",      "VGOV1|decision"};
  for (std::string_view kind : kKinds) accepted[std::string(kind.substr(0, kind.size() - 1))];
  for (const char* kind : kGovernance) accepted[kind];
  for (size_t h = 1; h < blocks.size(); ++h) {
    const std::vector<chain::Transaction>& txs = blocks[h].transactions;
    accepted["pool block"] += coinbase_pool_block_id(txs).has_value();
    for (size_t t = 1; t < txs.size(); ++t) {
      accepted["pool share"] += chain::is_pool_share_transaction(txs[t]);
      accepted["BLAST1|claim"] +=
          has_blast_claim_marker(txs[t].inputs, config.network.address_prefix);
      for (const GovernanceMarker& marker : collect_governance_markers(txs[t].outputs, config)) {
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
  return accepted;
}

// The main network's fork-safety checkpoint names the canonical block 10367, which no
// synthetic chain holds: such a chain names its own block 10367 instead, for as long as this
// lives (and never on another network). note() every block before it is connected.
class SyntheticCheckpoint {
 public:
  void note(const config::Config& config, uint32_t height, const chain::Block& block) {
    if (config.network.name != "mainnet" || height != chain::kForkSafetyCheckpointHeight ||
        scope_) {
      return;
    }
    hash_ = chain::hash32_to_hex(chain::block_header_hash(block.header));
    scope_.emplace([this](Environment& env) { env.fork_safety_checkpoint_hash = hash_; });
  }
  // Empty until the checkpoint block was noted.
  const std::string& hash() const { return hash_; }

 private:
  std::string hash_;
  std::optional<ScopedEnvironment> scope_;
};

class RandomProtocolBlocks {
 public:
  // With `valid_only` every action, claim and share a block takes passed the protocols' block
  // rules and the node's whole block check after the block's earlier ones, and a pool block
  // pays its own split; otherwise a third of the blocks take whatever comes.
  // With `rest_to`, the coinbase of every solo block pays what the subsidy leaves beyond the
  // actors' coins to that actor, who can then afford prices far above a coin.
  RandomProtocolBlocks(const config::Config& config, uint64_t seed, bool valid_only = false,
                       std::optional<uint8_t> rest_to = std::nullopt)
      : config_(config), random_(seed), valid_only_(valid_only), rest_to_(rest_to) {}

  // The next block on `blocks`, whose protocol state is `state` and coins `utxos`; none of
  // them may change until the call returns.
  chain::Block next_block(std::span<const chain::Block> blocks, const ProtocolState& state,
                          const chain::UtxoSet& utxos) {
    blocks_ = blocks;
    state_ = &state;
    utxos_ = &utxos;
    return random_block();
  }

  // The next block on `blocks` without a transaction beside its coinbase: the long stretches
  // of a chain at the main network's heights. Unless `every_actor`, its coinbase pays the
  // first actor alone, which keeps the coins of a long chain few.
  chain::Block quiet_block(std::span<const chain::Block> blocks, bool every_actor = true) {
    blocks_ = blocks;
    chain::Block block = block_of({});
    if (!every_actor) {
      block.transactions.edit().front().outputs.resize(1);
      orv::test::reseal_block(block);
    }
    return block;
  }

  // The next block on `blocks` (state and coins as for next_block) whose one transaction
  // moves `units` of VUK from the supply's holder to `actor`.
  chain::Block vuk_gift_block(std::span<const chain::Block> blocks, const ProtocolState& state,
                              const chain::UtxoSet& utxos, uint8_t actor, u128 units) {
    blocks_ = blocks;
    state_ = &state;
    utxos_ = &utxos;
    std::vector<chain::OutPoint> spent;
    const std::string to = chain::address_to_string(address_of(actor, config_));
    auto gift = spend_by(kActors,
                         {chain::TxOut{config_.vuk.marker_output_atoms,
                                       bytes_of("VUK1|transfer|" + config_.vuk.protocol_address +
                                                "|" + to + "|" + u128_to_string(units) + "|0|ORV")}},
                         spent);
    std::vector<chain::Transaction> txs;
    if (gift) txs.push_back(std::move(*gift));
    return block_of(std::move(txs));
  }

  // The random choices, shared with a caller that draws its own (a fork's depth) in turn.
  bool chance(int one_in) {
    return std::uniform_int_distribution<int>(0, one_in - 1)(random_) == 0;
  }
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }

 private:
  std::span<const chain::Block> blocks() const { return blocks_; }
  const ProtocolState& tip_state() const { return *state_; }
  const chain::UtxoSet& utxos() const { return *utxos_; }
  // The coins by outpoint: what the blocks are made of must not follow the set's own order,
  // which no rule fixes, or a seed would make other chains as the set changes.
  std::vector<const chain::UtxoSet::value_type*> coins_in_order() const {
    std::vector<const chain::UtxoSet::value_type*> coins;
    coins.reserve(utxos().size());
    for (const auto& entry : utxos()) coins.push_back(&entry);
    std::sort(coins.begin(), coins.end(), [](const auto* a, const auto* b) {
      return std::tie(a->first.txid, a->first.vout) < std::tie(b->first.txid, b->first.vout);
    });
    return coins;
  }

  // A pool block's coinbase names the pool and pays `pool_outputs`; any other pays every actor.
  chain::Block block_of(std::vector<chain::Transaction> txs,
                        const std::optional<chain::Hash32>& pool = std::nullopt,
                        std::vector<chain::TxOut> pool_outputs = {}) {
    chain::Transaction coinbase;
    coinbase.version = 1;
    coinbase.inputs.push_back(
        chain::TxIn{chain::OutPoint::null(), bytes_of("h" + std::to_string(blocks().size()) + "-" +
                                                      std::to_string(serial_++)), 0});
    if (pool) {
      coinbase.inputs[0].signature_script =
          pool_block_coinbase_script(static_cast<uint32_t>(blocks().size()), serial_++, *pool);
      coinbase.outputs = std::move(pool_outputs);
    }
    for (uint8_t actor = 1; !pool && actor <= kActors; ++actor) {
      coinbase.outputs.push_back(chain::TxOut{
          kCoinValue, chain::p2pkh_script(address_of(actor, config_).payload)});
    }
    const uint32_t height = static_cast<uint32_t>(blocks().size());
    const uint64_t subsidy = chain::block_subsidy(config_, height);
    if (!pool && rest_to_ && subsidy > kActors * kCoinValue) {
      coinbase.outputs.push_back(chain::TxOut{
          subsidy - kActors * kCoinValue, chain::p2pkh_script(address_of(*rest_to_, config_).payload)});
    }
    chain::Block block;
    block.header.version = chain::expected_block_version(config_, height);
    block.header.prev_block_hash = chain::block_header_hash(blocks().back().header);
    block.header.bits = *chain::next_block_bits(config_, blocks(), blocks().size(), height);
    block.header.time = blocks().back().header.time + 60;
    block.transactions.push_back(std::move(coinbase));
    for (auto& tx : txs) block.transactions.push_back(std::move(tx));
    orv::test::reseal_block(block);
    return block;
  }


  // Ids the chain so far holds, of posts and comments, with their authors.
  void known_ids(std::vector<std::pair<std::string, std::string>>& posts,
                 std::vector<std::pair<std::string, std::string>>& comments) {
    const LibraryState state = tip_state().library.state();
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
    // Where infusions and melts are open they come more often, so that a short run holds
    // enough of them.
    const bool infusion_open = is_vuk_infusion_active(config_, static_cast<uint32_t>(blocks().size()));
    switch (infusion_open && chance(5) ? 10 : pick(13)) {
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
      case 10: {  // an infusion or a melt, open on the main network alone
        if (config_.network.name != "mainnet") {  // refused whatever their figures
          if (chance(2)) {
            outputs.push_back(marker("RIDIZA1|infuse-vuk|v1|" + me + "|2100000000000000"));
          } else {
            outputs.push_back(marker("RIDIZA1|melt-orv|v1|" + me + "|100|0"));
          }
          break;
        }
        // Sized by the backing at the tip: an infusion mostly of whole steps of the true
        // maximum supply, a melt mostly within the coin's fee and with a minimum at, below
        // or just above its payout.
        const InfusionState& backing = tip_state().vuk.infusion;
        if (chance(2)) {
          u128 units = static_cast<u128>(backing.true_max_orv_atoms) * (1 + pick(3));
          if (chance(8)) units += 1;
          if (chance(12)) units = 0;
          outputs.push_back(marker("RIDIZA1|infuse-vuk|v1|" + source() + "|" + u128_to_string(units)));
        } else {
          const uint64_t atoms = std::vector<uint64_t>{100, 1'000, 50'000, 0, kCoinValue}[pick(5)];
          // The backing the melt's block will see: on the main network the bootstrap comes
          // with the block after 16776.
          const u128 per_atom = backing.units_per_orv_atom == 0 ? 20'000'000'000ULL
                                                                : backing.units_per_orv_atom;
          const u128 payout = per_atom * atoms;
          const u128 minimum = std::vector<u128>{0, payout, payout + 1, payout / 2}[pick(4)];
          outputs.push_back(marker("RIDIZA1|melt-orv|v1|" + source() + "|" + std::to_string(atoms) +
                                   "|" + u128_to_string(minimum)));
        }
        if (chance(12)) outputs.push_back(outputs.back());
        if (chance(12)) outputs.push_back(marker("VUK1|transfer|" + me + "|" + someone() + "|1|0|ORV"));
        break;
      }
      case 0: {  // a name, paid in full, by half or short
        static const char* const kNames[] = {"a", "b", "ab", "abc", "ons", "x1", "zz"};
        const std::string name = kNames[pick(std::size(kNames))];
        const uint64_t price = *ons_registration_price(config_, name);
        const uint64_t pay = std::vector<uint64_t>{price, price / 2, price - 1, price + 5}[pick(4)];
        outputs.push_back(chain::TxOut{
            pay, chain::p2pkh_script(
                     chain::parse_address(config_.ons.protocol_address)->payload)});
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
    const GovernanceState& state = tip_state().governance;
    const uint32_t height = static_cast<uint32_t>(blocks().size());
    std::vector<uint8_t> holders;
    for (uint8_t actor = 1; actor <= kActors; ++actor) {
      const auto held =
          tip_state().vuk.ledger.find(chain::address_to_string(address_of(actor, config_)));
      if (held != tip_state().vuk.ledger.end() && held->second >= 1'000) holders.push_back(actor);
    }
    if (!holders.empty() && !chance(5)) signer = holders[pick(holders.size())];
    const std::string other =
        chain::address_to_string(address_of(static_cast<uint8_t>(1 + pick(kActors)), config_));
    const std::string me = chain::address_to_string(address_of(signer, config_));
    const std::string who = chance(8) ? other : me;
    const std::string until = std::to_string(height + 2 + pick(10));
    // The configured bond, now and then one unit short, and up to two above.
    auto bond = [&](const std::string& configured) {
      const u128 minimum = *parse_u128(configured);
      return u128_to_string(minimum - (chance(6) ? 1 : 0) + pick(3));
    };
    const config::VerifiedGovernanceSettings& bonds = config_.verified_governance;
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
    for (const auto& [id, entry] : tip_state().pools->pools) pools.push_back(id);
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
        return "VGOV1|wallet|" + who + "|" + hex("me") + "|-|-|0|-|" +
               bond(bonds.wallet_bond_units) + "|" + until;
      case 1: {
        // Mostly a registered pool, named by its manager.
        chain::Hash32 id{};
        id.fill(0xAA);
        std::string owner = who;
        if (!pools.empty() && !chance(6)) {
          id = pools[pick(pools.size())];
          const auto entry = tip_state().pools->pools.find(id);
          if (entry != tip_state().pools->pools.end() && !chance(6)) {
            owner = entry->second.manager_address;
            signer = actor_of(owner);
          }
        }
        return "VGOV1|pool|" + chain::hash32_to_hex(id) + "|" + owner + "|-|-|-|0|-|" +
               bond(bonds.pool_bond_units) +
               "|" + until;
      }
      case 2:
        return "VGOV1|report|" + who + "|wallet|" + other + "|spam|high|" + hash + "|-|" +
               bond(bonds.report_bond_units);
      case 3:
        // A term long enough for the votes of a few blocks.
        return "VGOV1|mod_apply|" + who + "|" + hash + "|-|" + bond(bonds.moderator_bond_units) + "|" +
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
    for (const auto& [id, entry] : tip_state().pools->pools) known.emplace_back(id, entry);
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
          pay, chain::p2pkh_script(chain::parse_address(config_.pools.protocol_address)->payload)});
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
    for (const auto* entry : coins_in_order()) {
      const auto& [outpoint, coin] = *entry;
      // Coinbase coins only: they pay every price and fee the actions ask.
      if (coin.tx_out.script_pubkey != script || coin.tx_out.value != kCoinValue) continue;
      if (coin.height + config_.consensus.coinbase_maturity > blocks().size()) continue;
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

  // Whether the protocols' block rules accept `trial` (its coinbase aside) at `height`; with
  // `valid_only`, also the node's whole check of the block it makes, since a transaction's
  // own protocol rules (a vault's code, a fee) are no block rule.
  bool takes(const chain::Block& trial, uint32_t height) {
    if (!validate_protocol_block(tip_state(), trial, blocks(), utxos(), height, config_).ok()) {
      return false;
    }
    if (!valid_only_) return true;
    const chain::Block block =
        block_of({trial.transactions.begin() + 1, trial.transactions.end()});
    chain::UtxoSet coins = chain::block_working_set(block, utxos());
    ProtocolState state = tip_state();
    return chain::validate_and_connect_block(blocks(), block, coins, state, config_,
                                             *protocol_rules_provider(), unix_time_now())
        .ok();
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
    const bool filtered = !chance(3) || valid_only_;
    const uint32_t height = static_cast<uint32_t>(blocks().size());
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
        if (takes(trial, height)) {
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
        if (!takes(trial, height)) {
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
        if (!filtered || takes(trial, height)) {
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
        if (!takes(trial, height)) {
          trial.transactions.pop_back();
          continue;
        }
      }
      txs.push_back(std::move(share));
    }
    // Now and then a pool block of a known pool, paying its split or a reordered one; only
    // where the block pays no fee, so that its reward is the subsidy.
    const auto& pools = tip_state().pools->pools;
    const bool fee_free = std::all_of(txs.begin(), txs.end(), [](const chain::Transaction& tx) {
      return chain::is_pool_share_transaction(tx);
    });
    if (!pools.empty() && fee_free && chance(4)) {
      auto it = pools.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(pick(pools.size())));
      auto outputs = compute_pool_coinbase_outputs(config_, *tip_state().pools, blocks(), it->first,
                                                   chain::block_subsidy(config_, height));
      if (valid_only_ && !outputs.ok()) return block_of(std::move(txs));
      std::vector<chain::TxOut> paid = outputs.ok() ? *outputs : std::vector<chain::TxOut>{};
      if (paid.size() > 1 && chance(4) && !valid_only_) std::reverse(paid.begin(), paid.end());
      if (paid.empty()) paid.push_back(chain::TxOut{1, chain::p2pkh_script(address_of(1, config_).payload)});
      return block_of(std::move(txs), it->first, std::move(paid));
    }
    return block_of(std::move(txs));
  }

  // A claim of a vault coin not yet spent in this block: one slice to a random actor and the
  // rest as the vault with one claim less, now and then with another code or a wrong rest.
  std::optional<chain::Transaction> random_zoviz_claim(std::vector<chain::OutPoint>& spent) {
    std::vector<std::pair<chain::OutPoint, chain::CoinRecord>> vaults;
    for (const auto* entry : coins_in_order()) {
      const auto& [outpoint, coin] = *entry;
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
    const auto& pools = tip_state().pools->pools;
    chain::Hash32 pool_id;
    pool_id.fill(static_cast<uint8_t>(pick(256)));
    if (!pools.empty() && !chance(6)) {
      auto it = pools.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(pick(pools.size())));
      pool_id = it->first;
    }
    const uint8_t actor = static_cast<uint8_t>(1 + pick(kActors));
    const uint32_t tip = static_cast<uint32_t>(blocks().size() - 1);
    const uint32_t parent = tip - static_cast<uint32_t>(pick(std::min<size_t>(9, tip + 1)));
    const std::string miner = chain::address_to_string(address_of(actor, config_));
    const chain::Hash32 parent_hash = chain::block_header_hash(blocks()[parent].header);
    const ShareWorkHasher hasher(pool_id, miner, parent, parent_hash);
    // A bounded search: at the main network's share target a nonce costs millions of hashes,
    // and a share that misses its target is one of the refusals anyway.
    constexpr uint64_t kShareSearchTries = 4096;
    const uint64_t first = pick(4);
    const Result<uint64_t> found = search_pool_share_nonce(
        hasher, *parse_share_target_bits(config_.pools.share_target_bits), first, kShareSearchTries);
    const uint64_t nonce = found.ok() ? *found : first;
    const uint8_t signer = chance(10) ? static_cast<uint8_t>(1 + pick(kActors)) : actor;
    const chain::Hash32 digest = pool_share_signing_hash(pool_id, miner, parent, parent_hash, nonce);
    return build_pool_share_transaction(pool_share_marker_text(
        pool_id, miner, parent, parent_hash, nonce, hex_encode(key_of(signer).public_key.data(), 33),
        hex_encode(key_of(signer).sign_der(digest))));
  }

  static constexpr uint64_t kCoinValue = 100'000;
  static constexpr const char* kZovizCodes[] = {"Oracle-Code-One", "Oracle-Code-Two",
                                                "Oracle_Code_3"};

  const config::Config config_;
  std::mt19937_64 random_;
  const bool valid_only_;
  const std::optional<uint8_t> rest_to_;
  std::span<const chain::Block> blocks_;
  const ProtocolState* state_ = nullptr;
  const chain::UtxoSet* utxos_ = nullptr;
  uint32_t serial_ = 0;
  // Posts and comments made by the block being built, with their authors.
  std::vector<std::pair<std::string, std::string>> block_posts_;
  std::vector<std::pair<std::string, std::string>> block_comments_;
  std::vector<chain::Hash32> block_pools_;  // created by the block being built
};

}  // namespace orv::protocols::testing
