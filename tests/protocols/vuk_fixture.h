/*
 * Everything is derived from small actor numbers: one fixed key gives an actor its address text,
 * its locking script and its signature, so the coins World seeds can be spent by the actor they
 * belong to. A test takes the configuration, builds a World from it, wraps marker texts in outputs
 * and has them signed into transactions. World does not take spent coins out of its set, so a test
 * that needs them gone must remove them itself.
 */
#pragma once
// A small world for the VUK rule tests: actors whose coins sit in a UTXO set, transactions
// that spend them carrying marker outputs, and a configuration with VUK on.

#include <cstdint>
#include <string>
#include <vector>

#include "chain/script.h"
#include "chain/test_keys.h"
#include "config/config.h"
#include "protocols/vuk/vuk_amounts.h"
#include "records/address.h"
#include "records/hashing.h"
#include "records/records.h"
#include "support/chain_builder.h"
#include "util/text.h"

namespace orv::protocols::test {

// The heights 5 and 8 leave a gap, 5 to 7, in which a test can tell VUK activation from conversion
// activation.
inline config::Config vuk_config() {
  config::Config c = orv::test::regtest_test_config();
  c.features.vuk_native_coin_enabled = true;
  c.vuk.enabled = true;
  c.vuk.activation_height = 5;
  c.vuk.conversion_activation_height = 8;
  c.vuk.marker_output_atoms = 1;
  c.vuk_swap.enabled = true;
  c.vuk_swap.activation_height = 5;
  c.vuk_swap.marker_output_atoms = 1;
  c.consensus.coinbase_maturity = 1;
  return c;
}

inline std::string actor(uint8_t n, const config::Config& c) {
  return chain::address_to_string(
      chain::Address{c.network.address_prefix, orv::test::fixed_key(n).key_hash});
}

inline chain::Bytes actor_script(uint8_t n) {
  return chain::p2pkh_script(orv::test::fixed_key(n).key_hash);
}

inline std::string message(const Status& s) { return s.ok() ? "" : s.error().full_text(); }
template <typename T>
std::string message(const Result<T>& r) {
  return r.ok() ? "" : r.error().full_text();
}

inline std::string vuk(uint64_t whole) { return u128_to_string(whole * kVukUnitsPerVuk); }

inline chain::TxOut marker_out(const std::string& text, uint64_t value = 1) {
  return chain::TxOut{value, chain::Bytes(text.begin(), text.end())};
}

// Coins of `value` atoms for actors 1..count, one each, at height 1.
class World {
 public:
  explicit World(const config::Config& config, uint8_t count = 4, uint64_t value = 100'000)
      : config_(config) {
    for (uint8_t n = 1; n <= count; ++n) {
      // Actor n gets output index n and coins is filled in the same order, so coins[n - 1] is the
      // coin of actor n.
      chain::OutPoint outpoint{{}, n};
      outpoint.txid.fill(0xC0);
      utxos.emplace(outpoint, chain::CoinRecord{chain::TxOut{value, actor_script(n)}, 1, false});
      coins.push_back(outpoint);
    }
  }

  // A signed transaction of actor `n` spending its coin, with `outputs` and `change` back.
  chain::Transaction spend(uint8_t n, std::vector<chain::TxOut> outputs, uint64_t change) {
    return spend_coin(n, coins.at(n - 1), std::move(outputs), change);
  }
  // Another coin of actor `n`.
  chain::OutPoint add_coin(uint8_t n, uint64_t value) {
    // The 0xC1 txid keeps added coins apart from the seeded 0xC0 ones. The index follows the size
    // of utxos, so added coins stay distinct as long as none is removed in between. The new
    // outpoint is not put in coins; the caller passes it to spend_coin.
    chain::OutPoint outpoint{{}, static_cast<uint32_t>(utxos.size() + 100)};
    outpoint.txid.fill(0xC1);
    utxos.emplace(outpoint, chain::CoinRecord{chain::TxOut{value, actor_script(n)}, 1, false});
    return outpoint;
  }
  chain::Transaction spend_coin(uint8_t n, const chain::OutPoint& coin,
                                std::vector<chain::TxOut> outputs, uint64_t change) {
    chain::Transaction tx;
    tx.version = 1;
    tx.inputs.push_back(chain::TxIn{coin, {}, 0xFFFFFFFF});
    tx.outputs = std::move(outputs);
    if (change != 0) tx.outputs.push_back(chain::TxOut{change, actor_script(n)});
    // The rising number makes two otherwise equal spends differ, and it is set before the input is
    // signed.
    tx.locktime = serial_++;
    orv::test::sign_input(tx, 0, orv::test::fixed_key(n), actor_script(n));
    return tx;
  }

  // The default fee fills two fields, so transfer(1, 2, vuk(3)) ends in
  // "|3000000000000000000|0|ORV".
  std::string transfer(uint8_t from, uint8_t to, const std::string& amount,
                       const std::string& fee = "0|ORV") const {
    return "VUK1|transfer|" + actor(from, config_) + "|" + actor(to, config_) + "|" + amount +
           "|" + fee;
  }

  chain::UtxoSet utxos;
  std::vector<chain::OutPoint> coins;

 private:
  // A copy: changes a test later makes to its own configuration do not reach transfer.
  config::Config config_;
  uint32_t serial_ = 0;
};

}  // namespace orv::protocols::test
