#pragma once
// What the protocol benches share: one coin a key spends block after block (each signed spend
// carries the outputs asked for, leaves a fee and pays the rest back to the key, and that
// change is the next spend's coin), and the timed validation of a whole chain.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "chain/validation.h"
#include "config/config.h"
#include "records/address.h"
#include "records/hashing.h"
#include "records/records.h"
#include "seconds_of.h"
#include "support/chain_builder.h"
#include "util/clock.h"

namespace orv::bench {

struct Coin {
  chain::OutPoint outpoint;
  uint64_t value = 0;
};

// A signed spend of `coin` by `key` carrying `outputs` (markers and what they pay), `fee` left
// to the miner, change to the key last; `coin` becomes the change.
inline chain::Transaction spend(const test::TestKey& key, Coin& coin,
                                std::vector<chain::TxOut> outputs, uint64_t fee) {
  chain::Transaction tx =
      test::signed_spend(key, coin.outpoint, coin.value, std::move(outputs), fee);
  coin = Coin{chain::OutPoint{chain::compute_txid(tx), static_cast<uint32_t>(tx.outputs.size() - 1)},
              tx.outputs.back().value};
  return tx;
}

// Names and the Library from block 1, with small limits and a name price in atoms.
inline void enable_names_and_library(config::Config& c) {
  c.ons.enabled = true;
  c.ons.activation_height = 1;
  c.ons.miner_split_activation_height = 1;
  c.ons.max_label_chars = 16;
  c.ons.marker_output_atoms = 1;
  c.ons.base_registration_atoms = 1000;
  c.ons.price_coefficient_atoms = 1;
  chain::Address protocol{c.network.address_prefix, {}};
  protocol.payload.fill(0xA0);
  c.ons.protocol_address = chain::address_to_string(protocol);
  c.ons.protocol_name = "ons";
  c.library.enabled = true;
  c.library.activation_height = 1;
  c.library.marker_output_atoms = 1;
  c.library.max_comment_depth = 3;
  c.library.max_title_bytes = 32;
  c.library.max_category_bytes = 16;
  c.library.max_page_bytes = 64;
  c.library.max_pages_per_post = 4;
  c.library.max_comment_bytes = 64;
}

// Seconds validate_chain_from_genesis takes over `blocks` ending with `utxos`; aborts when the
// chain does not validate.
inline double validate_seconds(const std::vector<chain::Block>& blocks, const chain::UtxoSet& utxos,
                               const config::Config& config) {
  Status status;
  const double s = seconds_of([&] {
    status = chain::validate_chain_from_genesis(blocks, utxos, config, unix_time_now());
  });
  if (!status.ok()) {
    std::fprintf(stderr, "replay failed: %s\n", status.error().full_text().c_str());
    std::abort();
  }
  return s;
}

}  // namespace orv::bench
