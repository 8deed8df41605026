/*
 * Builds marker texts and a chain of blocks in memory on which Library rules can be tried without
 * a node. A test passes marker outputs to `tx_by`, which creates a coin and a transaction spending
 * it, then hands the transactions to `mine` to extend the chain or to `refusal` to judge one
 * without changing it. Both read the shared `blocks`, `utxos` and `config`, so a change to any of
 * them affects the next call. `state` replays the whole chain each time.
 */
#pragma once
// A small Library chain in memory for the Library's tests: marker texts of the five actions and
// a chain whose actors own one coin per transaction they sign.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/script.h"
#include "marker_fixtures.h"
#include "protocols/library/library_state.h"
#include "records/hashing.h"
#include "util/text.h"

namespace orv::protocols::testing::library {

using test::address_of;
using test::address_text;
using test::bytes_of;

// Blocks 0 and 1 lie below this height, so the first block a test mines, at height 2, may already
// carry Library actions.
inline constexpr uint32_t kActivation = 2;

inline std::string hex(const std::string& text) {
  return hex_encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Depth 1 allows a reply to a top-level comment but no reply to that reply. A post costs 100 atoms
// plus 2 for each byte.
inline config::Config library_config() {
  config::Config config = test::marker_config();  // title 8, category 4, page 16 x 3, comment 10
  config.library.enabled = true;
  config.library.activation_height = kActivation;
  config.library.marker_output_atoms = 1;
  config.library.base_post_fee_atoms = 100;
  config.library.byte_fee_atoms = 2;
  config.library.max_comment_depth = 1;
  return config;
}

// The default value equals `marker_output_atoms`; pass another one to provoke the marker value
// refusal.
inline chain::TxOut lib(const std::string& text, uint64_t value = 1) {
  return chain::TxOut{value, bytes_of(text)};
}

inline std::string page(uint8_t author, uint32_t index, uint32_t total, const std::string& text,
                        const std::string& title = "title") {
  return "LIB1|post|v1|" + address_text(author) + "|" + hex(title) + "|" + hex("cat") + "|" +
         std::to_string(index) + "|" + std::to_string(total) + "|" + hex(text);
}
// An empty `parent` is written as "-", the form for a comment made directly on the post.
inline std::string comment(uint8_t author, const std::string& post, const std::string& parent,
                           const std::string& body = "hi") {
  return "LIB1|comment|v1|" + post + "|" + (parent.empty() ? "-" : parent) + "|" +
         address_text(author) + "|" + hex(body);
}
inline std::string vote(uint8_t voter, const std::string& kind, const std::string& id, bool up) {
  return "LIB1|vote|v1|" + kind + "|" + id + "|" + address_text(voter) + "|" + (up ? "up" : "down");
}
inline std::string edit(uint8_t author, const std::string& kind, const std::string& id,
                        const std::string& body) {
  return "LIB1|edit|v1|" + kind + "|" + id + "|" + address_text(author) + "|" + hex("t2") + "|" +
         hex("c2") + "|" + hex(body);
}
inline std::string erase(uint8_t author, const std::string& kind, const std::string& id) {
  return "LIB1|delete|v1|" + kind + "|" + id + "|" + address_text(author);
}

// A small chain in memory: each actor `fill` owns one coin per transaction it signs, so its
// transactions are authorised by spending from its address.
class LibraryChain : public ::testing::Test {
 protected:
  LibraryChain() {
    for (uint32_t h = 0; h < kActivation; ++h) blocks.push_back(block_of({}));
  }

  // The coin enters `utxos` at once and stays there even after `mine`, so transactions can be
  // built ahead and judged in any order.
  chain::Transaction tx_by(uint8_t actor, std::vector<chain::TxOut> outputs) {
    chain::OutPoint coin;
    coin.txid.fill(actor);
    // The serial fills the last two bytes of the txid, so repeated calls for one actor get
    // different coins, and equal outputs still give different transaction ids.
    coin.txid[31] = static_cast<uint8_t>(++serial);
    coin.txid[30] = static_cast<uint8_t>(serial >> 8);
    coin.vout = 0;
    utxos[coin] = chain::CoinRecord{chain::TxOut{1'000, chain::p2pkh_script(address_of(actor).payload)},
                                    0, false};
    chain::Transaction tx;
    tx.version = 1;
    tx.inputs.push_back(chain::TxIn{coin, {}, 0xFFFFFFFF});
    tx.outputs = std::move(outputs);
    return tx;
  }

  chain::Block block_of(std::vector<chain::Transaction> txs) {
    chain::Block block;
    chain::Transaction coinbase;
    coinbase.version = 1;
    // The block count goes into the coinbase input so that coinbases at different heights differ.
    coinbase.inputs.push_back(chain::TxIn{chain::OutPoint::null(), bytes_of("cb" + std::to_string(blocks.size())), 0});
    block.transactions.push_back(coinbase);
    for (auto& tx : txs) block.transactions.push_back(std::move(tx));
    block.header.time = 1'000 + static_cast<uint32_t>(blocks.size());
    return block;
  }

  // Checks the block with the rule and appends it; gives the txids of its transactions.
  std::vector<std::string> mine(std::vector<chain::Transaction> txs) {
    chain::Block block = block_of(std::move(txs));
    // The block is judged before it is appended, so `height()` is still the height it will take.
    const Status status = validate_block_library_rules(block, blocks, utxos, height(), config);
    EXPECT_TRUE(status.ok()) << status.error().full_text();
    std::vector<std::string> ids;
    // Index 0 is the coinbase, which is skipped so that `ids[i]` belongs to `txs[i]`.
    for (size_t t = 1; t < block.transactions.size(); ++t) {
      ids.push_back(chain::hash32_to_hex(chain::compute_txid(block.transactions[t])));
    }
    blocks.push_back(std::move(block));
    return ids;
  }

  // Gives an empty text when the transaction is accepted; neither `blocks` nor `utxos` changes.
  std::string refusal(const chain::Transaction& tx) {
    const Status status =
        check_library_transaction(tx, blocks, chain::UtxoSetView(utxos), height(), config);
    return status.ok() ? "" : status.error().message();
  }

  LibraryState state() { return *build_library_state(config, blocks); }
  // The height of the next block, one above the tip.
  uint32_t height() const { return static_cast<uint32_t>(blocks.size()); }

  config::Config config = library_config();
  std::vector<chain::Block> blocks;
  chain::UtxoSet utxos;
  int serial = 0;
};

}  // namespace orv::protocols::testing::library
