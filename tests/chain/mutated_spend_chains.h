#pragma once
// A chain of signed spends and random changes to its blocks, for comparing the answers of
// block validation's ways of checking a chain: the same chain and the same change must fail
// with the same text, whichever way checks it.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "chain/validation.h"
#include "records/hashing.h"
#include "support/chain_builder.h"
#include "util/clock.h"

namespace orv::chain::test_chains {

using test::ChainBuilder;
using test::fixed_key;

// Building the chain cannot fail but by a fault of the builder, which ends the program.
inline void built(bool ok) {
  if (ok) return;
  std::fprintf(stderr, "the spend chain could not be built\n");
  std::abort();
}

inline constexpr uint32_t kFirstSpendHeight = 12;

// Coinbases to key 1 until they mature, a fan-out to keys 2..7, then blocks of one- and
// multi-input spends between those keys, some with fees, one spending an output created
// earlier in its own block.
inline const ChainBuilder& spend_chain() {
  static const ChainBuilder* const builder = []() -> ChainBuilder* {
    auto* b = new ChainBuilder(test::regtest_test_config());
    built(b->mine_empty_blocks(kFirstSpendHeight - 1, fixed_key(1)).ok());
    std::vector<std::pair<const test::TestKey*, uint64_t>> fan;
    for (uint8_t k = 2; k <= 7; ++k) {
      for (int coin = 0; coin < 4; ++coin) fan.push_back({&fixed_key(k), 10'000'000});
    }
    built(b->add_payments(fixed_key(1), fan, 500).ok());
    built(b->mine_block().ok());
    // Longer than the replay's window of blocks in flight, so that an early failure can be
    // found by the window's own settling as well as at the end or at a later failure.
    for (int round = 0; round < 36; ++round) {
      if (round == 3) {
        auto paid = b->add_spend(fixed_key(2), fixed_key(3), 70'000, 0);
        built(paid.ok());
        Transaction chained;
        chained.version = 1;
        chained.inputs.push_back({OutPoint{compute_txid(*paid), 0}, {}, 0xFFFFFFFF});
        chained.outputs.push_back({60'000, fixed_key(4).p2pkh()});
        test::sign_input(chained, 0, fixed_key(3), fixed_key(3).p2pkh());
        b->add_transaction(chained);
      }
      for (uint8_t k = round == 3 ? 3 : 2; k <= 7; ++k) {
        const auto& to = fixed_key(static_cast<uint8_t>(2 + (k - 1 + round) % 6));
        // Three fifths of the key's coins: often more than one coin, so several inputs.
        const uint64_t amount = b->balance(fixed_key(k)) / 5 * 3;
        if (amount > 1000) built(b->add_spend(fixed_key(k), to, amount, 100 * k).ok());
      }
      built(b->mine_block().ok());
    }
    return b;
  }();
  return *builder;
}

// The replay's UTXO set before each height.
inline const std::vector<UtxoSet>& sets_before() {
  static const std::vector<UtxoSet> sets = [] {
    const auto& blocks = spend_chain().blocks();
    std::vector<UtxoSet> out(blocks.size());
    UtxoSet utxos;
    for (size_t h = 1; h < blocks.size(); ++h) {
      out[h] = utxos;
      built(validate_and_connect_block(std::span(blocks).first(h), blocks[h], utxos,
                                             spend_chain().config(), unix_time_now())
                      .ok());
    }
    return out;
  }();
  return sets;
}

// One random change to a spending transaction of `block`; `rng()` gives the choices.
template <typename Rng>
void mutate(Block& block, Rng& rng) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  if (block.transactions.size() < 2) return;
  const size_t t = 1 + pick(block.transactions.size() - 1);
  Transaction& tx = block.transactions.edit()[t];
  TxIn& input = tx.inputs[pick(tx.inputs.size())];
  Bytes& script = input.signature_script;
  switch (pick(8)) {
    case 0:  // a byte of the DER signature (after the 33-byte key and both lengths)
      if (script.size() > 37) script[37 + pick(script.size() - 37)] ^= static_cast<uint8_t>(1 + pick(255));
      break;
    case 1:  // any byte of the signature script: layout, key or signature
      script[pick(script.size())] ^= static_cast<uint8_t>(1 + pick(255));
      break;
    case 2:  // what every input of the transaction signed
      tx.outputs[pick(tx.outputs.size())].value += 1;
      break;
    case 3:  // another coin, or none
      input.previous_output.vout += 1;
      break;
    case 4: {  // the valid signature with S in the upper half
      const size_t k = script[0] | (script[1] << 8);
      if (k + 4 >= script.size()) break;  // already broken by an earlier change
      std::vector<uint8_t> der(script.begin() + static_cast<long>(k + 4), script.end());
      std::vector<uint8_t> key(script.begin() + 2, script.begin() + static_cast<long>(k + 2));
      try {
        script = test::raw_signature_script(key, test::high_s_variant(der));
      } catch (const std::exception&) {
        // not DER any more: leave the earlier change alone
      }
      break;
    }
    case 5:  // order: a spend of an output created earlier in the block may come first
      if (t + 1 < block.transactions.size()) std::swap(tx, block.transactions.edit()[t + 1]);
      else std::swap(tx, block.transactions.edit()[1]);
      break;
    case 6:  // a failure after every input check of the block
      block.transactions.edit()[0].outputs[0].value += 1;
      break;
    default:  // a failure before any input check
      block.transactions.push_back(tx);
      break;
  }
}

// The blocks from `height` on sealed again, each onto its changed parent, so that a change
// at or above it is the one that decides.
inline void reseal_from(std::vector<Block>& blocks, size_t height) {
  for (size_t h = height; h < blocks.size(); ++h) {
    blocks[h].header.prev_block_hash = block_header_hash(blocks[h - 1].header);
    test::reseal_block(blocks[h]);
  }
}

// The blocks from the first spend validated one by one onto `utxos`, which starts as the set
// before it: the first failure's text, or "ok" (and `utxos` the chain's set).
inline std::string block_by_block_answer(const std::vector<Block>& blocks, UtxoSet& utxos) {
  utxos = sets_before()[kFirstSpendHeight];
  for (size_t h = kFirstSpendHeight; h < blocks.size(); ++h) {
    auto connected = validate_and_connect_block(std::span(blocks).first(h), blocks[h], utxos,
                                                spend_chain().config(), unix_time_now());
    if (!connected.ok()) return connected.error().full_text();
  }
  return "ok";
}

}  // namespace orv::chain::test_chains
