// The carried protocol state against the replays from genesis: random chains of name
// registrations and Library actions, valid and not, with forks; after every block the
// carried state must equal the replay's, and every block and transaction verdict, with its
// text, must be the one the replay-based rule gives.
//   ORV_ORACLE_BLOCKS (default 80) and ORV_ORACLE_SEED (default 7) size a run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "chain/script.h"
#include "marker_fixtures.h"
#include "protocols/protocol_state.h"
#include "records/hashing.h"
#include "util/text.h"

namespace orv::protocols {
namespace {

using test::address_of;
using test::address_text;
using test::bytes_of;

constexpr uint8_t kActors = 6;
constexpr uint8_t kProtocolFill = 0xA0;

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text == nullptr ? fallback : std::strtoull(text, nullptr, 10);
}

config::Config oracle_config() {
  config::Config config = test::marker_config();
  config.ons.enabled = true;
  config.ons.activation_height = 3;
  config.ons.miner_split_activation_height = 25;
  config.ons.max_label_chars = 4;
  config.ons.marker_output_atoms = 1;
  config.ons.base_registration_atoms = 10;
  config.ons.price_coefficient_atoms = 3;
  config.ons.protocol_address = address_text(kProtocolFill);
  config.ons.protocol_name = "ons";
  config.library.enabled = true;
  config.library.activation_height = 2;
  config.library.marker_output_atoms = 1;
  config.library.max_comment_depth = 2;
  return config;
}

std::string hex(const std::string& text) {
  return hex_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

std::string message_of(const Status& status) { return status.ok() ? "" : status.error().message(); }

class Oracle {
 public:
  explicit Oracle(uint64_t seed) : random_(seed) {}

  void run(size_t target_blocks) {
    auto initial = initial_protocol_state(config_);
    ASSERT_TRUE(initial.ok());
    states_.push_back(*initial);
    utxo_history_.push_back({});
    blocks_.push_back(block_of({}));  // genesis
    advance_history();
    while (blocks_.size() < target_blocks) {
      if (blocks_.size() > 6 && chance(20)) fork();
      const chain::Block candidate = random_block();
      const uint32_t height = static_cast<uint32_t>(blocks_.size());
      const std::string reference = reference_verdict(candidate, height);
      ProtocolState next = states_.back();
      const std::string carried =
          message_of(connect_protocol_block(next, candidate, utxo_history_.back(), height, config_));
      ASSERT_EQ(carried, reference) << "block at height " << height;
      compare_transactions(candidate, height);
      ++blocks_judged;
      if (!reference.empty()) {
        ++blocks_refused;
        continue;
      }
      blocks_.push_back(candidate);
      states_.push_back(std::move(next));
      advance_history();
      ASSERT_EQ(states_.back().ons, *build_ons_index(config_, blocks_)) << "height " << height;
      ASSERT_EQ(states_.back().library.state(), *build_library_state(config_, blocks_))
          << "height " << height;
    }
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
  size_t forks = 0;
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
      coinbase.outputs.push_back(
          chain::TxOut{100'000, chain::p2pkh_script(address_of(actor).payload)});
    }
    chain::Block block;
    block.header.time = 5'000 + static_cast<uint32_t>(blocks_.size());
    block.transactions.push_back(std::move(coinbase));
    for (auto& tx : txs) block.transactions.push_back(std::move(tx));
    return block;
  }

  // The utxo set after the last block, and the ids its actions may name.
  void advance_history() {
    chain::UtxoSet utxos = utxo_history_.back();
    const chain::Block& block = blocks_.back();
    const uint32_t height = static_cast<uint32_t>(blocks_.size() - 1);
    for (size_t t = 0; t < block.transactions.size(); ++t) {
      (void)chain::connect_transaction_utxos(block.transactions[t], utxos, height, t == 0);
    }
    if (blocks_.size() > utxo_history_.size()) {
      utxo_history_.push_back(std::move(utxos));
    } else {
      utxo_history_.back() = std::move(utxos);
    }
  }

  // Back to a kept state a few blocks down, and on from there along another branch.
  void fork() {
    const size_t keep = blocks_.size() - 1 - pick(std::min<size_t>(4, blocks_.size() - 2));
    blocks_.resize(keep);
    states_.resize(keep);
    utxo_history_.resize(keep);
    ++forks;
  }

  std::string reference_verdict(const chain::Block& block, uint32_t height) {
    const Status names = validate_block_ons_rules(block.transactions, blocks_, height, config_);
    if (!names.ok()) return names.error().message();
    return message_of(
        validate_block_library_rules(block, blocks_, utxo_history_.back(), height, config_));
  }

  void compare_transactions(const chain::Block& block, uint32_t height) {
    const ProtocolState& tip = states_.back();
    const chain::UtxoSetView view(utxo_history_.back());
    for (size_t t = 1; t < block.transactions.size(); ++t) {
      const chain::Transaction& tx = block.transactions[t];
      ASSERT_EQ(message_of(check_ons_transaction_against(tx, tip.ons, height, config_)),
                message_of(check_ons_transaction(tx, blocks_, height, config_)));
      ASSERT_EQ(message_of(tip.library.validate_transaction(tx, view, height, config_)),
                message_of(check_library_transaction(tx, blocks_, view, height, config_)));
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
  }

  std::string random_id(const std::vector<std::pair<std::string, std::string>>& ids) {
    if (ids.empty() || chance(6)) return std::string(64, "0123456789abcdef"[pick(16)]);
    return ids[pick(ids.size())].first;
  }

  uint8_t actor_of(const std::string& address) {
    for (uint8_t actor = 1; actor <= kActors; ++actor) {
      if (address_text(actor) == address) return actor;
    }
    return 1;
  }

  std::vector<chain::TxOut> random_action(uint8_t& signer) {
    std::vector<std::pair<std::string, std::string>> posts;
    std::vector<std::pair<std::string, std::string>> comments;
    known_ids(posts, comments);
    const uint8_t actor = signer;
    const std::string me = address_text(actor);
    auto marker = [&](const std::string& text) {
      return chain::TxOut{chance(25) ? 2u : 1u, bytes_of(text)};
    };
    std::vector<chain::TxOut> outputs;
    switch (pick(7)) {
      case 0: {  // a name, paid in full, by half or short
        static const char* const kNames[] = {"a", "b", "ab", "abc", "ons", "x1", "zz"};
        const std::string name = kNames[pick(std::size(kNames))];
        const uint64_t price = *ons_registration_price(config_, name);
        const uint64_t pay = std::vector<uint64_t>{price, price / 2, price - 1, price + 5}[pick(4)];
        outputs.push_back(chain::TxOut{pay, chain::p2pkh_script(address_of(kProtocolFill).payload)});
        outputs.push_back(marker("ONS1|" + name + "|" + address_text(1 + pick(kActors))));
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

  // A transaction of `signer` spending one of its coins not yet spent in this block.
  std::optional<chain::Transaction> spend_by(uint8_t signer, std::vector<chain::TxOut> outputs,
                                             std::vector<chain::OutPoint>& spent) {
    const chain::Bytes script = chain::p2pkh_script(address_of(signer).payload);
    for (const auto& [outpoint, coin] : utxo_history_.back()) {
      if (coin.tx_out.script_pubkey != script) continue;
      if (std::find(spent.begin(), spent.end(), outpoint) != spent.end()) continue;
      spent.push_back(outpoint);
      chain::Transaction tx;
      tx.version = 1;
      tx.inputs.push_back(chain::TxIn{outpoint, {}, 0xFFFFFFFF});
      tx.outputs = std::move(outputs);
      tx.outputs.push_back(chain::TxOut{1, script});  // change, and a distinct txid
      tx.locktime = serial_++;
      return tx;
    }
    return std::nullopt;
  }

  // Most blocks take only transactions that pass the replay-based mempool checks, so that
  // the chain grows; the others take whatever comes.
  chain::Block random_block() {
    std::vector<chain::Transaction> txs;
    std::vector<chain::OutPoint> spent;
    const bool filtered = !chance(3);
    const uint32_t height = static_cast<uint32_t>(blocks_.size());
    const chain::UtxoSetView view(utxo_history_.back());
    const size_t count = pick(6);
    for (size_t i = 0; i < count; ++i) {
      uint8_t signer = static_cast<uint8_t>(1 + pick(kActors));
      std::vector<chain::TxOut> outputs = random_action(signer);
      auto tx = spend_by(signer, std::move(outputs), spent);
      if (!tx) continue;
      if (filtered && (!check_ons_transaction(*tx, blocks_, height, config_).ok() ||
                       !check_library_transaction(*tx, blocks_, view, height, config_).ok())) {
        continue;
      }
      txs.push_back(std::move(*tx));
    }
    return block_of(std::move(txs));
  }

  std::mt19937_64 random_;
  const config::Config config_ = oracle_config();
  std::vector<chain::Block> blocks_;
  std::vector<ProtocolState> states_;      // states_[h]: after the blocks 0..h
  std::vector<chain::UtxoSet> utxo_history_;  // utxo_history_[h]: after the blocks 0..h
  uint32_t serial_ = 0;
};

TEST(ProtocolStateOracle, TheCarriedStateIsTheReplayAfterEveryBlock) {
  const uint64_t seed = env_number("ORV_ORACLE_SEED", 7);
  const size_t blocks = env_number("ORV_ORACLE_BLOCKS", 80);
  Oracle oracle(seed);
  oracle.run(blocks);
  // Both verdicts must be exercised for the comparison to mean anything.
  EXPECT_GT(oracle.blocks_refused, 0u);
  EXPECT_LT(oracle.blocks_refused, oracle.blocks_judged);
  RecordProperty("blocks_judged", static_cast<int>(oracle.blocks_judged));
  std::printf(
      "seed %llu: %zu blocks judged, %zu refused, %zu transactions, %zu forks; at the tip %zu "
      "names, %zu posts, %zu comments, %zu votes\n",
      static_cast<unsigned long long>(seed), oracle.blocks_judged, oracle.blocks_refused,
      oracle.transactions_judged, oracle.forks, oracle.names, oracle.posts, oracle.comments,
      oracle.votes);
}

}  // namespace
}  // namespace orv::protocols
